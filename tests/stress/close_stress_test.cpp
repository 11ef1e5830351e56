// Close calls from many threads at once, while a thread stops and starts the
// close historian and the close engine's timer thread closes hours through
// the callback table: processed, multi-aggregate and modified close reads,
// deletes at a time and explicit engine passes, through the exported entry
// points on a real store. Run under ThreadSanitizer by the test script; the
// checks here catch what a sanitizer cannot see:
// - every value a read returns is a whole hourly close: its time lies on
//   the hour and its average is one the item's raw values can give;
// - every result code is one the call may give in that situation.
//
// Bounded in time: QRK_STRESS_SECONDS (default 2) per run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../library/library_env.h"
#include "../library/trend_fixture.h"
#include "QRKHDAClose.h"

namespace trendtest {
namespace {

constexpr DWORD kPeriod = 1;
constexpr int64_t kHour = 3600;
// Raw values every ten minutes over the last ten hours, all equal: every
// hour closes with this average.
constexpr double kValue = 42.0;

double StressSeconds() {
  const char* text = std::getenv("QRK_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 2;
}

std::string Hex(HRESULT hr) {
  std::ostringstream text;
  text << "0x" << std::hex << static_cast<uint32_t>(hr);
  return text.str();
}

class CloseStress : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& base = LibraryEnvironment::instance->base();
    const int64_t now = std::time(nullptr);
    std::vector<Record> records;
    for (int64_t t = now - 10 * kHour; t < now; t += 600) {
      Record r{static_cast<int32_t>(t)};
      r.value = kValue;
      records.push_back(r);
    }
    WriteTrendFile(base, kPeriod, item_, VT_R8, 8, 128, records);
    std::ofstream(base + "/Close.conf") << "timer 1\nclose 1 " << item_ << " hour\n";
    ASSERT_EQ(QRKHDAStartCloseHistorian(base.c_str()), S_OK);
  }
  void TearDown() override {
    QRKHDAStopClose();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& what : first_) ADD_FAILURE() << what;
  }

  bool Running() const { return std::chrono::steady_clock::now() < deadline_ && !stop_.load(); }

  void Note(std::atomic<uint64_t>* counter, const std::string& what) {
    ++*counter;
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_.size() < 10) first_.push_back(what);
  }
  void CheckCode(const char* call, HRESULT hr, std::set<HRESULT> allowed) {
    ++calls_;
    allowed.insert(kStopped);
    if (allowed.count(hr) == 0) Note(&badCodes_, std::string(call) + " returned " + Hex(hr));
  }
  void CheckEntries(const char* call, const ValueList& list) {
    for (DWORD i = 0; i < list.count; ++i) {
      const int64_t t = ToSeconds(list.timeStamps[i]);
      if (t % kHour != 0 || list.values[i].vt != VT_R8 || list.values[i].dblVal != kValue) {
        Note(&torn_, std::string(call) + ": entry at " + std::to_string(t) + " of type " +
                         std::to_string(list.values[i].vt));
      }
      ++entries_;
    }
  }

  // While the historian is stopped there is no base path: no close file
  // path can be built.
  const HRESULT kStopped = kQRKCloseBadArgument;
  const std::string item_ = "CloseStress";
  const qrktest::WString id_ = Wide(item_);
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(StressSeconds()));
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> calls_{0}, entries_{0}, torn_{0}, badCodes_{0};
  std::mutex mutex_;
  std::vector<std::string> first_;
};

FILETIME Now() { return Seconds(static_cast<int64_t>(std::time(nullptr))); }

TEST_F(CloseStress, ReadsDeletesAndPassesWhileTheHistorianRestarts) {
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (Running()) {
      ValueList* list = nullptr;
      const HRESULT hr =
          QRKHDAReadProcessedClose(Seconds(1), Now(), id_.c_str(), 0, kQRKCloseKindHour, kQRKAggAverage, &list);
      CheckCode("QRKHDAReadProcessedClose", hr, {S_OK, QRKHDA_S_NO_DATA, QRKHDA_S_MORE_DATA});
      if (list != nullptr) {
        CheckEntries("QRKHDAReadProcessedClose", *list);
        QRKHDAFreeValueList(list);
      }
    }
  });
  threads.emplace_back([&] {
    const DWORD ids[] = {kQRKAggAverage, 99};
    while (Running()) {
      ValueList* results = nullptr;
      HRESULT* errors = nullptr;
      const HRESULT hr = QRKHDAReadProcessedClose2(Now(), Seconds(1), id_.c_str(), 0, kQRKCloseKindHour, 2, ids,
                                                   &results, &errors);
      CheckCode("QRKHDAReadProcessedClose2", hr, {S_FALSE, QRKHDA_S_NO_DATA});
      if (results != nullptr) {
        CheckEntries("QRKHDAReadProcessedClose2", results[0]);
        if (errors[1] == S_OK || results[1].count != 0) Note(&badCodes_, "an unheld aggregate was read");
        for (int k = 0; k < 2; ++k) {
          for (DWORD i = 0; i < results[k].count; ++i) VariantClear(&results[k].values[i]);
          CoTaskMemFree(results[k].timeStamps);
          CoTaskMemFree(results[k].qualities);
          CoTaskMemFree(results[k].values);
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
      }
    }
  });
  threads.emplace_back([&] {
    while (Running()) {
      ModifiedValueList* list = nullptr;
      const HRESULT hr =
          QRKHDAReadModifiedClose(Seconds(1), Now(), id_.c_str(), 0, kQRKCloseKindHour, kQRKAggAverage, &list);
      CheckCode("QRKHDAReadModifiedClose", hr, {S_OK, QRKHDA_S_NO_DATA});
      QRKHDAFreeModifiedValueList(list);
    }
  });
  threads.emplace_back([&] {
    for (uint64_t n = 0; Running(); ++n) {
      const int64_t hour = (static_cast<int64_t>(std::time(nullptr)) / kHour - 1 - static_cast<int64_t>(n % 8)) * kHour;
      CheckCode("QRKHDADeleteCloseAtTime", QRKHDADeleteCloseAtTime(Seconds(hour), id_.c_str(), 0, kQRKCloseKindHour),
                {S_OK, QRKHDA_S_NO_DATA});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  threads.emplace_back([&] {
    // The engine's own pass beside its timer's: its code depends on where a
    // restart stands, so only the sanitizer and the reads judge it.
    while (Running()) {
      DWORD closed = 0;
      QRKHDACloseRunPass(static_cast<int32_t>(std::time(nullptr)), &closed);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  uint64_t restarts = 0;
  const std::string& base = LibraryEnvironment::instance->base();
  for (; restarts < 2000 && Running(); ++restarts) {
    QRKHDAStopClose();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(QRKHDAStartCloseHistorian(base.c_str()), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_ = true;
  for (std::thread& t : threads) t.join();

  // Started and quiet: the hours a read returns are whole.
  DWORD closed = 0;
  QRKHDACloseRunPass(static_cast<int32_t>(std::time(nullptr)), &closed);
  ValueList* list = nullptr;
  const HRESULT hr =
      QRKHDAReadProcessedClose(Seconds(1), Now(), id_.c_str(), 0, kQRKCloseKindHour, kQRKAggAverage, &list);
  EXPECT_TRUE(hr == S_OK || hr == QRKHDA_S_NO_DATA) << Hex(hr);
  if (list != nullptr) {
    CheckEntries("final read", *list);
    QRKHDAFreeValueList(list);
  }

  EXPECT_GT(restarts, 0u);
  EXPECT_GT(entries_.load(), 0u) << "no close was read at all";
  EXPECT_EQ(torn_.load(), 0u);
  EXPECT_EQ(badCodes_.load(), 0u);
  std::printf("%llu calls, %llu entries checked, %llu restarts\n", static_cast<unsigned long long>(calls_.load()),
              static_cast<unsigned long long>(entries_.load()), static_cast<unsigned long long>(restarts));
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
