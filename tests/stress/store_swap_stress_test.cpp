// A period directory swapped for a link to a directory outside the store,
// and back, as fast as a thread can, while other threads read and append
// through the exported entry points: no value or text of the outside files
// is ever returned, and nothing outside is written. The outside directories
// hold well-formed files of the same item, so a single open that followed
// the link would show.
//
// Bounded in time: one second of racing (QRK_STRESS_SECONDS, when smaller).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../library/library_env.h"
#include "../library/trend_fixture.h"
#include "QRKHDADataAccess.h"
#include "tree_snapshot.h"
#include "windows_skip.h"

namespace trendtest {
namespace {

#if !defined(_WIN32)
namespace fs = std::filesystem;

constexpr const char* kItem = "SWAP";
constexpr double kInside = 1, kAppended = 7, kOutside = 4242;

double RaceSeconds() {
  const char* text = std::getenv("QRK_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 && seconds < 1 ? seconds : 1;
}

std::string Narrow(const WCHAR* text) {
  std::string out;
  for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// Swaps `dir` with a link of the same directory to `outside` and back
// until stopped: one atomic exchange each way where the file system has it,
// else the rename and the link one after the other.
void Swapper(const fs::path& dir, const fs::path& outside, const std::atomic<bool>& stop,
             std::atomic<uint64_t>* swaps) {
  const fs::path link = dir.parent_path() / (dir.filename().string() + ".link");
  const fs::path aside = dir.parent_path() / (dir.filename().string() + ".real");
  fs::create_directory_symlink(outside, link);
  bool exchange = true;
  while (!stop.load(std::memory_order_relaxed)) {
    if (exchange && renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
      renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    } else {
      exchange = false;
      rename(dir.c_str(), aside.c_str());
      rename(link.c_str(), dir.c_str());
      rename(dir.c_str(), link.c_str());
      rename(aside.c_str(), dir.c_str());
    }
    swaps->fetch_add(1, std::memory_order_relaxed);
  }
  fs::remove(link);
}

struct Findings {
  std::atomic<uint64_t> reads{0}, appends{0}, refused{0}, values{0};
  std::mutex mutex;
  std::vector<std::string> wrong;  // the first few findings
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (wrong.size() < 10) wrong.push_back(what);
  }
};

bool Refusal(HRESULT hr) {
  return hr == QRKHDA_S_PERIOD_NOT_FOUND || hr == QRKHDA_S_ITEM_NOT_FOUND || hr == QRKHDA_S_NO_DATA ||
         hr == static_cast<HRESULT>(0x80070003) || hr == static_cast<HRESULT>(0x80070002);
}

std::string Hex(HRESULT hr) {
  std::ostringstream text;
  text << "0x" << std::hex << static_cast<uint32_t>(hr);
  return text.str();
}

TEST(StoreSwap, APeriodDirectorySwappedForALinkLeadsNowhere) {
  const std::string& base = LibraryEnvironment::instance->base();
  qrktest::TempDir outsideRoot;
  const std::string outside = outsideRoot.join("store");
  const qrktest::WString id = Wide(kItem);

  // Inside: the item's values and an annotation. Outside: the same item in
  // a store of its own, every value and text the marker.
  std::vector<Record> inside(4), marked(4);
  for (int i = 0; i < 4; ++i) {
    inside[i] = Record(1000 + i);
    inside[i].value = kInside;
    marked[i] = Record(1000 + i);
    marked[i].value = kOutside;
  }
  WriteTrendFile(base, 1, kItem, VT_R8, 8, 64, inside);
  WriteTrendFile(outside, 1, kItem, VT_R8, 8, 64, marked);
  {
    char path[MAX_PATH];
    ASSERT_EQ(QRVSGetTrFilePath(outside.c_str(), 1, 2, kItem, path), 0);
    fs::create_directories(fs::path(path).parent_path());
    CQRVSAnnotationAccess file;
    ASSERT_EQ(file.Open(path, kQRVSGenericWrite, kQRVSOpenAlways, 0), 0);
    const FILETIME t = Seconds(1000);
    const qrktest::WString text = Wide("OUTSIDE"), user = Wide("x");
    ASSERT_EQ(file.AppendAnnnotation(&t, text.c_str(), &t, user.c_str()), 0);
  }
  {
    qrktest::WString text = Wide("inside"), user = Wide("x");
    WCHAR* texts[1] = {text.data()};
    WCHAR* users[1] = {user.data()};
    FILETIME times[1] = {Seconds(1000)};
    const AnnotationList list{1, nullptr, texts, times, users};
    ASSERT_EQ(QRKHDAAppendAnnotation(id.c_str(), 1, &list), 0);
  }
  const auto outsideBefore = qrktest::SnapshotOf(outside);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  Findings f;
  std::vector<std::thread> threads;
  for (const char* area : {"Trend", "Annotation"}) {
    threads.emplace_back(Swapper, fs::path(base) / area / "Period0001", fs::path(outside) / area / "Period0001",
                         std::cref(stop), &swaps);
  }
  auto reader = [&](DWORD period) {
    while (!stop.load(std::memory_order_relaxed)) {
      ValueList* list = nullptr;
      const HRESULT hr = QRKHDAReadRaw(Seconds(0), Seconds(2000000000), 100, FALSE, id.c_str(), period, &list);
      f.reads.fetch_add(1, std::memory_order_relaxed);
      if (list != nullptr) {
        for (DWORD i = 0; i < list->count; ++i) {
          const double v = list->values[i].dblVal;
          f.values.fetch_add(1, std::memory_order_relaxed);
          if (v != kInside && v != kAppended) f.Note("read value " + std::to_string(v));
        }
        QRKHDAFreeValueList(list);
      } else if (Refusal(hr)) {
        f.refused.fetch_add(1, std::memory_order_relaxed);
      } else if (hr != S_OK) {
        f.Note("read code " + Hex(hr));
      }
      AnnotationList* notes = nullptr;
      const HRESULT ar = QRKHDAReadAnnotation(Seconds(0), Seconds(2000000000), id.c_str(), period, &notes);
      if (notes != nullptr) {
        for (DWORD i = 0; i < notes->count; ++i) {
          if (Narrow(notes->annotations[i]) != "inside") f.Note("annotation " + Narrow(notes->annotations[i]));
        }
        QRKHDAFreeAnnotationList(notes);
      } else if (!Refusal(ar) && ar != S_OK) {
        f.Note("annotation read code " + Hex(ar));
      }
    }
  };
  auto appender = [&]() {
    while (!stop.load(std::memory_order_relaxed)) {
      FILETIME stamp = Seconds(0);
      DWORD quality = 0xC0;
      VARIANT value;
      value.vt = VT_R8;
      value.dblVal = kAppended;
      const ValueList values{1, &stamp, &quality, &value};
      const HRESULT hr = QRKHDAAppendRaw(id.c_str(), 1, &values);
      if (hr != S_OK && !Refusal(hr)) f.Note("append code " + Hex(hr));
      qrktest::WString text = Wide("inside"), user = Wide("x");
      WCHAR* texts[1] = {text.data()};
      WCHAR* users[1] = {user.data()};
      FILETIME times[1] = {Seconds(1001)};
      const AnnotationList list{1, nullptr, texts, times, users};
      const HRESULT ar = QRKHDAAppendAnnotation(id.c_str(), 1, &list);
      if (ar != S_OK && !Refusal(ar)) f.Note("annotation append code " + Hex(ar));
      f.appends.fetch_add(1, std::memory_order_relaxed);
    }
  };
  threads.emplace_back(reader, DWORD{1});
  threads.emplace_back(reader, DWORD{0});
  threads.emplace_back(appender);

  std::this_thread::sleep_for(std::chrono::duration<double>(RaceSeconds()));
  stop = true;
  for (std::thread& t : threads) t.join();

  std::printf("swaps %llu, reads %llu (%llu refused, %llu values), appends %llu\n",
              static_cast<unsigned long long>(swaps.load()), static_cast<unsigned long long>(f.reads.load()),
              static_cast<unsigned long long>(f.refused.load()), static_cast<unsigned long long>(f.values.load()),
              static_cast<unsigned long long>(f.appends.load()));
  EXPECT_TRUE(f.wrong.empty()) << f.wrong.front();
  EXPECT_EQ(qrktest::ChangedEntries(outsideBefore, qrktest::SnapshotOf(outside)), "")
      << "something was written outside the store";
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_GT(f.reads.load(), 0u);
  // The store's own directories are back in place and hold the store's own
  // values: the first ones and the appends that got through (stamped in the
  // same few seconds, they supersede one another).
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(fs::path(base) / "Trend" / "Period0001")));
  ValueList* list = nullptr;
  ASSERT_EQ(QRKHDAReadRaw(Seconds(0), Seconds(2000000000), 100, FALSE, id.c_str(), 1, &list), S_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_GE(list->count, 1u);
  for (DWORD i = 0; i < list->count; ++i) {
    const double v = list->values[i].dblVal;
    EXPECT_TRUE(v == kInside || v == kAppended) << v;
  }
  QRKHDAFreeValueList(list);
}
#else
TEST(StoreSwap, APeriodDirectorySwappedForALinkLeadsNowhere) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there, and no rename swaps two names");
}
#endif

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
