// The task allocator keeps a few large freed blocks for the next large
// request (so large result arrays do not fault in fresh pages at every
// call), within its bounds.
#include <gtest/gtest.h>

#include <qrkplatform/win32.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(TaskMem, ALargeBlockFreedIsHandedOutAgainForARequestItFits) {
  struct Case {
    const char* what;
    size_t freed;
    size_t asked;
    bool again;
  };
  const Case cases[] = {
      {"the same size", kMiB, kMiB, true},
      {"a little smaller", kMiB, kMiB - 4096, true},
      {"a little over half the block", kMiB, kMiB / 2 + 4096, true},
      {"far smaller: not wasted on it", 4 * kMiB, kMiB / 2, false},
      {"larger than the block", kMiB, 2 * kMiB, false},
      {"small blocks go back to the heap", 4096, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* block = CoTaskMemAlloc(c.freed);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAB, c.freed);
    CoTaskMemFree(block);
    void* again = CoTaskMemAlloc(c.asked);
    ASSERT_NE(again, nullptr);
    if (c.again) {
      EXPECT_EQ(again, block);
    } else if (c.freed >= (size_t{128} << 10)) {
      EXPECT_NE(again, block);
    }
    std::memset(again, 0, c.asked);  // the whole request is the caller's
    CoTaskMemFree(again);
    // Empty what is kept for the next case: large requests take it all.
    std::vector<void*> drain;
    for (int i = 0; i < 16; ++i) drain.push_back(CoTaskMemAlloc(c.freed));
    for (void* b : drain) free(b);
  }
}

TEST(TaskMem, ReallocOfAKeptBlockKeepsItsBytes) {
  void* block = CoTaskMemAlloc(kMiB);
  ASSERT_NE(block, nullptr);
  CoTaskMemFree(block);
  auto* again = static_cast<unsigned char*>(CoTaskMemAlloc(kMiB));
  ASSERT_NE(again, nullptr);
  for (size_t i = 0; i < kMiB; ++i) again[i] = static_cast<unsigned char>(i * 7);
  auto* grown = static_cast<unsigned char*>(CoTaskMemRealloc(again, 3 * kMiB));
  ASSERT_NE(grown, nullptr);
  for (size_t i = 0; i < kMiB; i += 4093) ASSERT_EQ(grown[i], static_cast<unsigned char>(i * 7)) << i;
  CoTaskMemFree(grown);
}

}  // namespace
