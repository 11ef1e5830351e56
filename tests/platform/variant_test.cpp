// BSTRs, VARIANTs and the task allocator. Run under AddressSanitizer
// (QRK_SANITIZE=ON) these also show use-after-free and leaks; the counted
// release checks are in failing_alloc_test.cpp.
#include <gtest/gtest.h>
#include <qrkplatform/win32.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "wide.h"
#include "windows_skip.h"

namespace {

// Reads the four bytes before the first character directly, so the layout is checked without
// relying on SysStringByteLen. memcpy avoids any alignment or aliasing assumption.
uint32_t StoredPrefix(BSTR text) {
  uint32_t prefix;
  memcpy(&prefix, reinterpret_cast<const char*>(text) - 4, 4);
  return prefix;
}

// The length comes from the BSTR, not from a search for NUL, so embedded NULs take part in
// comparisons.
qrktest::WString Contents(BSTR text) { return qrktest::WString(text, SysStringLen(text)); }

TEST(Bstr, LayoutIsByteLengthThenCharactersThenNul) {
  // The prefix counts bytes: "Tank.Level" has 10 characters and stores 20. The emoji is a
  // surrogate pair, so its length is 2 and its prefix 4.
  const qrktest::WString cases[] = {QRK_W(""), QRK_W("x"), QRK_W("Tank.Level"), qrktest::WString(QRK_W("a\0b"), 3),
                                  QRK_W("\U0001F600")};
  for (const qrktest::WString& text : cases) {
    SCOPED_TRACE(text.size());
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(StoredPrefix(b), text.size() * 2);
    EXPECT_EQ(SysStringByteLen(b), text.size() * 2);
    EXPECT_EQ(SysStringLen(b), text.size());
    EXPECT_EQ(Contents(b), text);
    // The terminator lies just past the counted characters. It is allocated but not part of the
    // stored length.
    EXPECT_EQ(b[text.size()], u'\0');
    SysFreeString(b);
  }
}

TEST(Bstr, AllocStringStopsAtTheFirstNul) {
  const WCHAR text[] = QRK_W("ab\0cd");
  BSTR b = SysAllocString(text);
  ASSERT_NE(b, nullptr);
  // The array holds six units with its own terminator, but only the two before the embedded NUL
  // are copied. SysAllocStringLen is the call that keeps what follows.
  EXPECT_EQ(SysStringLen(b), 2u);
  EXPECT_EQ(Contents(b), QRK_W("ab"));
  SysFreeString(b);

  BSTR empty = SysAllocString(QRK_W(""));
  ASSERT_NE(empty, nullptr);  // an empty string is not a null BSTR
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], u'\0');
  SysFreeString(empty);
}

TEST(Bstr, NullCases) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  // A null BSTR reads as length 0, so callers may ask for the length without testing the pointer
  // first.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);  // no effect

  // Null text with a length: room for that many characters, zero-filled.
  BSTR b = SysAllocStringLen(nullptr, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(Contents(b), qrktest::WString(5, u'\0'));
  EXPECT_EQ(b[5], u'\0');
  SysFreeString(b);
}

TEST(Bstr, LengthThatCannotBeStoredIsRefused) {
  // 2^31 characters are 2^32 bytes: more than the 32-bit prefix holds.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  // Doubled in 32 bits this length would wrap to 0xFFFFFFFE, and the one above would wrap to 0.
  // The size has to be checked before it is narrowed.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Variant, InitClearsEverything) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own VARIANT and BSTR code; oleaut32 is used instead");
  VARIANT v;
  // The garbage fill makes sure the zeros seen below come from VariantInit and not from fresh
  // stack memory.
  memset(&v, 0xAB, sizeof v);
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.llVal, 0);
  VariantInit(nullptr);  // no effect
}

TEST(Variant, CopyOfBstrIsIndependent) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own VARIANT and BSTR code; oleaut32 is used instead");
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  // Nine characters: four, the embedded NUL, and four more. A copy that measured the text up to
  // its NUL would keep only "Flow".
  src.bstrVal = SysAllocStringLen(QRK_W("Flow\0Rate"), 9);
  ASSERT_NE(src.bstrVal, nullptr);

  VARIANT dest;
  VariantInit(&dest);
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  ASSERT_EQ(dest.vt, VT_BSTR);
  ASSERT_NE(dest.bstrVal, nullptr);
  EXPECT_NE(dest.bstrVal, src.bstrVal);
  EXPECT_EQ(Contents(dest.bstrVal), qrktest::WString(QRK_W("Flow\0Rate"), 9));  // embedded NUL kept

  // Writing through the source shows that the two strings share no storage. A different pointer
  // alone would not prove it.
  src.bstrVal[0] = u'G';
  EXPECT_EQ(dest.bstrVal[0], u'F');

  // The copy outlives its source.
  ASSERT_EQ(VariantClear(&src), S_OK);
  // Clearing also resets the pointer, so no stale address is left in the variant.
  EXPECT_EQ(src.vt, VT_EMPTY);
  EXPECT_EQ(src.bstrVal, nullptr);
  EXPECT_EQ(Contents(dest.bstrVal), qrktest::WString(QRK_W("Flow\0Rate"), 9));
  EXPECT_EQ(VariantClear(&dest), S_OK);
}

TEST(Variant, CopyOfNullBstrStaysNull) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own VARIANT and BSTR code; oleaut32 is used instead");
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = nullptr;
  VARIANT dest;
  VariantInit(&dest);
  // The destination starts with another type and a value other than zero, so both members have to
  // be overwritten to pass.
  dest.vt = VT_I4;
  dest.lVal = 7;
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  // Null is not turned into an allocated empty string, even though both have length 0.
  EXPECT_EQ(dest.bstrVal, nullptr);
  EXPECT_EQ(VariantClear(&dest), S_OK);
}

TEST(Variant, ScalarTypesCopyTheirValue) {
  // bits fills the whole 8-byte value, not just the part the type uses. VT_I2 with 0xFFFF8001 must
  // arrive with its upper half intact, so the copy may not narrow or sign-extend by type.
  struct Case {
    VARTYPE vt;
    uint64_t bits;
  } cases[] = {
      {VT_EMPTY, 0},          {VT_NULL, 0},
      {VT_I2, 0xFFFF8001u},   {VT_I4, 0x80000001u},
      {VT_R4, 0x3FC00000u},   {VT_R8, 0x400921FB54442D18ull},
      {VT_CY, 0x0000000100000002ull}, {VT_DATE, 0x40E5F4E000000000ull},
      {VT_ERROR, 0x80004005u}, {VT_BOOL, 0xFFFFu},
      {VT_I1, 0x80u},         {VT_UI1, 0xFFu},
      {VT_UI2, 0xFFFFu},      {VT_UI4, 0xFFFFFFFFu},
      {VT_I8, 0x8000000000000001ull}, {VT_UI8, 0xFFFFFFFFFFFFFFFFull},
      {VT_INT, 0x7FFFFFFFu},  {VT_UINT, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vt);
    VARIANT src;
    VariantInit(&src);
    src.vt = c.vt;
    src.ullVal = c.bits;
    // A destination holding a string gives it up for the copy.
    VARIANT dest;
    VariantInit(&dest);
    dest.vt = VT_BSTR;
    dest.bstrVal = SysAllocString(QRK_W("old"));
    ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
    EXPECT_EQ(dest.vt, c.vt);
    EXPECT_EQ(dest.ullVal, c.bits);
    EXPECT_EQ(VariantClear(&dest), S_OK);
    // Clearing a scalar frees nothing, but must still set the type back to VT_EMPTY.
    EXPECT_EQ(dest.vt, VT_EMPTY);
  }
}

TEST(Variant, UnsupportedTypesAreRefusedAndLeaveDestination) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own VARIANT and BSTR code; oleaut32 is used instead");
  const VARTYPE bad[] = {VT_DISPATCH, VT_UNKNOWN,         VT_VARIANT,         15,
                         24,          0x7F,               VT_ARRAY | VT_I4,   VT_BYREF | VT_I4,
                         VT_BYREF | VT_BSTR, VT_ARRAY | VT_BSTR, 0xFFFF};
  for (VARTYPE vt : bad) {
    SCOPED_TRACE(vt);
    VARIANT src;
    VariantInit(&src);
    src.vt = vt;
    // The pointer is the address of a stack variable that no allocator handed out. Code that tried
    // to free or release it in spite of the type would go wrong here.
    src.byref = &src;
    VARIANT dest;
    VariantInit(&dest);
    dest.vt = VT_BSTR;
    dest.bstrVal = SysAllocString(QRK_W("kept"));
    // The source type has to be checked before the destination is cleared, otherwise "kept" would
    // be lost on a failed copy.
    EXPECT_EQ(VariantCopy(&dest, &src), DISP_E_BADVARTYPE);
    ASSERT_EQ(dest.vt, VT_BSTR);
    EXPECT_EQ(Contents(dest.bstrVal), QRK_W("kept"));

    // Nor can such a value be cleared or overwritten.
    EXPECT_EQ(VariantClear(&src), DISP_E_BADVARTYPE);
    EXPECT_EQ(src.vt, vt);
    // Overwriting would first have to release the old value, which is impossible for a type the
    // code does not know. The source string stays owned by dest and is freed below.
    EXPECT_EQ(VariantCopy(&src, &dest), DISP_E_BADVARTYPE);
    EXPECT_EQ(src.vt, vt);
    EXPECT_EQ(VariantClear(&dest), S_OK);
  }
}

TEST(Variant, SelfCopyKeepsTheString) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(QRK_W("self"));
  BSTR before = v.bstrVal;
  // Releasing the destination before copying would free the very string to be copied. The
  // unchanged pointer shows that a self-copy does nothing at all.
  ASSERT_EQ(VariantCopy(&v, &v), S_OK);
  EXPECT_EQ(v.bstrVal, before);
  EXPECT_EQ(Contents(v.bstrVal), QRK_W("self"));
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Variant, NullArguments) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own VARIANT and BSTR code; oleaut32 is used instead");
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
}

TEST(TaskMem, ZeroByteBlocksAreUniqueAndFreeable) {
  // Both blocks are held at the same time, since an address could be handed out again once it was
  // freed.
  void* a = CoTaskMemAlloc(0);
  void* b = CoTaskMemAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  CoTaskMemFree(a);
  CoTaskMemFree(b);
  CoTaskMemFree(nullptr);  // no effect
}

TEST(TaskMem, ReallocKeepsContentsAndHandlesEdges) {
  char* p = static_cast<char*>(CoTaskMemRealloc(nullptr, 4));  // acts as an allocation
  ASSERT_NE(p, nullptr);
  // Four bytes take in the terminator, which the string comparison after the move depends on.
  memcpy(p, "abc", 4);
  p = static_cast<char*>(CoTaskMemRealloc(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  // Writing the last byte shows that the whole new size is usable, not just the part that was
  // copied.
  p[(1 << 20) - 1] = 'z';
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // frees the block
  // Size 0 means free only when there is a block. With a null pointer the same call is an
  // allocation and returns a block that has to be freed.
  void* zero = CoTaskMemRealloc(nullptr, 0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
}

}  // namespace
