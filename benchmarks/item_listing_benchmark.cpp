// The item listing over 100,000 items in four period directories (10,000
// of them in two), without a filter, with patterns and with a period; the
// same with a capacity of 1,000; beside a plain walk of the same directory
// entries (the floor). And the wildcard matcher on a pattern that makes plain
// backtracking take exponential time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

constexpr int kItems = 100000;
const DWORD kPeriods[] = {1, 10, 60, 600};

struct Store {
  qrktest::TempDir dir;
  std::string base = dir.path() + "/store";
  std::string registry = dir.path() + "/registry.ini";
  DWORD maxItems = 0;

  Store() {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", registry.c_str(), 1);
    for (DWORD period : kPeriods) {
      char path[MAX_PATH];
      QRVSGetTrFilePath(base.c_str(), period, 0, nullptr, path);
      std::filesystem::create_directories(path);
    }
    // Item i lies in period i % 4; every tenth also in period 1.
    for (int i = 0; i < kItems; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "TAG%06d", i);
      Touch(kPeriods[i % 4], name);
      if (i % 10 == 5) Touch(1, name);
    }
  }
  void Touch(DWORD period, const char* name) {
    char path[MAX_PATH];
    if (QRVSGetTrFilePath(base.c_str(), period, 1, name, path) != 0) std::abort();
    const int fd = ::open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) std::abort();
    ::close(fd);
  }
  // (Re)starts the historian with a capacity.
  void Start(DWORD capacity) {
    if (maxItems == capacity) return;
    if (maxItems != 0) QRKHDAStopHistorian();
    std::ofstream(registry, std::ios::trunc) << "[OPCHDA\\" << base << "\\Opc]\nMaxItems=" << capacity << "\n";
    if (QRKHDAStartHistorian(base.c_str()) != 0) std::abort();
    maxItems = capacity;
  }
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

// args: capacity; pattern (empty: none); period filter (0: none).
void List(benchmark::State& state, DWORD capacity, const char* pattern, LONG period) {
  TheStore().Start(capacity);
  std::vector<DWORD> ids;
  std::vector<VARIANT> values;
  std::basic_string<WCHAR> wide(pattern, pattern + std::char_traits<char>::length(pattern));
  if (pattern[0] != '\0') {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(wide.c_str());
    ids.push_back(QRKHDA_BROWSE_ATTR_ITEMID);
    values.push_back(v);
  }
  if (period != 0) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = period;
    ids.push_back(QRKHDA_BROWSE_ATTR_PERIOD);
    values.push_back(v);
  }
  BrowseFilter filter{static_cast<DWORD>(ids.size()), ids.data(), 0, values.data()};
  DWORD count = 0;
  for (auto _ : state) {
    ItemIDList* list = nullptr;
    if (QRKHDAReadItemIDs(0, &filter, &list) != 0) {
      state.SkipWithError("listing failed");
      break;
    }
    count = list->count;
    QRKHDAFreeItemIDList(list);
  }
  for (VARIANT& v : values) VariantClear(&v);
  state.counters["items"] = count;
}

void BM_ListNoFilter(benchmark::State& state) { List(state, 100000, "", 0); }
void BM_ListPattern(benchmark::State& state) { List(state, 100000, "TAG*7", 0); }
void BM_ListStarHeavyPattern(benchmark::State& state) { List(state, 100000, "*0*1*2*#", 0); }
void BM_ListOnePeriod(benchmark::State& state) { List(state, 100000, "", 60); }
void BM_ListNoFilterCapacity1000(benchmark::State& state) { List(state, 1000, "", 0); }
BENCHMARK(BM_ListNoFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListStarHeavyPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOnePeriod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNoFilterCapacity1000)->Unit(benchmark::kMillisecond);

// The directory entries alone, as the listing reads them.
void BM_DirectoryWalkOnly(benchmark::State& state) {
  Store& store = TheStore();
  long entries = 0;
  for (auto _ : state) {
    entries = 0;
    for (DWORD period : kPeriods) {
      char search[MAX_PATH];
      QRVSGetTrFilePath(store.base.c_str(), period, 1, "*.*", search);
      WIN32_FIND_DATAA entry;
      HANDLE find = FindFirstFileA(search, &entry);
      if (find == INVALID_HANDLE_VALUE) continue;
      do {
        ++entries;
        benchmark::DoNotOptimize(entry.cFileName[0]);
      } while (FindNextFileA(find, &entry));
      FindClose(find);
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_DirectoryWalkOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
