// The platform layer's BSTR and VARIANT code on a task allocator that can be
// told to fail and counts live blocks (tests/support/failing_allocator.h):
// on Linux this program's own CoTaskMemAlloc/CoTaskMemFree in front of the
// platform library's, on Windows an IMallocSpy on the system's allocator,
// which the system's BSTR code uses (its cache of freed strings is off in
// the test runs, OANOCACHE=1, so every string is a fresh allocation).
#include <gtest/gtest.h>
#include <qrkplatform/win32.h>

#include <string>

#include "failing_allocator.h"
#include "wide.h"

namespace {

using qrktest::alloc::Allocations;
using qrktest::alloc::LiveBlocks;

// A string copy that failed leaves a destination that owns nothing. Ours
// makes it VT_EMPTY; the system's VariantCopy (Windows leg: Wine's oleaut32)
// has already taken over the source's type when the string cannot be
// allocated, and leaves VT_BSTR with a null string (the empty string, which
// VariantClear has nothing to free for).
void ExpectFailedCopyOwnsNothing(const VARIANT& dest) {
#if defined(_WIN32)
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_EQ(dest.bstrVal, nullptr);
#else
  EXPECT_EQ(dest.vt, VT_EMPTY);
#endif
}

class FailingAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    qrktest::alloc::NeverFail();
    baseline_ = static_cast<long>(LiveBlocks());
  }
  void TearDown() override {
    qrktest::alloc::NeverFail();
    EXPECT_EQ(Live(), baseline_) << "task-allocator blocks leaked";
  }
  // Every allocation after the next `successes` fails.
  static void FailAfter(int successes) { qrktest::alloc::FailFrom(successes + 1); }
  static void NeverFail() { qrktest::alloc::NeverFail(); }
  static long Live() { return static_cast<long>(LiveBlocks()); }

  long baseline_ = 0;
};

// The library really calls this program's allocator.
TEST_F(FailingAllocator, BstrBlocksComeFromTheReplacementAllocator) {
  const long before = Allocations();
  BSTR b = SysAllocString(QRK_W("abc"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Allocations(), before + 1);
  EXPECT_EQ(Live(), baseline_ + 1);
  SysFreeString(b);
  EXPECT_EQ(Live(), baseline_);
}

TEST_F(FailingAllocator, SysAllocFailsWithNull) {
  FailAfter(0);
  EXPECT_EQ(SysAllocString(QRK_W("Tank.Level")), nullptr);
  EXPECT_EQ(SysAllocString(QRK_W("")), nullptr);
  EXPECT_EQ(SysAllocStringLen(QRK_W("abc"), 3), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0), nullptr);
  NeverFail();
  BSTR b = SysAllocString(QRK_W("again"));  // the allocator recovers, so does the library
  ASSERT_NE(b, nullptr);
  SysFreeString(b);
}

TEST_F(FailingAllocator, VariantCopyFailsCleanly) {
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(QRK_W("source text"));
  ASSERT_NE(src.bstrVal, nullptr);

  // The destination holds a string of its own: it is released even though
  // the copy fails, and the destination ends up owning nothing.
  VARIANT dest;
  VariantInit(&dest);
  dest.vt = VT_BSTR;
  dest.bstrVal = SysAllocString(QRK_W("old destination"));
  ASSERT_NE(dest.bstrVal, nullptr);

  FailAfter(0);
  EXPECT_EQ(VariantCopy(&dest, &src), E_OUTOFMEMORY);
  NeverFail();
  ExpectFailedCopyOwnsNothing(dest);
  EXPECT_EQ(Live(), baseline_ + 1);  // only the source string is left
  ASSERT_EQ(src.vt, VT_BSTR);
  EXPECT_EQ(qrktest::WString(src.bstrVal, SysStringLen(src.bstrVal)), QRK_W("source text"));
  EXPECT_EQ(VariantClear(&src), S_OK);
}

TEST_F(FailingAllocator, ScalarCopyNeedsNoAllocation) {
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_R8;
  src.dblVal = 2.5;
  VARIANT dest;
  VariantInit(&dest);
  FailAfter(0);
  EXPECT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_R8);
  EXPECT_EQ(dest.dblVal, 2.5);
}

// Failing at each step of building an array of string variants: whatever was
// built before the failure is released by clearing, nothing stays behind.
TEST_F(FailingAllocator, EveryFailurePointOfACopySequenceReleasesEverything) {
  constexpr int kCount = 4;
  VARIANT src[kCount];
  for (int i = 0; i < kCount; ++i) {
    VariantInit(&src[i]);
    src[i].vt = VT_BSTR;
    src[i].bstrVal = SysAllocString(QRK_W("value"));
    ASSERT_NE(src[i].bstrVal, nullptr);
  }
  for (int failAt = 0; failAt <= kCount; ++failAt) {
    SCOPED_TRACE(failAt);
    VARIANT dest[kCount];
    for (VARIANT& d : dest) VariantInit(&d);
    FailAfter(failAt);
    int copied = 0;
    HRESULT hr = S_OK;
    for (; copied < kCount; ++copied) {
      hr = VariantCopy(&dest[copied], &src[copied]);
      if (FAILED(hr)) break;
    }
    NeverFail();
    if (failAt < kCount) {
      EXPECT_EQ(hr, E_OUTOFMEMORY);
      EXPECT_EQ(copied, failAt);
      ExpectFailedCopyOwnsNothing(dest[copied]);
    } else {
      EXPECT_EQ(hr, S_OK);
    }
    for (VARIANT& d : dest) EXPECT_EQ(VariantClear(&d), S_OK);
    EXPECT_EQ(Live(), baseline_ + kCount);  // the sources only
  }
  for (VARIANT& s : src) EXPECT_EQ(VariantClear(&s), S_OK);
}

// Counted proof of the release rules that ASan would otherwise have to show.
TEST_F(FailingAllocator, ClearAndOverwriteReleaseTheOldString) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(QRK_W("first"));
  ASSERT_EQ(Live(), baseline_ + 1);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(Live(), baseline_);

  VARIANT a;
  VariantInit(&a);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(QRK_W("a"));
  VARIANT b;
  VariantInit(&b);
  b.vt = VT_BSTR;
  b.bstrVal = SysAllocString(QRK_W("b"));
  ASSERT_EQ(Live(), baseline_ + 2);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);  // b's old string goes, a copy comes
  EXPECT_EQ(Live(), baseline_ + 2);
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(VariantClear(&b), S_OK);
  EXPECT_EQ(VariantClear(&b), S_OK);  // clearing an empty variant frees nothing
  EXPECT_EQ(Live(), baseline_);
}

}  // namespace
