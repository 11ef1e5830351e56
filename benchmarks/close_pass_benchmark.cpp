// One close engine pass over 1,000 items, each closing one hour of 360 raw
// values (a 10 s update period) into its real close file, through a fake
// callback table that hands out a fixed value list and answers the newest
// stored close from memory. Beside it the floor: the aggregates of the same
// values computed alone (no table, no file).
//
// 2026-12-22, 15-core AMD EPYC VM, ext4, Release, other builds running: a
// pass takes 195 ms to 1 s wall (with the disk load of the other builds) and
// 90-170 ms CPU (0.1-0.2 ms of CPU an item); the floor 1.4 ms (the
// arithmetic is under 1 % of a pass). The rest is the close file's open,
// lock, write-back and sync per close (perf: msync and fsync in Close); the
// engine's own work per item is a stat, two table calls and eleven
// WriteAggregateID calls.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CloseAggregate.h"
#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

constexpr int kItems = 1000;
constexpr int kValuesPerHour = 360;
constexpr int32_t kT0 = 1709596800;  // 2024-03-05 00:00:00 UTC

FILETIME Ft(int64_t t) {
  const uint64_t v = static_cast<uint64_t>(t) * 10000000ull + QRK_FILETIME_OF_1970;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
int64_t Seconds(FILETIME ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>((v - QRK_FILETIME_OF_1970) / 10000000ull);
}

HRESULT QRK_CDECL ReadRaw(FILETIME start, FILETIME, DWORD numValues, BOOL, const WCHAR*, DWORD,
                          ValueList** result) {
  const DWORD n = numValues != 0 ? numValues : kValuesPerHour + 1;
  auto* list = static_cast<ValueList*>(CoTaskMemAlloc(sizeof(ValueList)));
  list->timeStamps = static_cast<FILETIME*>(CoTaskMemAlloc(sizeof(FILETIME) * n));
  list->qualities = static_cast<DWORD*>(CoTaskMemAlloc(sizeof(DWORD) * n));
  list->values = static_cast<VARIANT*>(CoTaskMemAlloc(sizeof(VARIANT) * n));
  // The values of the hours from kT0 on, every 10 s.
  const int64_t from = Seconds(start) < kT0 ? kT0 : Seconds(start);
  for (DWORD i = 0; i < n; ++i) {
    list->timeStamps[i] = Ft(from + 10 * static_cast<int64_t>(i));
    list->qualities[i] = 0xC0;
    VariantInit(&list->values[i]);
    list->values[i].vt = VT_R8;
    list->values[i].dblVal = static_cast<double>(i % 17);
  }
  list->count = n;
  *result = list;
  return 0;
}

// Asked only for a close file whose newest record lies ahead of the pass.
HRESULT QRK_CDECL ReadCloseAll(FILETIME, FILETIME, const WCHAR*, DWORD, DWORD, DWORD,
                               CQRKCloseDataRec**, DWORD*) {
  return static_cast<HRESULT>(0x27216005);
}

tagQRKCloseCallback g_table = {ReadRaw, nullptr, nullptr, nullptr, nullptr, ReadCloseAll,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void BM_ClosePass1000Items(benchmark::State& state) {
  qrktest::TempDir dir("close-bench");
  setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
  {
    std::ofstream conf(dir.path() + "/Close.conf");
    conf << "timer 86400\nrecords hour 200\n";
    for (int i = 0; i < kItems; ++i) conf << "close 10 Item" << i << " hour\n";
  }
  tagQRKCloseCallback* table = &g_table;
  if (QRKHDACloseStart(dir.path().c_str(), &table) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  // The first hour closed before the timing: each pass then finds the newest
  // close in the files and closes the hour after it.
  int32_t hour = kT0;
  DWORD first = 0;
  if (QRKHDACloseRunPass(hour + 3600, &first) != 0 || first != kItems) {
    state.SkipWithError("the first pass did not close one hour per item");
    return;
  }
  hour += 3600;
  for (auto _ : state) {
    DWORD closed = 0;
    const HRESULT hr = QRKHDACloseRunPass(hour + 3600, &closed);
    if (hr != 0 || closed != kItems) {
      state.SkipWithError("the pass did not close one hour per item");
      break;
    }
    hour += 3600;
  }
  QRKHDACloseStop();
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ClosePass1000Items)->Unit(benchmark::kMillisecond);

// The floor: the aggregates alone, 1,000 times 360 values.
void BM_Aggregates1000Items(benchmark::State& state) {
  std::vector<qrkclose::Sample> samples(kValuesPerHour);
  for (int i = 0; i < kValuesPerHour; ++i) {
    samples[i] = {kT0 + 10 * i, static_cast<double>(i % 17), 0xC0, true};
  }
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      benchmark::DoNotOptimize(
          qrkclose::ComputePeriodAggregates(kT0, kT0 + 3600, nullptr, samples));
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Aggregates1000Items)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
