// The table of value types (QRVValueTypes.h): that it says what the file
// formats and the configuration files document, and that the conversions
// taken from it keep every value's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "QRVValueTypes.h"

namespace {

// Holds the table of value types and its helper functions against expectations written out by
// hand, so a change to the table has to be matched here. TypesWhere reduces the table to the set
// of type numbers a predicate picks, and the first test compares such sets whole. The other tests
// look types up by number or text and check the entry found, or pass that entry on to the integer
// and floating-point conversions. Most walk a local list of cases, with a trace that names the
// failing one. The tests share no state and can run in any order.
std::set<VARTYPE> TypesWhere(bool (*pick)(const QRVValueType&)) {
  std::set<VARTYPE> types;
  for (const QRVValueType& t : kQRVValueTypes) {
    // A set has no order, so the expectations may list types in any sequence, whatever their place
    // in the table.
    if (pick(t)) types.insert(t.vt);
  }
  return types;
}

// Whole sets are compared, so a type dropped from the table fails as surely as one added to it.
// VT_INT, VT_UINT, VT_ERROR, VT_EMPTY and VT_NULL must be in the table without being marked as
// item types.
TEST(ValueTypeTable, HoldsTheTypesTheDocumentsName) {
  // doc/file-formats.md: the types held by value that a trend file carries,
  // and VT_BSTR.
  EXPECT_EQ(TypesWhere([](const QRVValueType&) { return true; }),
            (std::set<VARTYPE>{VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_INT,
                               VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_ERROR, VT_BSTR}));
  // "Historian.conf": I2 I4 R4 R8 BOOL UI1 CY DATE I1 UI2 UI4 I8 UI8 BSTR.
  EXPECT_EQ(TypesWhere([](const QRVValueType& t) { return t.item; }),
            (std::set<VARTYPE>{2, 3, 4, 5, 11, 17, 6, 7, 16, 18, 19, 20, 21, 8}));
  // "Message.conf": I2 I4 R4 R8 CY DATE BSTR BOOL UI1.
  EXPECT_EQ(TypesWhere([](const QRVValueType& t) { return t.attribute; }),
            (std::set<VARTYPE>{2, 3, 4, 5, 6, 7, 8, 11, 17}));
}

TEST(ValueTypeTable, SizesAndClassesAreThoseOfTheVariant) {
  struct Case {
    VARTYPE vt;
    const char* name;
    uint8_t size;  // "Historian.conf": the natural value sizes, BSTR's default
    QRVValueClass valueClass;
  };
  // One row for each type that the test above expects in the table; a type added there needs its
  // row here too.
  const Case cases[] = {
      {VT_I1, "I1", 1, QRVValueClass::kSigned},     {VT_UI1, "UI1", 1, QRVValueClass::kUnsigned},
      {VT_I2, "I2", 2, QRVValueClass::kSigned},     {VT_UI2, "UI2", 2, QRVValueClass::kUnsigned},
      {VT_BOOL, "BOOL", 2, QRVValueClass::kBoolean}, {VT_I4, "I4", 4, QRVValueClass::kSigned},
      {VT_UI4, "UI4", 4, QRVValueClass::kUnsigned}, {VT_INT, "INT", 4, QRVValueClass::kSigned},
      {VT_UINT, "UINT", 4, QRVValueClass::kUnsigned}, {VT_R4, "R4", 4, QRVValueClass::kReal},
      {VT_ERROR, "ERROR", 4, QRVValueClass::kError}, {VT_R8, "R8", 8, QRVValueClass::kReal},
      {VT_CY, "CY", 8, QRVValueClass::kCurrency},   {VT_DATE, "DATE", 8, QRVValueClass::kDate},
      {VT_I8, "I8", 8, QRVValueClass::kSigned},     {VT_UI8, "UI8", 8, QRVValueClass::kUnsigned},
      {VT_BSTR, "BSTR", 16, QRVValueClass::kText},  {VT_EMPTY, "EMPTY", 0, QRVValueClass::kNone},
      {VT_NULL, "NULL", 0, QRVValueClass::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QRVValueType* t = QRVFindValueType(c.vt);
    // ASSERT leaves the test at once, since the checks that follow read through the pointer.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->vt, c.vt);
    EXPECT_STREQ(t->name, c.name);
    EXPECT_EQ(t->size, c.size);
    EXPECT_EQ(t->valueClass, c.valueClass);
  }
}

// The lookup has to compare the whole number: 0x2005, 0x4003 and 0x6008 have the low bytes 5, 3
// and 8, which are listed types, and must still not be found.
TEST(ValueTypeTable, TypesStoredNowhereAreNotFound) {
  for (const unsigned vt : {9u, 12u, 13u, 14u, 15u, 24u, 64u, 0x2005u, 0x4003u, 0x6008u, 0xFFFFu}) {
    SCOPED_TRACE(vt);
    EXPECT_EQ(QRVFindValueType(static_cast<VARTYPE>(vt)), nullptr);
  }
}

TEST(ValueTypeTable, TypesAreNamedByNameInAnyCaseOrByNumber) {
  struct Case {
    const char* text;
    int vt;  // -1: no type
  };
  // A number is plain decimal digits, at most ten, with no sign, blank or fraction, and must then
  // name a listed type, which 24 and 9 do not. 4294967301 has ten digits but is 2^32 + 5: cut to
  // 32 bits it would pass for 5, VT_R8.
  const Case cases[] = {
      {"R8", VT_R8},     {"r8", VT_R8},     {"Bstr", VT_BSTR},  {"ui8", VT_UI8},  {"EMPTY", VT_EMPTY},
      {"5", VT_R8},      {"0000000005", VT_R8}, {"17", VT_UI1}, {"23", VT_UINT},  {"0", VT_EMPTY},
      {"VT_R8", -1},     {"R 8", -1},       {"", -1},           {"24", -1},       {"9", -1},
      {"00000000005", -1},  // more than 10 digits
      {"+5", -1},        {"-5", -1},        {" 5", -1},         {"5.0", -1},      {"4294967301", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QRVValueType* t = QRVFindValueTypeText(c.text);
    if (c.vt < 0) {
      EXPECT_EQ(t, nullptr);
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->vt, c.vt);
    }
  }
  // Names only: a number is no name.
  EXPECT_EQ(QRVFindValueTypeNamed("5"), nullptr);
  // The lookup by name alone ignores case as well.
  EXPECT_EQ(QRVFindValueTypeNamed("date")->vt, VT_DATE);
}

// T is the C type whose limits and size the entry must match, for example -128, 127 and 1 for
// int8_t. The type must be in the table, because the lookup's result is dereferenced unchecked.
template <typename T>
void ExpectIntegerRange(VARTYPE vt) {
  const QRVValueType& t = *QRVFindValueType(vt);
  // The minimum is compared as signed and the maximum as unsigned 64-bit, since no single 64-bit
  // type holds both INT64_MIN and the largest uint64_t.
  EXPECT_EQ(QRVIntegerMin(t), static_cast<int64_t>(std::numeric_limits<T>::min()));
  EXPECT_EQ(QRVIntegerMax(t), static_cast<uint64_t>(std::numeric_limits<T>::max()));
  EXPECT_EQ(t.size, sizeof(T));
}

TEST(ValueTypeTable, IntegerRangesAreThoseOfTheirCTypes) {
  ExpectIntegerRange<int8_t>(VT_I1);
  ExpectIntegerRange<uint8_t>(VT_UI1);
  ExpectIntegerRange<int16_t>(VT_I2);
  ExpectIntegerRange<uint16_t>(VT_UI2);
  ExpectIntegerRange<int32_t>(VT_I4);
  ExpectIntegerRange<uint32_t>(VT_UI4);
  ExpectIntegerRange<int32_t>(VT_INT);
  ExpectIntegerRange<uint32_t>(VT_UINT);
  ExpectIntegerRange<int64_t>(VT_I8);
  ExpectIntegerRange<uint64_t>(VT_UI8);
  EXPECT_EQ(QRVIntegerMax(*QRVFindValueType(VT_R8)), 0u) << "no integer";
}

TEST(ValueTypeTable, IntegersGoIntoTheirOwnMemberAndComeBack) {
  struct Case {
    VARTYPE vt;
    // Carries the bit pattern for unsigned types too: -1 for VT_UI8 stands for 2^64 - 1.
    int64_t value;
    int64_t (*member)(const VARIANT&);  // the value as the VARIANT's own member holds it
  };
  const Case cases[] = {
      {VT_I1, -128, [](const VARIANT& v) { return int64_t{v.cVal}; }},
      {VT_I1, 127, [](const VARIANT& v) { return int64_t{v.cVal}; }},
      {VT_UI1, 255, [](const VARIANT& v) { return int64_t{v.bVal}; }},
      {VT_I2, -32768, [](const VARIANT& v) { return int64_t{v.iVal}; }},
      {VT_UI2, 65535, [](const VARIANT& v) { return int64_t{v.uiVal}; }},
      {VT_I4, -2147483647 - 1, [](const VARIANT& v) { return int64_t{v.lVal}; }},
      {VT_UI4, 4294967295, [](const VARIANT& v) { return static_cast<int64_t>(v.ulVal); }},
      {VT_INT, -7, [](const VARIANT& v) { return int64_t{v.intVal}; }},
      {VT_UINT, 7, [](const VARIANT& v) { return static_cast<int64_t>(v.uintVal); }},
      {VT_I8, INT64_MIN, [](const VARIANT& v) { return static_cast<int64_t>(v.llVal); }},
      {VT_UI8, -1, [](const VARIANT& v) { return static_cast<int64_t>(v.ullVal); }},  // all ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt " << c.vt << " value " << c.value);
    const QRVValueType& t = *QRVFindValueType(c.vt);
    VARIANT v;
    std::memset(&v, 0xA5, sizeof v);  // every byte set: what is not the value shows
    // The setter takes 64 bits whatever the type's size. -128 arrives as 0xFFFFFFFFFFFFFF80, and
    // for VT_I1 only the low byte 0x80 may reach the VARIANT.
    QRVSetIntegerValue(&v, t, static_cast<uint64_t>(c.value));
    EXPECT_EQ(v.vt, c.vt);
    // Keeps the low size bytes: size 2 gives 0x10000 - 1 = 0xFFFF. Size 8 is handled apart because
    // shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = t.size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * t.size)) - 1;
    const uint64_t bits = static_cast<uint64_t>(c.value) & mask;
    if (t.valueClass == QRVValueClass::kSigned) {
      EXPECT_EQ(c.member(v), c.value);
      // Reading back must extend the sign from the type's own width: -7 stored in four bytes has
      // to return as -7, not as 4294967289.
      EXPECT_EQ(QRVSignedValue(v, t.size), c.value);
    } else {
      EXPECT_EQ(static_cast<uint64_t>(c.member(v)), bits);
      EXPECT_EQ(QRVUnsignedValue(v, t.size), bits);
    }
    // The rest of the data area is zero.
    const BYTE* data = QRKVariantData(&v);
    for (size_t i = t.size; i < QRK_VARIANT_DATA_SIZE; ++i) EXPECT_EQ(data[i], 0) << "byte " << i;
  }
}

// Having a number and being arithmetic are separate answers: currency, date and boolean values
// convert to double but do not count as arithmetic types.
TEST(ValueTypeTable, NumbersOfEveryNumberTypeAndNoneOfTheOthers) {
  // Builds a VARIANT by setting the type first and then letting fill write the matching member. No
  // case owns memory, as the BSTR is null, so the copies need no VariantClear.
  const auto make = [](VARTYPE vt, void (*fill)(VARIANT&)) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    fill(v);
    return v;
  };
  struct Case {
    const char* what;
    VARIANT value;
    bool number;
    double expected;
    bool arithmetic;
  };
  // Currency is an integer in ten-thousandths, so -12345 reads as -1.2345. VARIANT_TRUE is stored
  // as -1 but must read as 1. The UI8 value 2^63 would turn negative if read as signed. The
  // by-reference case sets no pointer, so it must be refused on its type alone.
  const Case cases[] = {
      {"I1", make(VT_I1, [](VARIANT& v) { v.cVal = -5; }), true, -5, true},
      {"UI1", make(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), true, 200, true},
      {"I2", make(VT_I2, [](VARIANT& v) { v.iVal = -300; }), true, -300, true},
      {"UI2", make(VT_UI2, [](VARIANT& v) { v.uiVal = 60000; }), true, 60000, true},
      {"I4", make(VT_I4, [](VARIANT& v) { v.lVal = -70000; }), true, -70000, true},
      {"UI4", make(VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; }), true, 4000000000.0, true},
      {"INT", make(VT_INT, [](VARIANT& v) { v.intVal = -9; }), true, -9, true},
      {"UINT", make(VT_UINT, [](VARIANT& v) { v.uintVal = 9; }), true, 9, true},
      {"I8", make(VT_I8, [](VARIANT& v) { v.llVal = -(int64_t{1} << 40); }), true, -1099511627776.0, true},
      {"UI8", make(VT_UI8, [](VARIANT& v) { v.ullVal = uint64_t{1} << 63; }), true, 9223372036854775808.0, true},
      {"R4", make(VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; }), true, 1.5, true},
      {"R8", make(VT_R8, [](VARIANT& v) { v.dblVal = -2.25; }), true, -2.25, true},
      {"CY", make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = -12345; }), true, -1.2345, false},
      {"DATE", make(VT_DATE, [](VARIANT& v) { v.date = 45000.5; }), true, 45000.5, false},
      {"BOOL true", make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), true, 1, false},
      {"BOOL false", make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }), true, 0, false},
      {"EMPTY", make(VT_EMPTY, [](VARIANT&) {}), false, 0, false},
      {"NULL", make(VT_NULL, [](VARIANT&) {}), false, 0, false},
      {"ERROR", make(VT_ERROR, [](VARIANT& v) { v.scode = 5; }), false, 0, false},
      {"BSTR", make(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }), false, 0, false},
      {"DECIMAL", make(VT_DECIMAL, [](VARIANT&) {}), false, 0, false},
      {"by reference", make(VT_R8 | VT_BYREF, [](VARIANT&) {}), false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A start value that no case expects, so a write by a refused conversion shows up.
    double d = 123.0;
    EXPECT_EQ(QRVValueAsDouble(c.value, &d), c.number);
    if (c.number) {
      // Compares within a few units in the last place, as -1.2345 has no exact binary form.
      EXPECT_DOUBLE_EQ(d, c.expected);
    } else {
      EXPECT_EQ(d, 123.0) << "nothing written";
    }
    // Asked for every case, including those that yield no number.
    EXPECT_EQ(QRVIsArithmeticType(c.value.vt), c.arithmetic);
  }
}

}  // namespace
