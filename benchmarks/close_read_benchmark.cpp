// Processed close reads over a year of hourly closes (8,760 records in a
// close file of 8,784 slots), one aggregate and three at once, beside a plain
// copy of the same bytes of the file (the memory floor).
//
// 2026-12-22, 15-core AMD EPYC VM, Release, other builds running (load 33):
// a forward year read 0.66 ms (13.6 M closes/s), about 27 times the floor of
// 0.024 ms (the 878 KB file copied); backward 0.46 ms (19 times), as its
// start is the newest record while a forward read first walks back over the
// year to locate its start; three aggregates at once 0.69 ms, barely more
// than one (the file is walked once).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

constexpr uint32_t kHours = 8760;
constexpr int32_t kFirstHour = 1704067200;  // 2024-01-01 00:00:00 UTC
const char16_t kItem[] = u"BENCH.CLOSE";

FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// One store for the whole run: the close historian started on it, the
// item's hourly close file holding average, minimum and maximum of a year.
struct Store {
  qrktest::TempDir dir;
  std::string path;
  Store() {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    const std::string registry = dir.path() + "/registry.ini";
    setenv("QRV_REGISTRY_FILE", registry.c_str(), 1);
    FILE* settings = std::fopen(registry.c_str(), "w");
    if (settings == nullptr) std::abort();
    std::fprintf(settings, "[OPCHDA\\%s\\NumRec]\nTrend=10000\n", dir.path().c_str());
    std::fclose(settings);
    char p[MAX_PATH];
    if (QRKHDAGetCloseFilePath(dir.path().c_str(), kQRKCloseFileTypeHour, "BENCH.CLOSE", p) != 0) std::abort();
    path = p;
    if (QRKHDACreateCloseFile(p, kQRKCloseFileTypeHour, kQRKCloseRecordsHour) != 0) std::abort();
    CQRKHDACloseDataFile file;
    if (file.Open(p, kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, kQRKCloseFileTypeHour) != 0) std::abort();
    for (uint32_t h = 0; h < kHours; ++h) {
      const int32_t t = kFirstHour + static_cast<int32_t>(h) * 3600;
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_R8;
      for (const DWORD id : {kQRKAggAverage, kQRKAggMinimum, kQRKAggMaximum}) {
        v.dblVal = h * 0.5 + id;
        if (file.WriteAggregateID(t, 0xC0, id, &v) != 0) std::abort();
      }
    }
    if (file.Close() != 0) std::abort();
    if (QRKHDAStartCloseHistorian(dir.path().c_str()) != 0) std::abort();
  }
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

const FILETIME kFrom = At(kFirstHour);
const FILETIME kTo = At(kFirstHour + static_cast<int64_t>(kHours - 1) * 3600);

void BM_ReadProcessedCloseYear(benchmark::State& state) {
  TheStore();
  for (auto _ : state) {
    ValueList* list = nullptr;
    if (QRKHDAReadProcessedClose(kFrom, kTo, kItem, 0, kQRKCloseKindHour, kQRKAggAverage, &list) != 0 ||
        list->count != kHours) {
      state.SkipWithError("read failed");
      break;
    }
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kHours);
}
BENCHMARK(BM_ReadProcessedCloseYear)->Unit(benchmark::kMillisecond);

void BM_ReadProcessedCloseYearBackward(benchmark::State& state) {
  TheStore();
  for (auto _ : state) {
    ValueList* list = nullptr;
    if (QRKHDAReadProcessedClose(kTo, kFrom, kItem, 0, kQRKCloseKindHour, kQRKAggAverage, &list) != 0 ||
        list->count != kHours) {
      state.SkipWithError("read failed");
      break;
    }
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * kHours);
}
BENCHMARK(BM_ReadProcessedCloseYearBackward)->Unit(benchmark::kMillisecond);

// Three aggregates from one walk of the file.
void BM_ReadProcessedClose2YearThreeAggregates(benchmark::State& state) {
  TheStore();
  const DWORD ids[] = {kQRKAggAverage, kQRKAggMinimum, kQRKAggMaximum};
  for (auto _ : state) {
    ValueList* results = nullptr;
    HRESULT* errors = nullptr;
    if (QRKHDAReadProcessedClose2(kFrom, kTo, kItem, 0, kQRKCloseKindHour, 3, ids, &results, &errors) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    for (int k = 0; k < 3; ++k) {
      for (DWORD i = 0; i < results[k].count; ++i) VariantClear(&results[k].values[i]);
      CoTaskMemFree(results[k].timeStamps);
      CoTaskMemFree(results[k].qualities);
      CoTaskMemFree(results[k].values);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
  }
  state.SetItemsProcessed(state.iterations() * kHours * 3);
}
BENCHMARK(BM_ReadProcessedClose2YearThreeAggregates)->Unit(benchmark::kMillisecond);

// The floor: copying the file's bytes once (what any read of every record
// must at least touch).
void BM_CopyFloor(benchmark::State& state) {
  std::ifstream in(TheStore().path, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<char> copy(image.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), image.data(), image.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
