// Processed close reads of a year: daily closes (365 records in a close file
// of 3,660 slots, ten years of days) and hourly ones (8,760 records in 8,784
// slots), one aggregate and four at once (average, minimum, maximum, count),
// forward and backward, also with the read limit raised to 200,000; beside
// the floor (copying the entries the answer holds) and, where Debian's
// librrd-dev is installed, RRDtool's fetch of the same values from an RRD
// file of the same shape (one data source, one archive per consolidation
// function, as many rows as the close file has slots) in the same run.
//
// Each library call resolves the item's close file, opens and locks it, and
// writes its two trace records, as a front end's call does; RRDtool's fetch
// opens, reads and closes its file on every call as well.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

#ifdef QRK_HAVE_RRD
#include <rrd.h>
#endif

namespace {

constexpr int32_t kFirstDay = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int32_t kDay = 86400;
constexpr int32_t kHour = 3600;

// One close file type's year.
struct Shape {
  const char* item;
  DWORD closeKind;
  DWORD fileType;
  uint32_t slots;
  uint32_t records;
  int32_t step;
};
constexpr Shape kDaily{"BENCH.DAILY", kQRKCloseKindDay, kQRKCloseFileTypeDay, kQRKCloseRecordsDay, 365, kDay};
constexpr Shape kHourly{"BENCH.HOURLY", kQRKCloseKindHour, kQRKCloseFileTypeHour, kQRKCloseRecordsHour, 8760,
                        kHour};

// The read limit (NumRec\Trend) as a store has it by default; the hourly
// year needs more, and one case raises it far above what the reads return.
constexpr DWORD kDefaultLimit = 2880;

constexpr DWORD kFourAggregates[] = {kQRKAggAverage, kQRKAggMinimum, kQRKAggMaximum, kQRKAggCount};

FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

std::u16string Wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }

double AverageOf(uint32_t i) { return 20.0 + static_cast<double>(i % 97) * 0.25; }

// One store for the whole run: the close historian started on it, each
// shape's close file holding average, minimum, maximum and count of a year,
// and, with RRDtool, an RRD file of the same values beside it.
struct Store {
  qrktest::TempDir dir;
  std::string registry;
  std::string rrdDaily, rrdHourly;

  Store() {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    registry = dir.path() + "/registry.ini";
    setenv("QRV_REGISTRY_FILE", registry.c_str(), 1);
    SetLimit(kDefaultLimit);
    for (const Shape* s : {&kDaily, &kHourly}) WriteCloseFile(*s);
#ifdef QRK_HAVE_RRD
    rrdDaily = WriteRrd(kDaily);
    rrdHourly = WriteRrd(kHourly);
#endif
    Start();
  }

  // The values of one close read (NumRec\Trend), taken at the next start.
  void SetLimit(DWORD limit) const {
    FILE* settings = std::fopen(registry.c_str(), "w");
    if (settings == nullptr) std::abort();
    std::fprintf(settings, "[OPCHDA\\%s\\NumRec]\nTrend=%u\n", dir.path().c_str(), static_cast<unsigned>(limit));
    std::fclose(settings);
  }
  void Start() const {
    if (QRKHDAStartCloseHistorian(dir.path().c_str()) != 0) std::abort();
  }
  void Restart(DWORD limit) const {
    QRKHDAStopClose();
    SetLimit(limit);
    Start();
  }

  void WriteCloseFile(const Shape& s) const {
    char p[MAX_PATH];
    if (QRKHDAGetCloseFilePath(dir.path().c_str(), s.fileType, s.item, p) != 0) std::abort();
    if (QRKHDACreateCloseFile(p, s.fileType, s.slots) != 0) std::abort();
    CQRKHDACloseDataFile file;
    if (file.Open(p, kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, s.fileType) != 0) std::abort();
    for (uint32_t i = 0; i < s.records; ++i) {
      VARIANT values[4];
      for (VARIANT& v : values) VariantInit(&v);
      values[0].vt = values[1].vt = values[2].vt = VT_R8;
      values[0].dblVal = AverageOf(i);
      values[1].dblVal = AverageOf(i) - 5;
      values[2].dblVal = AverageOf(i) + 5;
      values[3].vt = VT_I4;
      values[3].lVal = static_cast<LONG>(s.step);
      if (file.WriteRecord(kFirstDay + static_cast<int32_t>(i) * s.step, 0xC0, 4, kFourAggregates, values) != 0) {
        std::abort();
      }
    }
    if (file.Close() != 0) std::abort();
  }

#ifdef QRK_HAVE_RRD
  // The same values as a gauge sampled once a step: each step's primary
  // data point is its value, and the three archives keep them unconsolidated.
  std::string WriteRrd(const Shape& s) const {
    const std::string path = dir.path() + "/" + s.item + ".rrd";
    const std::string rows = std::to_string(s.slots);
    const std::string heartbeat = "DS:value:GAUGE:" + std::to_string(2 * s.step) + ":U:U";
    const std::string archives[] = {"RRA:AVERAGE:0.5:1:" + rows, "RRA:MIN:0.5:1:" + rows, "RRA:MAX:0.5:1:" + rows};
    const char* argv[] = {heartbeat.c_str(), archives[0].c_str(), archives[1].c_str(), archives[2].c_str()};
    rrd_clear_error();
    if (rrd_create_r(path.c_str(), static_cast<unsigned long>(s.step), kFirstDay - s.step, 4, argv) != 0) {
      std::fprintf(stderr, "rrd_create: %s\n", rrd_get_error());
      std::abort();
    }
    // The value of the period that begins at t is stamped at its end, t + step.
    std::vector<std::string> updates;
    for (uint32_t i = 0; i < s.records; ++i) {
      const int64_t end = kFirstDay + static_cast<int64_t>(i + 1) * s.step;
      char text[64];
      std::snprintf(text, sizeof text, "%lld:%.17g", static_cast<long long>(end), AverageOf(i));
      updates.emplace_back(text);
    }
    for (size_t at = 0; at < updates.size(); at += 512) {
      std::vector<const char*> batch;
      for (size_t k = at; k < updates.size() && k < at + 512; ++k) batch.push_back(updates[k].c_str());
      if (rrd_update_r(path.c_str(), nullptr, static_cast<int>(batch.size()), batch.data()) != 0) {
        std::fprintf(stderr, "rrd_update: %s\n", rrd_get_error());
        std::abort();
      }
    }
    return path;
  }
#endif
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

FILETIME FirstOf(const Shape&) { return At(kFirstDay); }
FILETIME LastOf(const Shape& s) { return At(kFirstDay + static_cast<int64_t>(s.records - 1) * s.step); }

void ReadYear(benchmark::State& state, const Shape& s, bool forward, DWORD limit) {
  TheStore();
  if (limit != kDefaultLimit) TheStore().Restart(limit);
  const std::u16string id = Wide(s.item);
  const FILETIME from = forward ? FirstOf(s) : LastOf(s);
  const FILETIME to = forward ? LastOf(s) : FirstOf(s);
  for (auto _ : state) {
    ValueList* list = nullptr;
    if (QRKHDAReadProcessedClose(from, to, id.c_str(), 0, s.closeKind, kQRKAggAverage, &list) != 0 ||
        list->count != s.records) {
      state.SkipWithError("read failed");
      break;
    }
    QRKHDAFreeValueList(list);
  }
  if (limit != kDefaultLimit) TheStore().Restart(kDefaultLimit);
  state.SetItemsProcessed(state.iterations() * s.records);
}

void ReadYearFourAggregates(benchmark::State& state, const Shape& s) {
  TheStore();
  const std::u16string id = Wide(s.item);
  for (auto _ : state) {
    ValueList* results = nullptr;
    HRESULT* errors = nullptr;
    if (QRKHDAReadProcessedClose2(FirstOf(s), LastOf(s), id.c_str(), 0, s.closeKind, 4, kFourAggregates, &results,
                                  &errors) != 0 ||
        results[3].count != s.records) {
      state.SkipWithError("read failed");
      break;
    }
    QRKHDAFreeValueLists(results, 4, errors);
  }
  state.SetItemsProcessed(state.iterations() * s.records * 4);
}

void BM_CloseDailyYear(benchmark::State& state) { ReadYear(state, kDaily, true, kDefaultLimit); }
void BM_CloseDailyYearBackward(benchmark::State& state) { ReadYear(state, kDaily, false, kDefaultLimit); }
void BM_CloseDailyYearLimit200000(benchmark::State& state) { ReadYear(state, kDaily, true, 200000); }
void BM_CloseDailyYearFourAggregates(benchmark::State& state) { ReadYearFourAggregates(state, kDaily); }
void BM_CloseHourlyYear(benchmark::State& state) { ReadYear(state, kHourly, true, 10000); }
void BM_CloseHourlyYearBackward(benchmark::State& state) { ReadYear(state, kHourly, false, 10000); }
void BM_CloseHourlyYearFourAggregates(benchmark::State& state) { ReadYearFourAggregates(state, kHourly); }
BENCHMARK(BM_CloseDailyYear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseDailyYearBackward)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseDailyYearLimit200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseDailyYearFourAggregates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseHourlyYear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseHourlyYearBackward)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloseHourlyYearFourAggregates)->Unit(benchmark::kMicrosecond);

// The floor of one aggregate's year: the answer's entries copied out of a
// file image already in memory, and its arrays allocated and filled (what
// any read must at least do).
void CopyFloor(benchmark::State& state, const Shape& s) {
  std::vector<uint8_t> image(static_cast<size_t>(s.records) * kQRKCloseImageEntrySize, 0x40);
  for (auto _ : state) {
    auto* times = static_cast<FILETIME*>(CoTaskMemAlloc(s.records * sizeof(FILETIME)));
    auto* qualities = static_cast<DWORD*>(CoTaskMemAlloc(s.records * sizeof(DWORD)));
    auto* values = static_cast<VARIANT*>(CoTaskMemAlloc(s.records * sizeof(VARIANT)));
    for (uint32_t i = 0; i < s.records; ++i) {
      const uint8_t* entry = image.data() + static_cast<size_t>(i) * kQRKCloseImageEntrySize;
      std::memcpy(&times[i], entry, sizeof(FILETIME));
      std::memcpy(&qualities[i], entry + kQRKCloseEntryQuality, sizeof(DWORD));
      values[i].vt = VT_R8;
      std::memcpy(&values[i].dblVal, entry + kQRKCloseEntryAverage, sizeof(double));
    }
    benchmark::DoNotOptimize(values);
    benchmark::ClobberMemory();
    CoTaskMemFree(times);
    CoTaskMemFree(qualities);
    CoTaskMemFree(values);
  }
  state.SetItemsProcessed(state.iterations() * s.records);
}
void BM_FloorDailyYear(benchmark::State& state) { CopyFloor(state, kDaily); }
void BM_FloorHourlyYear(benchmark::State& state) { CopyFloor(state, kHourly); }
BENCHMARK(BM_FloorDailyYear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorHourlyYear)->Unit(benchmark::kMicrosecond);

#ifdef QRK_HAVE_RRD
// RRDtool's fetch of the year from the archive of `cf` (one data source:
// `records` doubles, no time stamps or qualities).
void RrdFetchYear(benchmark::State& state, const Shape& s, const std::vector<const char*>& functions) {
  const std::string& path = s.step == kDay ? TheStore().rrdDaily : TheStore().rrdHourly;
  for (auto _ : state) {
    for (const char* cf : functions) {
      time_t start = kFirstDay;
      time_t end = kFirstDay + static_cast<time_t>(s.records) * s.step;
      unsigned long step = 0, sources = 0;
      char** names = nullptr;
      rrd_value_t* data = nullptr;
      if (rrd_fetch_r(path.c_str(), cf, &start, &end, &step, &sources, &names, &data) != 0) {
        state.SkipWithError(rrd_get_error());
        return;
      }
      const size_t rows = static_cast<size_t>((end - start) / static_cast<time_t>(step));
      if (rows < s.records || data[s.records / 2] != data[s.records / 2]) {  // a row missing, or NaN
        state.SkipWithError("fetch returned too little");
        return;
      }
      benchmark::DoNotOptimize(data);
      for (unsigned long k = 0; k < sources; ++k) rrd_freemem(names[k]);
      rrd_freemem(names);
      rrd_freemem(data);
    }
  }
  state.SetItemsProcessed(state.iterations() * s.records * static_cast<int64_t>(functions.size()));
}
void BM_RrdDailyYear(benchmark::State& state) { RrdFetchYear(state, kDaily, {"AVERAGE"}); }
void BM_RrdDailyYearThreeFunctions(benchmark::State& state) {
  RrdFetchYear(state, kDaily, {"AVERAGE", "MIN", "MAX"});
}
void BM_RrdHourlyYear(benchmark::State& state) { RrdFetchYear(state, kHourly, {"AVERAGE"}); }
void BM_RrdHourlyYearThreeFunctions(benchmark::State& state) {
  RrdFetchYear(state, kHourly, {"AVERAGE", "MIN", "MAX"});
}
BENCHMARK(BM_RrdDailyYear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RrdDailyYearThreeFunctions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RrdHourlyYear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RrdHourlyYearThreeFunctions)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
