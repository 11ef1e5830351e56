// Many threads on the same items at once: readers (range, at-time, modified
// reads and validation) beside writers (append, replace, delete) and a thread
// that stops and starts the historian, through the exported entry points on
// a real store. Run under ThreadSanitizer by the test script; the checks here
// catch what a sanitizer cannot see:
// - every value written carries a quality equal to the value, so an entry a
//   read puts together from two records shows as quality != value; the
//   value also tells the second it was written for, so an entry whose time
//   comes from another record shows too;
// - every result code is one the call may give in that situation.
//
// Bounded in time and in count: QRK_STRESS_SECONDS (default 2) per run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../library/library_env.h"
#include "../library/trend_fixture.h"
#include "windows_skip.h"

namespace trendtest {
namespace {

constexpr DWORD kPeriod = 1;
constexpr uint32_t kRingSlots = 8;
// The value (and quality) of the n-th write meant for second t: the second
// (mod 1000) in the thousands, n below. Values stay below the qualities the
// library makes itself (0x00140000 and up), so a value equal to its quality
// is always a stored one.
uint32_t Encode(int64_t t, uint64_t n) {
  return static_cast<uint32_t>(t % 1000) * 1000 + static_cast<uint32_t>(n % 1000);
}
// Whether value v may be stored at second t: written for t, or, for an
// append, for the second before (the library stamps it after the writer
// read the clock).
bool FitsTime(uint32_t v, int64_t t) {
  const uint32_t second = v / 1000;
  return second == static_cast<uint32_t>(t % 1000) || second == static_cast<uint32_t>((t + 999) % 1000);
}

double StressSeconds() {
  const char* text = std::getenv("QRK_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 2;
}

// What the threads found; the first few findings are kept as text.
struct Findings {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> entries{0};  // stored entries checked
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> badCodes{0};
  std::mutex mutex;
  std::vector<std::string> first;

  void Note(std::atomic<uint64_t>* counter, const std::string& what) {
    ++*counter;
    std::lock_guard<std::mutex> lock(mutex);
    if (first.size() < 10) first.push_back(what);
  }
};

std::string Hex(HRESULT hr) {
  std::ostringstream text;
  text << "0x" << std::hex << static_cast<uint32_t>(hr);
  return text.str();
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    // The item starts full: eight records, each value equal to its quality.
    std::vector<Record> records;
    for (uint32_t i = 0; i < kRingSlots; ++i) {
      Record r{static_cast<int32_t>(1000 + i)};
      r.value = Encode(r.time, i);
      r.quality = Encode(r.time, i);
      records.push_back(r);
    }
    WriteTrendFile(LibraryEnvironment::instance->base(), kPeriod, item_, VT_R8, 8, kRingSlots, records);
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(findings_.mutex);
    for (const std::string& what : findings_.first) ADD_FAILURE() << what;
  }

  bool Running() const { return std::chrono::steady_clock::now() < deadline_ && !stop_.load(); }

  // A stored entry is whole when its quality equals its value and, where
  // the entry carries the record's own time (not a requested one), the
  // value was written for that time.
  void CheckEntry(const char* call, DWORD quality, const VARIANT& value, const FILETIME& time,
                  bool recordTime = true) {
    if (value.vt != VT_R8 || static_cast<double>(quality) != value.dblVal ||
        (recordTime && !FitsTime(quality, ToSeconds(time)))) {
      findings_.Note(&findings_.torn, std::string(call) + ": entry at " + std::to_string(ToSeconds(time)) +
                                          " has quality " + std::to_string(quality) + ", value " +
                                          (value.vt == VT_R8 ? std::to_string(value.dblVal)
                                                             : "of type " + std::to_string(value.vt)));
    }
    ++findings_.entries;
  }
  void CheckCode(const char* call, HRESULT hr, const std::set<HRESULT>& allowed) {
    ++findings_.calls;
    if (allowed.count(hr) == 0) findings_.Note(&findings_.badCodes, std::string(call) + " returned " + Hex(hr));
  }

  const std::string item_ = "Stress";
  const qrktest::WString id_ = Wide(item_);
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(StressSeconds()));
  std::atomic<bool> stop_{false};
  Findings findings_;
};

// While the historian is stopped there is no base path: the item is not
// found (period 0 searches; the period given cannot be looked for).
const HRESULT kStopped = QRKHDA_S_ITEM_NOT_FOUND;

FILETIME Now(int64_t ahead = 0) { return Seconds(static_cast<int64_t>(std::time(nullptr)) + ahead); }

TEST_F(Stress, ReadersWritersAndRestartsOnOneItem) {
  constexpr uint64_t kMaxCallsPerThread = 20000;
  std::vector<std::thread> threads;
  auto loop = [this](auto body) {
    return [this, body]() mutable {
      for (uint64_t i = 0; i < kMaxCallsPerThread && Running(); ++i) body(i);
    };
  };

  // Readers.
  threads.emplace_back(loop([this](uint64_t) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(Seconds(1), Now(100), 0, FALSE, id_.c_str(), 0, &list);
    CheckCode("QRKHDAReadRaw", hr, {S_OK, QRKHDA_S_NO_DATA, kStopped});
    if (list != nullptr) {
      for (DWORD i = 0; i < list->count; ++i) {
        CheckEntry("QRKHDAReadRaw", list->qualities[i], list->values[i], list->timeStamps[i]);
      }
    }
    QRKHDAFreeValueList(list);
  }));
  threads.emplace_back(loop([this](uint64_t i) {
    // Some times that hit the newest records, some between, one before all.
    const FILETIME times[4] = {Now(), Now(-1), Seconds(1003 + static_cast<int64_t>(i % 5)), Seconds(10)};
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRawAtTime(4, times, id_.c_str(), kPeriod, &list);
    CheckCode("QRKHDAReadRawAtTime", hr, {S_OK, QRKHDA_S_PERIOD_NOT_FOUND});
    if (list != nullptr) {
      for (DWORD k = 0; k < list->count; ++k) {
        if (list->qualities[k] == QRKHDA_QUALITY_NODATA) continue;
        CheckEntry("QRKHDAReadRawAtTime", list->qualities[k], list->values[k], list->timeStamps[k], false);
      }
    }
    QRKHDAFreeValueList(list);
  }));
  threads.emplace_back(loop([this](uint64_t) {
    ModifiedValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadModifiedRaw(Seconds(1), Now(100), 0, id_.c_str(), 0, &list);
    CheckCode("QRKHDAReadModifiedRaw", hr, {S_OK, QRKHDA_S_NO_DATA, kStopped});
    if (list != nullptr) {
      for (DWORD i = 0; i < list->count; ++i) {
        CheckEntry("QRKHDAReadModifiedRaw", list->qualities[i], list->values[i], list->timeStamps[i]);
      }
    }
    QRKHDAFreeModifiedValueList(list);
  }));
  threads.emplace_back(loop([this](uint64_t) {
    CheckCode("QRKHDAValidateItemID", QRKHDAValidateItemID(id_.c_str(), 0), {S_OK, kStopped});
  }));

  // Writers: each value equals its quality and tells its second.
  auto write = [this](uint32_t writer, auto call) {
    return [this, writer, call](uint64_t i) {
      // A replace names one of the times written lately; an append is
      // stamped with the current time.
      const int64_t second = static_cast<int64_t>(std::time(nullptr)) - (writer == 3 ? static_cast<int64_t>(i % 3) : 0);
      const uint32_t v = Encode(second, i * 3 + writer);
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_R8;
      value.dblVal = v;
      DWORD quality = v;
      FILETIME time = Seconds(second);
      const ValueList list{1, &time, &quality, &value};
      call(list);
    };
  };
  threads.emplace_back(loop(write(1, [this](const ValueList& list) {
    CheckCode("QRKHDAAppendRaw", QRKHDAAppendRaw(id_.c_str(), 0, &list), {S_OK, kStopped});
  })));
  threads.emplace_back(loop(write(2, [this](const ValueList& list) {
    CheckCode("QRKHDAAppendRaw", QRKHDAAppendRaw(id_.c_str(), kPeriod, &list),
              {S_OK, QRKHDA_S_PERIOD_NOT_FOUND});
  })));
  threads.emplace_back(loop(write(3, [this](const ValueList& list) {
    CheckCode("QRKHDAReplaceRaw", QRKHDAReplaceRaw(id_.c_str(), 0, &list),
              {S_OK, QRKHDA_S_NO_DATA, kStopped});
  })));
  threads.emplace_back(loop([this](uint64_t i) {
    const FILETIME at = Now(-static_cast<int64_t>(i % 4));
    CheckCode("QRKHDADeleteRaw", QRKHDADeleteRaw(at, at, id_.c_str(), 0), {S_OK, QRKHDA_S_NO_DATA, kStopped});
  }));

  // Stop and start again, a little at a time.
  uint64_t restarts = 0;
  const std::string& base = LibraryEnvironment::instance->base();
  for (; restarts < 2000 && Running(); ++restarts) {
    QRKHDAStopHistorian();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(QRKHDAStartHistorian(base.c_str()), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_ = true;
  for (std::thread& t : threads) t.join();

  EXPECT_GT(restarts, 0u);
  EXPECT_GT(findings_.entries.load(), 0u) << "no stored entry was read at all";
  EXPECT_EQ(findings_.torn.load(), 0u) << "entries whose quality and value come from different records";
  EXPECT_EQ(findings_.badCodes.load(), 0u);
  std::printf("%llu calls, %llu entries checked, %llu restarts\n",
              static_cast<unsigned long long>(findings_.calls.load()),
              static_cast<unsigned long long>(findings_.entries.load()),
              static_cast<unsigned long long>(restarts));
}

// The kept answers of item resolution, shared by every thread: an item
// whose file in the smallest period comes and goes (renamed away and back)
// while readers ask for it in that period, in a larger one and in any
// (period 0). A read of a period answers from that period's file or finds
// no item, never from another period's; once the file is back for good,
// a read of any period answers from it again.
TEST(ResolutionStress, KeptAnswersFollowAFileThatComesAndGoes) {
  QRK_SKIP_ON_WINDOWS("a file open by a reader cannot be renamed there");
  const std::string& base = LibraryEnvironment::instance->base();
  const std::string item = "STRESS.MOVES";
  const qrktest::WString id = Wide(item);
  for (const DWORD period : {DWORD{1}, DWORD{2}}) {
    std::vector<Record> records(4);
    for (int i = 0; i < 4; ++i) {
      records[i] = Record(1000 + i);
      records[i].value = period;
    }
    WriteTrendFile(base, period, item, VT_R8, 8, 16, records);
  }
  char path[MAX_PATH];
  ASSERT_EQ(QRVSGetTrFilePath(base.c_str(), 1, 1, item.c_str(), path), 0);
  const std::string aside = std::string(path) + ".aside";

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, moves{0};
  std::mutex mutex;
  std::vector<std::string> wrong;
  auto note = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (wrong.size() < 10) wrong.push_back(text);
  };
  // The value a read of `period` answers with, or 0 for no item.
  auto read = [&](DWORD period) -> double {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(Seconds(0), Seconds(2000000000), 10, FALSE, id.c_str(), period, &list);
    // No item, or (the file moved between the search and the open) no file.
    if (hr == QRKHDA_S_ITEM_NOT_FOUND || hr == QRKHDA_S_PERIOD_NOT_FOUND || hr == static_cast<HRESULT>(0x80070002)) {
      return 0;
    }
    if (hr != S_OK || list == nullptr || list->count != 4) {
      note("read of period " + std::to_string(period) + " answered " + std::to_string(hr));
      QRKHDAFreeValueList(list);
      return -1;
    }
    const double v = list->values[0].dblVal;
    QRKHDAFreeValueList(list);
    return v;
  };
  auto reader = [&](DWORD period) {
    while (!stop.load(std::memory_order_relaxed)) {
      const double v = read(period);
      ++reads;
      const bool fits = period == 2 ? v == 2 : (v == 1 || v == 0 || (period == 0 && v == 2));
      if (!fits && v != -1) note("read of period " + std::to_string(period) + " gave " + std::to_string(v));
    }
  };
  std::vector<std::thread> threads;
  for (const DWORD period : {DWORD{0}, DWORD{0}, DWORD{1}, DWORD{2}}) threads.emplace_back(reader, period);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(StressSeconds(), 1.0));
  bool moved = true;
  while (moved && std::chrono::steady_clock::now() < end) {
    moved = std::rename(path, aside.c_str()) == 0;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    moved = moved && std::rename(aside.c_str(), path) == 0;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ++moves;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(moved) << "a rename failed";
  EXPECT_EQ(read(0), 1);
  EXPECT_EQ(read(1), 1);
  EXPECT_EQ(read(2), 2);
  for (const std::string& text : wrong) ADD_FAILURE() << text;
  EXPECT_GT(reads.load(), 100u);
  EXPECT_GT(moves.load(), 10u);
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
