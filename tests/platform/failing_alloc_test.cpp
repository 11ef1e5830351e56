// The platform library with a task allocator of this program's own in front
// of it: this executable defines CoTaskMemAlloc and CoTaskMemFree, and the
// library's BSTR and VARIANT code reaches them through the dynamic symbols.
// The fake counts live blocks and can be told to fail after n successes.
#include <gtest/gtest.h>
#include <qrkplatform/win32.h>

#include <stdlib.h>

#include <atomic>
#include <string>

#include "wide.h"

namespace {

std::atomic<long> g_live{0};            // blocks handed out and not yet freed
std::atomic<long> g_allocations{0};     // successful allocations, ever
std::atomic<int> g_successesLeft{-1};   // -1: never fail

}  // namespace

extern "C" void* CoTaskMemAlloc(SIZE_T size) {
  int left = g_successesLeft.load();
  while (left >= 0) {
    if (left == 0) return nullptr;
    if (g_successesLeft.compare_exchange_weak(left, left - 1)) break;
  }
  void* block = malloc(size == 0 ? 1 : size);
  if (block != nullptr) {
    ++g_live;
    ++g_allocations;
  }
  return block;
}

extern "C" void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  --g_live;
  free(block);
}

namespace {

class FailingAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    g_successesLeft = -1;
    baseline_ = g_live.load();
  }
  void TearDown() override {
    g_successesLeft = -1;
    EXPECT_EQ(g_live.load(), baseline_) << "task-allocator blocks leaked";
  }
  static void FailAfter(int successes) { g_successesLeft = successes; }
  static void NeverFail() { g_successesLeft = -1; }

  long baseline_ = 0;
};

// The library really calls this program's allocator.
TEST_F(FailingAllocator, BstrBlocksComeFromTheReplacementAllocator) {
  const long before = g_allocations.load();
  BSTR b = SysAllocString(QRK_W("abc"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(g_allocations.load(), before + 1);
  EXPECT_EQ(g_live.load(), baseline_ + 1);
  SysFreeString(b);
  EXPECT_EQ(g_live.load(), baseline_);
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
  // the copy fails, and the destination ends up empty.
  VARIANT dest;
  VariantInit(&dest);
  dest.vt = VT_BSTR;
  dest.bstrVal = SysAllocString(QRK_W("old destination"));
  ASSERT_NE(dest.bstrVal, nullptr);

  FailAfter(0);
  EXPECT_EQ(VariantCopy(&dest, &src), E_OUTOFMEMORY);
  NeverFail();
  EXPECT_EQ(dest.vt, VT_EMPTY);
  EXPECT_EQ(g_live.load(), baseline_ + 1);  // only the source string is left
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
      EXPECT_EQ(dest[copied].vt, VT_EMPTY);
    } else {
      EXPECT_EQ(hr, S_OK);
    }
    for (VARIANT& d : dest) EXPECT_EQ(VariantClear(&d), S_OK);
    EXPECT_EQ(g_live.load(), baseline_ + kCount);  // the sources only
  }
  for (VARIANT& s : src) EXPECT_EQ(VariantClear(&s), S_OK);
}

// Counted proof of the release rules that ASan would otherwise have to show.
TEST_F(FailingAllocator, ClearAndOverwriteReleaseTheOldString) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(QRK_W("first"));
  ASSERT_EQ(g_live.load(), baseline_ + 1);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(g_live.load(), baseline_);

  VARIANT a;
  VariantInit(&a);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(QRK_W("a"));
  VARIANT b;
  VariantInit(&b);
  b.vt = VT_BSTR;
  b.bstrVal = SysAllocString(QRK_W("b"));
  ASSERT_EQ(g_live.load(), baseline_ + 2);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);  // b's old string goes, a copy comes
  EXPECT_EQ(g_live.load(), baseline_ + 2);
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(VariantClear(&b), S_OK);
  EXPECT_EQ(VariantClear(&b), S_OK);  // clearing an empty variant frees nothing
  EXPECT_EQ(g_live.load(), baseline_);
}

}  // namespace
