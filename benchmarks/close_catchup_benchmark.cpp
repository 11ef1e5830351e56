// Catching up on old history: a year of hourly values of 2010 for three
// items, put in by the trend historian, closed by hour, day and month in
// one pass of the close engine at the current time (sixteen years and more
// after the values), through the library's own callback table: raw reads
// of the trend files, records written into the close files. Each round
// starts from close files without a record (made while the timing is
// paused).
//
// What a pass does is bounded by the values and records: 26,280 raw values
// read three times (once a kind) in pages of the raw limit (2,880), 27,411
// records written, the close files opened and written back once a page.
// The floor beside it: the aggregates of the same periods computed alone.
//
// 2027-01-01, 15-core AMD EPYC VM, ext4, Release, other builds running: see
// the README's performance table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CloseAggregate.h"
#include "QRKHDAClose.h"
#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "temp_dir.h"

namespace {

constexpr int32_t k2010 = 1262304000;  // 2010-01-01 00:00:00 UTC
constexpr int kHours = 8760;
const char* const kItems[] = {"Seattle.Temperature", "Seattle.Humidity", "Seattle.Pressure"};

std::basic_string<WCHAR> WideOf(const char* s) { return std::basic_string<WCHAR>(s, s + std::strlen(s)); }

void BM_CatchUpAYearOf2010(benchmark::State& state) {
  qrktest::TempDir dir("close-catchup");
  setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
  setenv("QRV_REGISTRY_FILE", (dir.path() + "/registry.ini").c_str(), 1);
  {
    std::ofstream conf(dir.path() + "/Historian.conf");
    std::ofstream close(dir.path() + "/Close.conf");
    close << "timer 86400\n";
    for (const char* item : kItems) {
      conf << "item 3600 " << item << " R8 9000\n";
      close << "close 3600 " << item << " hour,day,month\n";
    }
  }
  if (QRKHDAStartHistorian(dir.path().c_str()) != 0) {
    state.SkipWithError("the trend historian did not start");
    return;
  }
  for (const char* item : kItems) {
    const std::basic_string<WCHAR> id = WideOf(item);
    for (int h = 0; h < kHours; ++h) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_R8;
      v.dblVal = 10.0 + (h % 24) * 0.5 + (h % 97) * 0.01;
      if (QRKHDAPutValue(3600, id.c_str(), k2010 + 3600 * h, 0xC0, &v) != 0) {
        state.SkipWithError("a value was refused");
        QRKHDAStopHistorian();
        return;
      }
    }
  }
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir.path() + "/Close");
    if (QRKHDAStartCloseHistorian(dir.path().c_str()) != 0) {
      state.SkipWithError("the close historian did not start");
      break;
    }
    state.ResumeTiming();
    DWORD closed = 0;
    const HRESULT hr = QRKHDACloseRunPass(now, &closed);
    state.PauseTiming();
    QRKHDAStopClose();
    state.ResumeTiming();
    if (hr != 0 || closed != 3u * (kHours + 365 + 12)) {
      state.SkipWithError("the pass did not close every period of 2010");
      break;
    }
  }
  QRKHDAStopHistorian();
  state.counters["records"] = 3.0 * (kHours + 365 + 12);
}
BENCHMARK(BM_CatchUpAYearOf2010)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the aggregates of the same periods, from values in memory.
void BM_AggregatesOfAYear(benchmark::State& state) {
  std::vector<qrkclose::Sample> samples(kHours);
  for (int h = 0; h < kHours; ++h) samples[h] = {k2010 + 3600 * h, 10.0 + (h % 24) * 0.5, 0xC0, true};
  for (auto _ : state) {
    for (int item = 0; item < 3; ++item) {
      for (const qrkclose::CloseKind kind :
           {qrkclose::CloseKind::kHour, qrkclose::CloseKind::kDay, qrkclose::CloseKind::kMonth}) {
        size_t i = 0;
        while (i < samples.size()) {
          const int64_t start = qrkclose::PeriodStart(kind, samples[i].time);
          const int64_t end = qrkclose::NextPeriodStart(kind, start);
          size_t j = i;
          while (j < samples.size() && samples[j].time < end) ++j;
          benchmark::DoNotOptimize(qrkclose::ComputePeriodAggregates(
              start, end, i > 0 ? &samples[i - 1] : nullptr,
              std::span<const qrkclose::Sample>(samples.data() + i, j - i)));
          i = j;
        }
      }
    }
  }
}
BENCHMARK(BM_AggregatesOfAYear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
