// Resampled reads over the newest raw VT_R8 values of a 40,000-record file:
// 2,880 one-second intervals over 2,880 raw values, and 2,880 ten-second
// intervals over 28,800 raw values; beside the raw read with bounds of the
// first range alone, and the floor of the second: the caller's result of
// 2,880 entries allocated, filled from the records at hand (a plain array
// in the trend record layout) and freed.
//
// The resampling walks the raw read's entries (times and slots only) and
// takes from the file the value of each entry a grid time holds, so its cost
// beyond the floor is the raw read's walk of the range.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

constexpr uint32_t kRecords = 40000;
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
    // Room for the longer range and its two bounding values in the raw read.
    FILE* settings = std::fopen(registry.c_str(), "w");
    if (settings == nullptr) std::abort();
    std::fprintf(settings, "[OPCHDA\\%s\\NumRec]\nTrend=28802\n", dir.path().c_str());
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

// 2,880 ten-second intervals over the newest 28,800 seconds.
const int64_t kLongFrom = kFirstTime + kRecords - 10 * kIntervals;
const int64_t kLongTo = kLongFrom + 10 * (kIntervals - 1);

void BM_Resample10sOver28800(benchmark::State& state) {
  TheStore();
  for (auto _ : state) {
    ValueList* list = nullptr;
    if (QRKHDAReadProcessedTrend(At(kLongFrom), At(kLongTo), 10, reinterpret_cast<const WCHAR*>(kItem), 0, &list) !=
            0 ||
        list->count != kIntervals) {
      state.SkipWithError("resampled read failed");
      break;
    }
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kIntervals);
}
BENCHMARK(BM_Resample10sOver28800)->Unit(benchmark::kMicrosecond);

// The floor of the resampled read: its result made from records at hand,
// one record every ten, and freed.
void BM_ResampleFloor(benchmark::State& state) {
  std::vector<uint8_t> records(static_cast<size_t>(10) * kIntervals * 20);
  for (uint32_t i = 0; i < 10 * kIntervals; ++i) {
    uint8_t* rec = &records[static_cast<size_t>(i) * 20];
    const int32_t t = kFirstTime + static_cast<int32_t>(i);
    const uint32_t quality = 0xC0;
    const double value = i * 0.5;
    std::memcpy(rec + 4, &quality, 4);
    std::memcpy(rec + 8, &t, 4);
    std::memcpy(rec + 12, &value, 8);
  }
  for (auto _ : state) {
    auto* list = static_cast<ValueList*>(CoTaskMemAlloc(sizeof(ValueList)));
    list->count = kIntervals;
    list->timeStamps = static_cast<FILETIME*>(CoTaskMemAlloc(kIntervals * sizeof(FILETIME)));
    list->qualities = static_cast<DWORD*>(CoTaskMemAlloc(kIntervals * sizeof(DWORD)));
    list->values = static_cast<VARIANT*>(CoTaskMemAlloc(kIntervals * sizeof(VARIANT)));
    for (DWORD k = 0; k < kIntervals; ++k) {
      const uint8_t* rec = &records[static_cast<size_t>(k) * 10 * 20];
      int32_t t;
      std::memcpy(&t, rec + 8, 4);
      list->timeStamps[k] = At(t);
      std::memcpy(&list->qualities[k], rec + 4, 4);
      VariantInit(&list->values[k]);
      list->values[k].vt = VT_R8;
      std::memcpy(&list->values[k].dblVal, rec + 12, 8);
    }
    benchmark::DoNotOptimize(list->values[kIntervals - 1].dblVal);
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kIntervals);
}
BENCHMARK(BM_ResampleFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
