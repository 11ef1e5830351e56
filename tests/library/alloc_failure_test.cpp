// Every allocation of a read may fail: the call then reports
// E_OUTOFMEMORY, keeps nothing and leaves the caller's pointer alone. The
// task allocator fails on request (tests/support/failing_allocator.h).
#include <gtest/gtest.h>

#include <string>

#include "failing_allocator.h"
#include "library_env.h"
#include "trend_fixture.h"
#include "wide.h"

namespace trendtest {
namespace {

using qrktest::alloc::FailAt;
using qrktest::alloc::LiveBlocks;

// Calls `read` with the k-th allocation failing, for k = 1, 2, ... until it
// succeeds without meeting the failure; every failing call must have kept
// nothing.
template <typename Read>
void EveryAllocationMayFail(Read read, long expectedAllocations) {
  long k = 1;
  for (;; ++k) {
    ASSERT_LT(k, 100) << "the read never succeeded";
    const size_t before = LiveBlocks();
    ValueList* const sentinel = reinterpret_cast<ValueList*>(0x5A5A);
    ValueList* list = sentinel;
    FailAt(k);
    const HRESULT hr = read(&list);
    FailAt(0);
    if (hr == E_OUTOFMEMORY) {
      EXPECT_EQ(list, sentinel) << "allocation " << k;
      EXPECT_EQ(LiveBlocks(), before) << "allocation " << k << " leaked";
      continue;
    }
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    ASSERT_NE(list, sentinel);
    QRKHDAFreeValueList(list);
    EXPECT_EQ(LiveBlocks(), before);
    break;
  }
  EXPECT_EQ(k - 1, expectedAllocations);
}

class AllocationFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<Record> records;
    for (int i = 0; i < 3; ++i) {
      Record r{10 * (i + 1)};
      r.bytes = "text" + std::to_string(i);
      records.push_back(r);
    }
    WriteTrendFile(LibraryEnvironment::instance->base(), 1, "STR", VT_BSTR, 16, 8, records);
  }
  qrktest::WString id_ = QRK_W("STR");
};

TEST_F(AllocationFailure, RawReadReleasesEverythingOnEachFailure) {
  // Three arrays, the record, and a string per value (two bounds, one value).
  EveryAllocationMayFail(
      [&](ValueList** list) {
        return QRKHDAReadRaw(Seconds(15), Seconds(25), 0, true, id_.c_str(), 0, list);
      },
      7);
}

TEST_F(AllocationFailure, ReadAtTimeReleasesEverythingOnEachFailure) {
  FILETIME times[3] = {Seconds(5), Seconds(25), Seconds(35)};
  EveryAllocationMayFail(
      [&](ValueList** list) { return QRKHDAReadRawAtTime(3, times, id_.c_str(), 0, list); }, 6);
}

TEST_F(AllocationFailure, ResampledReadReleasesEverythingOnEachFailure) {
  // The close historian's limit sizes the result.
  ASSERT_EQ(QRKHDAStartCloseHistorian(LibraryEnvironment::instance->base().c_str()), S_OK);
  // Its own three arrays and record, and the string of each of the three
  // grid times (the raw values are taken from the file, not copied): a
  // string that fails fails the read.
  EveryAllocationMayFail(
      [&](ValueList** list) {
        return QRKHDAReadProcessedTrend(Seconds(15), Seconds(25), 5, id_.c_str(), 0, list);
      },
      7);
  QRKHDAStopClose();
}

TEST_F(AllocationFailure, ModifiedReadReleasesEverythingOnEachFailure) {
  std::vector<Record> records;
  for (int i = 0; i < 3; ++i) {
    Record r{10 * (i + 1)};
    r.bytes = "gone" + std::to_string(i);
    r.status = kQRVSStatusDeleted;
    records.push_back(r);
  }
  WriteTrendFile(LibraryEnvironment::instance->base(), 1, "DELSTR", VT_BSTR, 16, 8, records);
  const qrktest::WString id = QRK_W("DELSTR");
  long k = 1;
  for (;; ++k) {
    ASSERT_LT(k, 100);
    const size_t before = LiveBlocks();
    ModifiedValueList* const sentinel = reinterpret_cast<ModifiedValueList*>(0x5A5A);
    ModifiedValueList* list = sentinel;
    FailAt(k);
    const HRESULT hr = QRKHDAReadModifiedRaw(Seconds(5), Seconds(50), 0, id.c_str(), 0, &list);
    FailAt(0);
    if (hr == E_OUTOFMEMORY) {
      EXPECT_EQ(list, sentinel);
      EXPECT_EQ(LiveBlocks(), before) << "allocation " << k << " leaked";
      continue;
    }
    ASSERT_EQ(hr, 0);
    ASSERT_EQ(list->count, 3u);
    QRKHDAFreeModifiedValueList(list);
    EXPECT_EQ(LiveBlocks(), before);
    break;
  }
  EXPECT_EQ(k - 1, 9);  // five arrays, the record, three strings
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
