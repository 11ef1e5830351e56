// The value field codec of trend records: every data type a file can carry,
// texts cut at whole characters of one to four bytes, and what a field of an
// older writer (a text cut inside a character) reads as.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QRVSTrendValue.h"
#include "wide.h"
#include "windows_skip.h"

namespace {

using qrktest::WString;

// A field of `size` bytes, filled with a pattern so that untouched bytes show.
std::vector<uint8_t> Field(size_t size) { return std::vector<uint8_t>(size, 0xA5); }

// Copies the whole range, embedded and trailing NULs included, so a comparison of the result also
// covers the padding after a text.
std::string Bytes(const std::vector<uint8_t>& field) { return std::string(field.begin(), field.end()); }

// Checks each direction against the raw bytes, not against the other direction: an error that
// encoding and decoding share and that cancels out in a round trip still fails here.
TEST(TrendValueCodec, EveryValueTypeKeepsItsDataBytes) {
  struct TypeCase {
    VARTYPE vt;
    uint16_t valueSize;
  };
  const std::vector<TypeCase> cases = {
      {VT_EMPTY, 1}, {VT_NULL, 1},  {VT_I1, 1},   {VT_UI1, 1},  {VT_I2, 2},   {VT_UI2, 2},  {VT_BOOL, 2},
      {VT_I4, 4},    {VT_UI4, 4},   {VT_INT, 4},  {VT_UINT, 4}, {VT_ERROR, 4}, {VT_R4, 4},  {VT_R8, 8},
      {VT_CY, 8},    {VT_DATE, 8},  {VT_I8, 8},   {VT_UI8, 8},
      // A field narrower than the type keeps the low bytes, a wider one pads.
      {VT_R8, 4},    {VT_I4, 8},
  };
  // All bytes differ, so a swapped or shifted byte shows, and every second one has its top bit
  // set, so a sign extension would show too.
  const uint8_t data[8] = {0x01, 0x82, 0x03, 0x84, 0x05, 0x86, 0x07, 0x88};
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "vt " << c.vt << " size " << c.valueSize);
    EXPECT_TRUE(QRVSIsTrendValueType(c.vt));
    VARIANT in;
    VariantInit(&in);
    in.vt = c.vt;
    // Fills all eight data bytes whatever the type. The field is thus expected to take the
    // variant's bytes as they lie: VT_I4 in a field of 8 must hold 01 82 03 84 05 86 07 88,
    // including the four bytes beyond the integer.
    std::memcpy(QRKVariantData(&in), data, sizeof data);
    std::vector<uint8_t> field = Field(c.valueSize);
    ASSERT_EQ(QRVSEncodeTrendValue(&in, c.valueSize, field.data()), S_OK);
    std::vector<uint8_t> expected(c.valueSize, 0);
    std::memcpy(expected.data(), data, std::min<size_t>(c.valueSize, 8));
    EXPECT_EQ(field, expected);

    // Left uninitialised on purpose of the check below: decoding has to set the type and all eight
    // data bytes itself.
    VARIANT out;
    ASSERT_EQ(QRVSDecodeTrendValue(c.vt, field.data(), c.valueSize, &out), S_OK);
    EXPECT_EQ(out.vt, c.vt);
    uint8_t back[8] = {};
    // Bytes the field did not hold must read as zero. VT_R8 from a field of 4 gives 01 82 03 84 00
    // 00 00 00.
    std::memcpy(back, data, std::min<size_t>(c.valueSize, 8));
    EXPECT_EQ(std::memcmp(QRKVariantData(&out), back, 8), 0);
  }
}

// The same bad type has two answers: encoding reports a bad argument, since the caller chose the
// type, and decoding a bad format, since the type comes with the stored field.
TEST(TrendValueCodec, TypesThatCannotComeFromAFileAreRefused) {
  for (VARTYPE vt : {VARTYPE(VT_DISPATCH), VARTYPE(VT_UNKNOWN), VARTYPE(VT_VARIANT), VARTYPE(VT_I4 | VT_BYREF),
                     VARTYPE(VT_I4 | VT_ARRAY), VARTYPE(VT_BSTR | VT_BYREF)}) {
    SCOPED_TRACE(vt);
    EXPECT_FALSE(QRVSIsTrendValueType(vt));
    VARIANT in;
    VariantInit(&in);
    in.vt = vt;
    std::vector<uint8_t> field = Field(8);
    EXPECT_EQ(QRVSEncodeTrendValue(&in, 8, field.data()), kQRVSBadArgument);
    EXPECT_EQ(field, Field(8));  // nothing written
    VARIANT out;
    // Preset to another type, so that VT_EMPTY after the refusal proves that decoding resets the
    // output on failure too.
    out.vt = VT_I4;
    EXPECT_EQ(QRVSDecodeTrendValue(vt, field.data(), 8, &out), kQRVSBadFormat);
    EXPECT_EQ(out.vt, VT_EMPTY);
  }
  VARIANT r8;
  VariantInit(&r8);
  r8.vt = VT_R8;
  // One byte longer than the largest field and never filled, so both size checks have to refuse by
  // the size alone.
  uint8_t big[kQRVSTrMaxValueSize + 1];
  EXPECT_EQ(QRVSEncodeTrendValue(&r8, kQRVSTrMaxValueSize + 1, big), kQRVSBadArgument);
  EXPECT_EQ(QRVSEncodeTrendValue(nullptr, 8, big), kQRVSBadArgument);
  EXPECT_EQ(QRVSEncodeTrendValue(&r8, 8, nullptr), kQRVSBadArgument);
  VARIANT out;
  EXPECT_EQ(QRVSDecodeTrendValue(VT_BSTR, big, kQRVSTrMaxValueSize + 1, &out), kQRVSBadFormat);
  // Type and size are valid here, so the null field is the only reason to refuse, and it counts as
  // the caller's mistake, not as a bad format.
  EXPECT_EQ(QRVSDecodeTrendValue(VT_R8, nullptr, 8, &out), kQRVSBadArgument);
}

// One text going into a field of fixed size. readBack differs from text where the field is too
// small or a character has no valid encoding.
struct TextCase {
  const char* name;
  WString text;
  uint16_t valueSize;
  std::string field;  // the expected bytes, NUL-padded to valueSize
  WString readBack;
};

class TrendTextCodec : public testing::TestWithParam<TextCase> {};

TEST_P(TrendTextCodec, CutsAtAWholeCharacterAndReadsBack) {
  // The expected bytes below are UTF-8, so they hold only where the narrow code page is UTF-8.
  QRK_SKIP_UNLESS_UTF8_ACP();
  const TextCase& c = GetParam();
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_BSTR;
  in.bstrVal = SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()));
  std::vector<uint8_t> field = Field(c.valueSize);
  ASSERT_EQ(QRVSEncodeTrendValue(&in, c.valueSize, field.data()), S_OK);
  std::string expected = c.field;
  // "abc" in a field of 5 becomes 61 62 63 00 00. A tail left unwritten would keep its 0xA5 and
  // fail the comparison.
  expected.resize(c.valueSize, '\0');
  EXPECT_EQ(Bytes(field), expected);

  VARIANT out;
  ASSERT_EQ(QRVSDecodeTrendValue(VT_BSTR, field.data(), c.valueSize, &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  ASSERT_NE(out.bstrVal, nullptr);
  // The length is the BSTR's own, so padding NULs taken into the text would make it longer than
  // readBack.
  EXPECT_EQ(WString(out.bstrVal, SysStringLen(out.bstrVal)), c.readBack);
  VariantClear(&out);
  VariantClear(&in);
}

const WString kLongText(300, WCHAR(0xE9));  // 300 times e-acute, 600 bytes

// Cutting stops at the first character that does not fit. In FourByteAfterOne, "a" takes one of 4
// bytes and the next character needs four, so the field ends after "a"; the later "b" would fit
// but is not pulled forward.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrendTextCodec,
    testing::Values(
        TextCase{"Shorter", QRK_W("abc"), 5, "abc", QRK_W("abc")},
        TextCase{"FillsTheField", QRK_W("abcde"), 5, "abcde", QRK_W("abcde")},
        TextCase{"LongerAscii", QRK_W("abcdef"), 5, "abcde", QRK_W("abcde")},
        TextCase{"Empty", QRK_W(""), 4, "", QRK_W("")},
        // Two-byte characters: the third does not fit whole.
        TextCase{"TwoByteCut", QRK_W("\u00E9\u00E9\u00E9"), 5, "\xC3\xA9\xC3\xA9", QRK_W("\u00E9\u00E9")},
        TextCase{"TwoByteFits", QRK_W("\u00E9\u00E9"), 4, "\xC3\xA9\xC3\xA9", QRK_W("\u00E9\u00E9")},
        TextCase{"OneThenTwoByte", QRK_W("a\u00E9\u00E9"), 4, "a\xC3\xA9", QRK_W("a\u00E9")},
        // Three-byte characters.
        TextCase{"ThreeByteCut", QRK_W("\u20AC\u20AC"), 5, "\xE2\x82\xAC", QRK_W("\u20AC")},
        TextCase{"ThreeByteNoRoom", QRK_W("a\u20AC"), 3, "a", QRK_W("a")},
        // Four-byte characters: a surrogate pair is one character.
        TextCase{"FourByteFits", QRK_W("\U0001F600"), 4, "\xF0\x9F\x98\x80", QRK_W("\U0001F600")},
        TextCase{"FourByteNoRoom", QRK_W("\U0001F600"), 3, "", QRK_W("")},
        TextCase{"FourByteAfterOne", QRK_W("a\U0001F600b"), 4, "a", QRK_W("a")},
        TextCase{"FourByteThenOne", QRK_W("\U0001F600b"), 5, "\xF0\x9F\x98\x80" "b", QRK_W("\U0001F600b")},
        // A lone surrogate is U+FFFD, three bytes.
        TextCase{"LoneSurrogate", WString(1, WCHAR(0xD800)) + QRK_W("x"), 3, "\xEF\xBF\xBD", QRK_W("\uFFFD")},
        TextCase{"LongTextWholeCharacters", kLongText, kQRVSTrMaxValueSize,
                 [] {
                   std::string s;
                   // 128 characters of two bytes make 256 bytes, the part of the 600-byte text
                   // that is expected to fit.
                   for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
                   return s;
                 }(),
                 WString(128, WCHAR(0xE9))}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A null BSTR is a valid way to write an empty string, so it must be encoded as six zero bytes and
// not be refused.
TEST(TrendValueCodec, NullStringIsTheEmptyText) {
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_BSTR;
  in.bstrVal = nullptr;
  std::vector<uint8_t> field = Field(6);
  ASSERT_EQ(QRVSEncodeTrendValue(&in, 6, field.data()), S_OK);
  EXPECT_EQ(field, std::vector<uint8_t>(6, 0));
}

TEST(TrendValueCodec, FieldsOfOtherWritersDecode) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  struct FieldCase {
    std::string field;
    WString text;
  };
  // The explicit lengths keep the embedded NULs; built from the bare literal, "ab\0c" would be
  // just "ab".
  const std::vector<FieldCase> cases = {
      {std::string("ab\0\0", 4), QRK_W("ab")},
      {std::string("ab\0c", 4), QRK_W("ab")},          // the text ends at the first NUL
      {std::string(4, '\0'), QRK_W("")},                // an empty, non-null BSTR
      {"\xC3\xA9\xC3", QRK_W("\u00E9\uFFFD")},           // cut inside a character
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.field);
    VARIANT out;
    // The size leaves out the string's own terminator. For C3 A9 C3 the decoder gets three bytes
    // with no NUL among them, so it has to stop at the size; the last byte begins a character that
    // never ends and reads as one U+FFFD.
    ASSERT_EQ(QRVSDecodeTrendValue(VT_BSTR, reinterpret_cast<const uint8_t*>(c.field.data()),
                                   static_cast<uint16_t>(c.field.size()), &out),
              S_OK);
    ASSERT_EQ(out.vt, VT_BSTR);
    // A null BSTR also has length 0, so the text comparison alone could not tell it from the empty
    // text.
    ASSERT_NE(out.bstrVal, nullptr);
    EXPECT_EQ(WString(out.bstrVal, SysStringLen(out.bstrVal)), c.text);
    VariantClear(&out);
  }
}

}  // namespace
