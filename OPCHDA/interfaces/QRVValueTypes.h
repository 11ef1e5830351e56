// The value types of this system: one table (kQRVValueTypes) of every
// VARIANT type a value may have in a trend file, a close or message value,
// a configuration line or the tool, and what each is. Every list of types
// and every conversion by type (the trend value codec, the configuration
// parsers' type names, the engines' and the tool's numbers and texts) is
// taken from it, so a type is added or changed in one place.
//
// Words:
//  - name: the type's name without "VT_", as the configuration files and
//    the tool write it ("R8"); compared without regard to letter case.
//  - size: the bytes the value takes at the start of the VARIANT's 8-byte
//    data area, which is also the natural size of its trend value field; for
//    VT_BSTR, which holds a pointer, the default value field of a text item
//    (doc/file-formats.md, "Historian.conf").
//  - class: what the bytes mean (QRVValueClass). A "number" is a value that
//    stands for one real number: the integers, the reals, a currency
//    (ten-thousandths), a date (days since 1899-12-30) and a boolean (1 or
//    0). An "arithmetic" value is one whose bytes are the number itself:
//    the integers and the reals.
//  - item: a trend item may be configured with it (Historian.conf).
//  - attribute: a message attribute may have it (Message.conf); these are
//    also the types a search's filter value is turned into text from.
// Every type of the table is held by value in the VARIANT but VT_BSTR, and
// a trend file can carry every one of them; no other type is stored
// anywhere (pointers, arrays and by-reference types would be followed by
// whoever clears a VARIANT made of file bytes).
#ifndef OPCHDA_INTERFACES_QRVVALUETYPES_H_
#define OPCHDA_INTERFACES_QRVVALUETYPES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "qrkplatform/win32.h"

enum class QRVValueClass : uint8_t {
  kNone,      // VT_EMPTY, VT_NULL: no value
  kSigned,    // a two's complement integer of `size` bytes
  kUnsigned,  // an unsigned integer of `size` bytes
  kReal,      // an IEEE 754 float (size 4) or double (size 8)
  kCurrency,  // a 64-bit integer of ten-thousandths
  kDate,      // a double of days since 1899-12-30 (OLE date)
  kBoolean,   // a 16-bit VARIANT_BOOL: 0 false, any other (VARIANT_TRUE, -1) true
  kError,     // a 32-bit SCODE
  kText,      // a BSTR
};

struct QRVValueType {
  VARTYPE vt;
  const char* name;
  uint8_t size;
  QRVValueClass valueClass;
  bool item;
  bool attribute;
};

// In VARTYPE order.
inline constexpr QRVValueType kQRVValueTypes[] = {
    {VT_EMPTY, "EMPTY", 0, QRVValueClass::kNone, false, false},
    {VT_NULL, "NULL", 0, QRVValueClass::kNone, false, false},
    {VT_I2, "I2", 2, QRVValueClass::kSigned, true, true},
    {VT_I4, "I4", 4, QRVValueClass::kSigned, true, true},
    {VT_R4, "R4", 4, QRVValueClass::kReal, true, true},
    {VT_R8, "R8", 8, QRVValueClass::kReal, true, true},
    {VT_CY, "CY", 8, QRVValueClass::kCurrency, true, true},
    {VT_DATE, "DATE", 8, QRVValueClass::kDate, true, true},
    {VT_BSTR, "BSTR", 16, QRVValueClass::kText, true, true},
    {VT_ERROR, "ERROR", 4, QRVValueClass::kError, false, false},
    {VT_BOOL, "BOOL", 2, QRVValueClass::kBoolean, true, true},
    {VT_I1, "I1", 1, QRVValueClass::kSigned, true, false},
    {VT_UI1, "UI1", 1, QRVValueClass::kUnsigned, true, true},
    {VT_UI2, "UI2", 2, QRVValueClass::kUnsigned, true, false},
    {VT_UI4, "UI4", 4, QRVValueClass::kUnsigned, true, false},
    {VT_I8, "I8", 8, QRVValueClass::kSigned, true, false},
    {VT_UI8, "UI8", 8, QRVValueClass::kUnsigned, true, false},
    {VT_INT, "INT", 4, QRVValueClass::kSigned, false, false},
    {VT_UINT, "UINT", 4, QRVValueClass::kUnsigned, false, false},
};

// Where each VARTYPE stands in the table (-1: nowhere), made from the table
// when compiling, so that a look-up in a value's decoding is one index.
struct QRVValueTypeIndex {
  static constexpr VARTYPE kEnd = [] {
    VARTYPE end = 0;
    for (const QRVValueType& t : kQRVValueTypes) end = t.vt >= end ? static_cast<VARTYPE>(t.vt + 1) : end;
    return end;
  }();
  int8_t at[kEnd];
};
inline constexpr QRVValueTypeIndex kQRVValueTypeIndex = [] {
  QRVValueTypeIndex index{};
  for (int8_t& at : index.at) at = -1;
  for (size_t k = 0; k < sizeof kQRVValueTypes / sizeof kQRVValueTypes[0]; ++k) {
    index.at[kQRVValueTypes[k].vt] = static_cast<int8_t>(k);
  }
  return index;
}();

// The table's entry of `vt`, or null for a type that is stored nowhere.
constexpr const QRVValueType* QRVFindValueType(VARTYPE vt) noexcept {
  if (vt >= QRVValueTypeIndex::kEnd || kQRVValueTypeIndex.at[vt] < 0) return nullptr;
  return &kQRVValueTypes[kQRVValueTypeIndex.at[vt]];
}

// The entry whose name is `name` in any letter case ("r8"), or null.
constexpr const QRVValueType* QRVFindValueTypeNamed(std::string_view name) noexcept {
  for (const QRVValueType& t : kQRVValueTypes) {
    const std::string_view own = t.name;
    if (own.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < own.size() && same; ++i) {
      const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
      same = c == own[i];
    }
    if (same) return &t;
  }
  return nullptr;
}

// The entry named by `text`: the type's name in any letter case ("r8"), or
// its VARTYPE number in decimal ("5", at most 10 digits); null for any other
// text.
constexpr const QRVValueType* QRVFindValueTypeText(std::string_view text) noexcept {
  if (const QRVValueType* named = QRVFindValueTypeNamed(text)) return named;
  if (text.empty() || text.size() > 10) return nullptr;
  uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return nullptr;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return number < QRVValueTypeIndex::kEnd ? QRVFindValueType(static_cast<VARTYPE>(number)) : nullptr;
}

constexpr bool QRVIsIntegerClass(QRVValueClass c) noexcept {
  return c == QRVValueClass::kSigned || c == QRVValueClass::kUnsigned;
}
constexpr bool QRVIsArithmeticClass(QRVValueClass c) noexcept {
  return QRVIsIntegerClass(c) || c == QRVValueClass::kReal;
}
constexpr bool QRVIsNumberClass(QRVValueClass c) noexcept {
  return QRVIsArithmeticClass(c) || c == QRVValueClass::kCurrency || c == QRVValueClass::kDate ||
         c == QRVValueClass::kBoolean;
}

// True when values of `vt` are numbers whose bytes are the number itself
// (integers and reals).
constexpr bool QRVIsArithmeticType(VARTYPE vt) noexcept {
  const QRVValueType* t = QRVFindValueType(vt);
  return t != nullptr && QRVIsArithmeticClass(t->valueClass);
}

// The smallest and largest value of an integer type (0 for other types).
constexpr int64_t QRVIntegerMin(const QRVValueType& t) noexcept {
  if (t.valueClass != QRVValueClass::kSigned || t.size == 0) return 0;
  return t.size >= 8 ? INT64_MIN : -(int64_t{1} << (8 * t.size - 1));
}
constexpr uint64_t QRVIntegerMax(const QRVValueType& t) noexcept {
  if (!QRVIsIntegerClass(t.valueClass) || t.size == 0) return 0;
  const unsigned bits = 8u * t.size - (t.valueClass == QRVValueClass::kSigned ? 1u : 0u);
  return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
}

// The first `size` bytes of the VARIANT's data area (1, 2, 4 or 8) as a
// zero-extended or a sign-extended integer. Every value starts at the
// beginning of the data area, so the bytes are the value in the host's order.
inline uint64_t QRVUnsignedValue(const VARIANT& v, uint8_t size) noexcept {
  const BYTE* data = QRKVariantData(&v);
  switch (size) {
    case 1: { uint8_t x; std::memcpy(&x, data, 1); return x; }
    case 2: { uint16_t x; std::memcpy(&x, data, 2); return x; }
    case 4: { uint32_t x; std::memcpy(&x, data, 4); return x; }
    default: { uint64_t x; std::memcpy(&x, data, 8); return x; }
  }
}
inline int64_t QRVSignedValue(const VARIANT& v, uint8_t size) noexcept {
  const unsigned unused = size < 8 ? 64u - 8u * size : 0u;
  return static_cast<int64_t>(QRVUnsignedValue(v, size) << unused) >> unused;
}

// Makes `v` a value of the integer type `t` holding `value` (its low bytes:
// the caller checks the range first). The rest of the data area is zero.
inline void QRVSetIntegerValue(VARIANT* v, const QRVValueType& t, uint64_t value) noexcept {
  BYTE* data = QRKVariantData(v);
  std::memset(data, 0, QRK_VARIANT_DATA_SIZE);
  // The value's own bytes at the start of the data area: its low bytes on a
  // little-endian host, as every host of this system is.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a value's low bytes come first");
  std::memcpy(data, &value, t.size < QRK_VARIANT_DATA_SIZE ? t.size : QRK_VARIANT_DATA_SIZE);
  v->vt = t.vt;
}

// The number a VARIANT of a number type stands for (see "number" above):
// true and *out, or false (nothing written) for any other type.
inline bool QRVValueAsDouble(const VARIANT& v, double* out) noexcept {
  const QRVValueType* t = QRVFindValueType(v.vt);
  if (t == nullptr) return false;
  switch (t->valueClass) {
    case QRVValueClass::kSigned: *out = static_cast<double>(QRVSignedValue(v, t->size)); return true;
    case QRVValueClass::kUnsigned: *out = static_cast<double>(QRVUnsignedValue(v, t->size)); return true;
    case QRVValueClass::kReal: *out = t->size == 4 ? static_cast<double>(v.fltVal) : v.dblVal; return true;
    case QRVValueClass::kCurrency: *out = static_cast<double>(v.cyVal.int64) / 10000.0; return true;
    case QRVValueClass::kDate: *out = v.date; return true;
    case QRVValueClass::kBoolean: *out = v.boolVal != 0 ? 1.0 : 0.0; return true;
    default: return false;
  }
}

#endif  // OPCHDA_INTERFACES_QRVVALUETYPES_H_
