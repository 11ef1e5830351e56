// Every allocation of the item listing, the attribute read and the
// annotation read may fail: the call then reports E_OUTOFMEMORY, keeps
// nothing and leaves the caller's pointer as the call defines it. The task
// allocator fails on request (tests/support/failing_allocator.h); the
// storage library and the engine allocate through it too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "QRVSvrCmn.h"
#include "failing_allocator.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

using WString = std::basic_string<WCHAR>;
WString W(const std::string& s) { return WString(s.begin(), s.end()); }

using qrktest::alloc::FailAt;
using qrktest::alloc::LiveBlocks;

FILETIME Seconds(int64_t s) {
  const uint64_t v = (static_cast<uint64_t>(s) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// A store with three items in two periods (two hold annotations) and a
// configuration with a description; the historian runs on it throughout.
class Store : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<qrktest::TempDir>();
    setenv("QRV_LOG_DIR", (dir_->path() + "/log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (dir_->path() + "/registry.ini").c_str(), 1);
    const std::string base = dir_->path() + "/store";
    std::filesystem::create_directories(base);
    std::ofstream(base + "/Historian.conf") << "item 1 A.1 R8 10 description=\"the first\"\n"
                                            << "item 1 B.2 R8 10\n"
                                            << "item 60 A.1 R8 10\n"
                                            << "item 60 C.3 R8 10\n";
    ASSERT_EQ(QRKHDAStartHistorian(base.c_str()), 0);
    char path[MAX_PATH];
    ASSERT_EQ(QRVSGetTrFilePath(base.c_str(), 1, 2, "A.1", path), 0);
    CQRVSAnnotationAccess file;
    ASSERT_EQ(file.Open(path, kQRVSGenericWrite, kQRVSOpenAlways, 0), 0);
    for (int i = 1; i <= 2; ++i) {
      const FILETIME t = Seconds(10 * i);
      const WString text = W("note" + std::to_string(i)), user = W("op");
      ASSERT_EQ(file.AppendAnnnotation(&t, text.c_str(), &t, user.c_str()), 0);
    }
  }
  void TearDown() override {
    QRKHDAStopHistorian();
    dir_.reset();
  }

 private:
  std::unique_ptr<qrktest::TempDir> dir_;
};

// Calls `read` with the k-th allocation failing, for k = 1, 2, ... until it
// succeeds; each failing call keeps nothing and leaves the output at
// `failed` (given the sentinel); the successful one is released by `free`.
// Returns the number of allocations the call makes.
template <typename T, typename Read, typename Free>
long EveryAllocationMayFail(Read read, Free free, bool nullOnFailure = false) {
  T* const sentinel = reinterpret_cast<T*>(0x5A5A);
  long k = 1;
  for (;; ++k) {
    if (k >= 100) {
      ADD_FAILURE() << "the call never succeeded";
      return -1;
    }
    const size_t before = LiveBlocks();
    T* out = sentinel;
    FailAt(k);
    const HRESULT hr = read(&out);
    FailAt(0);
    if (hr == E_OUTOFMEMORY) {
      EXPECT_EQ(out, nullOnFailure ? nullptr : sentinel) << "allocation " << k;
      EXPECT_EQ(LiveBlocks(), before) << "allocation " << k << " leaked";
      continue;
    }
    EXPECT_EQ(hr, 0) << std::hex << hr;
    if (hr != 0 || out == sentinel || out == nullptr) {
      ADD_FAILURE() << "no record";
      return -1;
    }
    free(out);
    EXPECT_EQ(LiveBlocks(), before);
    return k - 1;
  }
}

TEST(ItemsAllocationFailure, ItemListing) {
  // The array, one block per name, the record.
  const long allocations = EveryAllocationMayFail<ItemIDList>(
      [](ItemIDList** out) { return QRKHDAReadItemIDs(0, nullptr, out); },
      [](ItemIDList* list) {
        EXPECT_EQ(list->count, 3u);
        QRKHDAFreeItemIDList(list);
      });
  EXPECT_EQ(allocations, 5);
}

TEST(ItemsAllocationFailure, AttributeRead) {
  // The record, the engine's value and code arrays, the string.
  const WString id = W("A.1");
  const long allocations = EveryAllocationMayFail<AttributeValues>(
      [&](AttributeValues** out) {
        return QRKHDAReadAttribute(Seconds(0), Seconds(0), id.c_str(), 1, QRKHDA_ATTR_DESCRIPTION, out);
      },
      [](AttributeValues* record) {
        EXPECT_EQ(record->values[0].vt, VT_BSTR);
        VariantClear(&record->values[0]);
        CoTaskMemFree(record->values);
        CoTaskMemFree(record);
      },
      /*nullOnFailure=*/true);
  EXPECT_EQ(allocations, 4);
}

TEST(ItemsAllocationFailure, AnnotationRead) {
  // Four arrays and the record, then a text and a user name per annotation.
  const WString id = W("A.1");
  const long allocations = EveryAllocationMayFail<AnnotationList>(
      [&](AnnotationList** out) { return QRKHDAReadAnnotation(Seconds(1), Seconds(100), id.c_str(), 1, out); },
      [](AnnotationList* list) {
        EXPECT_EQ(list->count, 2u);
        QRKHDAFreeAnnotationList(list);
      });
  EXPECT_EQ(allocations, 9);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Store());
  return RUN_ALL_TESTS();
}
