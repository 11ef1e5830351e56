// A resampled read of 2,880 one-second intervals over 2,880 raw VT_R8 values
// (the newest of a 10,000-record file), beside the raw read with bounds of
// the same range alone, which the resampling makes once: the difference is
// what laying the grid and holding the values costs.
//
// 2026-12-22, 15-core AMD EPYC VM, Release, one core (taskset): resampled
// 170 us, the raw read alone 106-111 us. Of the 60 us added, the grid and
// the hold pass take about 15 us; the rest is the second pair of result
// arrays, zeroed on allocation, and the allocator giving the top of the heap
// back after each call (two results of 80 KB are live at once).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

constexpr uint32_t kRecords = 10000;
constexpr int32_t kFirstTime = 1700000000;
constexpr DWORD kIntervals = 2880;
const char16_t kItem[] = u"BENCH.RESAMPLE";

FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// One store for the whole run, both historians started on it.
struct Store {
  qrktest::TempDir dir;
  Store() {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    const std::string registry = dir.path() + "/registry.ini";
    setenv("QRV_REGISTRY_FILE", registry.c_str(), 1);
    // Room for the range and its two bounding values in the raw read, and
    // no more: both results are sized by this limit.
    FILE* settings = std::fopen(registry.c_str(), "w");
    if (settings == nullptr) std::abort();
    std::fprintf(settings, "[OPCHDA\\%s\\NumRec]\nTrend=2882\n", dir.path().c_str());
    std::fclose(settings);
    char p[MAX_PATH];
    QRVSGetTrFilePath(dir.path().c_str(), 1, 1, "BENCH.RESAMPLE", p);
    if (QRVSCreateTrendFile(p, VT_R8, 8, kRecords) != 0) std::abort();
    CQRVSTrendFileAccess file;
    if (file.Open(p, 0, 0xC0000000u, 3, 0) != 0) std::abort();
    for (uint32_t i = 0; i < kRecords; ++i) {
      tagQRVSTrFileDataRecVal rec{};
      rec.status = kQRVSStatusValid;
      rec.quality = 0xC0;
      rec.recordTime = kFirstTime + static_cast<int32_t>(i);
      rec.dataType = VT_R8;
      rec.valueSize = 8;
      const double value = i * 0.5;
      static_assert(sizeof(value) <= sizeof(rec.value));
      std::memcpy(rec.value, &value, sizeof(value));
      if (file.AppendRecord(&rec) != 0) std::abort();
    }
    if (file.Close() != 0) std::abort();
    if (QRKHDAStartHistorian(dir.path().c_str()) != 0) std::abort();
    if (QRKHDAStartCloseHistorian(dir.path().c_str()) != 0) std::abort();
  }
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

// The newest 2,880 seconds of the file.
const int64_t kFrom = kFirstTime + kRecords - kIntervals;
const int64_t kTo = kFrom + kIntervals - 1;

void BM_ResampleNewest2880(benchmark::State& state) {
  TheStore();
  for (auto _ : state) {
    ValueList* list = nullptr;
    if (QRKHDAReadProcessedTrend(At(kFrom), At(kTo), 1, reinterpret_cast<const WCHAR*>(kItem), 0, &list) != 0 ||
        list->count != kIntervals) {
      state.SkipWithError("resampled read failed");
      break;
    }
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kIntervals);
}
BENCHMARK(BM_ResampleNewest2880)->Unit(benchmark::kMicrosecond);

void BM_RawReadWithBoundsSameRange(benchmark::State& state) {
  TheStore();
  for (auto _ : state) {
    ValueList* list = nullptr;
    if (QRKHDAReadRaw(At(kFrom), At(kTo), 0, TRUE, reinterpret_cast<const WCHAR*>(kItem), 0, &list) != 0) {
      state.SkipWithError("raw read failed");
      break;
    }
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kIntervals);
}
BENCHMARK(BM_RawReadWithBoundsSameRange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
