// Raw reads on wrapped rings of 1,000,000 and 10,000,000 VT_R8 records, near
// the newest record, in the middle and near the oldest, beside a plain
// sequential scan of the same bytes of the file image (the memory floor);
// appends and a range delete on a second item.
//
// Reads find their range by binary search over the file's readable records,
// which the library keeps across calls once the file's times show that no
// write can have gone unseen (a few milliseconds after the last write): the
// first read of each case may walk and take that view, the rest use it.
// BM_WalkRaw reads a copy whose times never prove it current, so every read
// walks the ring.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace {

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kLargeRecords = 10000000;
constexpr int32_t kFirstTime = 1700000000;
constexpr DWORD kRange = 2880;
const char16_t kItem[] = u"BENCH.R8";
const char16_t kLargeItem[] = u"BENCH.R8.10M";
const char16_t kWalkedItem[] = u"BENCH.R8.WALK";

FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

constexpr int64_t kHalfSecond = 5000000;  // in 100-ns units
FILETIME Shift(FILETIME t, int64_t by) {
  const uint64_t v = ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) + by;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Writes a ring of `records` values, one a second from kFirstTime, whose
// oldest record sits at slot 40 % of the way in (the ring has wrapped).
std::string MakeRing(const std::string& base, const char* name, uint32_t records) {
  char p[MAX_PATH];
  QRVSGetTrFilePath(base.c_str(), 1, 1, name, p);
  if (QRVSCreateTrendFile(p, VT_R8, 8, records) != 0) std::abort();
  CQRVSTrendFileAccess file;
  if (file.Open(p, 0, 0xC0000000u, 3, 0) != 0) std::abort();
  const uint32_t wrapAt = records / 10 * 4;
  for (uint32_t written = 0; written < records; ++written) {
    const uint32_t slot = (wrapAt + written) % records;
    uint8_t* rec = file.RecordAt(slot);
    const int32_t t = kFirstTime + static_cast<int32_t>(written);
    const uint32_t quality = 0xC0;
    const double value = written * 0.5;
    rec[0] = 0x80;
    std::memcpy(rec + 4, &quality, 4);
    std::memcpy(rec + 8, &t, 4);
    std::memcpy(rec + 12, &value, 8);
  }
  tagQRVSTrFileHead head;
  file.ReadFileHead(&head);
  head.nextRecord = wrapAt;
  head.appendCount = records;
  file.WriteFileHead(&head);
  file.Close();
  return p;
}

// The 50,000,000-record ring (1 GB) is made only with QRK_BENCH_HUGE=1.
constexpr uint32_t kHugeRecords = 50000000;
bool HugeRingWanted() {
  const char* huge = std::getenv("QRK_BENCH_HUGE");
  return huge != nullptr && std::strcmp(huge, "1") == 0;
}

// One store for the whole run.
struct Store {
  qrktest::TempDir dir;
  std::string path;
  Store() {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    const std::string registry = dir.path() + "/registry.ini";
    setenv("QRV_REGISTRY_FILE", registry.c_str(), 1);
    // Room for a full range and its two bounding values.
    FILE* settings = std::fopen(registry.c_str(), "w");
    if (settings == nullptr) std::abort();
    std::fprintf(settings, "[OPCHDA\\%s\\NumRec]\nTrend=100000\n", dir.path().c_str());
    std::fclose(settings);
    path = MakeRing(dir.path(), "BENCH.R8", kRecords);
    MakeRing(dir.path(), "BENCH.R8.10M", kLargeRecords);
    if (HugeRingWanted()) MakeRing(dir.path(), "BENCH.R8.50M", kHugeRecords);
    // Its modification time an hour ahead: no view of it is ever proven
    // current, as for a file just written, so each read walks.
    const std::string walked = MakeRing(dir.path(), "BENCH.R8.WALK", kRecords);
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += 3600;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, walked.c_str(), times, 0) != 0) std::abort();
    if (QRKHDAStartHistorian(dir.path().c_str()) != 0) std::abort();
  }
};

Store* g_store = nullptr;
Store& TheStore() {
  if (g_store == nullptr) {
    g_store = new Store();
    // The rings are large: the store goes with the process.
    std::atexit([] { delete g_store; });
  }
  return *g_store;
}

// args: where (0 near the newest record, 1 the middle, 2 near the oldest);
// forward; bounds; ring (1,000,000 or 10,000,000 records).
void BM_ReadRaw(benchmark::State& state) {
  TheStore();
  const int where = static_cast<int>(state.range(0));
  const bool forward = state.range(1) != 0;
  const bool bounds = state.range(2) != 0;
  const uint32_t records = static_cast<uint32_t>(state.range(3));
  const char16_t* item = records == kRecords ? kItem : kLargeItem;
  const int64_t lo = where == 2   ? kFirstTime + 100
                     : where == 1 ? kFirstTime + records / 2
                                  : kFirstTime + records - kRange - 100;
  const int64_t hi = lo + kRange - 1;
  // Half a second outside the first and last value, so that with bounds
  // the records just outside are the bounding values.
  const FILETIME before = Shift(At(lo), -kHalfSecond);
  const FILETIME after = Shift(At(hi), kHalfSecond);
  const FILETIME start = forward ? before : after;
  const FILETIME end = forward ? after : before;
  const DWORD numValues = bounds ? kRange + 2 : kRange;
  for (auto _ : state) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(start, end, numValues, bounds, item, 0, &list);
    if (hr != 0 || list->count != numValues) {
      state.SkipWithError(("unexpected read result " + std::to_string(hr) + " count " + std::to_string(list ? list->count : 0)).c_str());
      break;
    }
    benchmark::DoNotOptimize(list->values[0].dblVal);
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * numValues);
}
BENCHMARK(BM_ReadRaw)
    ->ArgNames({"where", "forward", "bounds", "ring"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}, {0, 1}, {kRecords}})
    ->ArgsProduct({{1, 2}, {1, 0}, {1}, {kLargeRecords}})
    ->Unit(benchmark::kMicrosecond);

// The fixed cost of a call and the cost of a long answer: `range(0)`
// values forward, ending 100 records before the newest, no bounds.
void BM_ReadRawCount(benchmark::State& state) {
  TheStore();
  const DWORD count = static_cast<DWORD>(state.range(0));
  const int64_t hi = kFirstTime + kRecords - 100;
  const FILETIME start = Shift(At(hi - count + 1), -kHalfSecond);
  const FILETIME end = Shift(At(hi), kHalfSecond);
  for (auto _ : state) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(start, end, count, 0, kItem, 0, &list);
    if (hr != 0 || list->count != count) {
      state.SkipWithError(("unexpected read result " + std::to_string(hr)).c_str());
      break;
    }
    benchmark::DoNotOptimize(list->values[0].dblVal);
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadRawCount)->ArgName("values")->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The first read of a file in a new process: this program run again
// (FirstReadChild) starts the historian on the store and reads 2,880 values
// near the newest record twice, timing both. The page cache is warm (the
// ring was just written); the process has kept nothing yet. Reported: the
// first read's time, the repeat read's (repeat_us) and the minor page
// faults of the first (faults), and the floor of the pages the answer
// touches (pages_us: a fresh mapping of the file, one load from each page of
// the head and of the answer's records, and its unmapping; one store to each
// page of fresh memory as large as the result), and the heap
// the library keeps after that first read (kept_heap_bytes: the view and
// its table entry, the kept answer of the resolution and the kept mapping's
// entry; -1 where the C library cannot tell).
void BM_FirstRead(benchmark::State& state) {
  TheStore();
  const uint32_t records = static_cast<uint32_t>(state.range(0));
  if (records == kHugeRecords && !HugeRingWanted()) {
    state.SkipWithError("the 50,000,000-record ring is made with QRK_BENCH_HUGE=1");
    return;
  }
  const std::string item = records == kRecords ? "BENCH.R8" : records == kLargeRecords ? "BENCH.R8.10M" : "BENCH.R8.50M";
  double repeat = 0, faults = 0, pages = 0, keptHeap = 0;
  for (auto _ : state) {
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --first-read-child " +
                                TheStore().dir.path() + " " + item + " " + std::to_string(records);
    FILE* child = popen(command.c_str(), "r");
    double first = -1;
    if (child == nullptr || std::fscanf(child, "%lf %lf %lf %lf %lf", &first, &repeat, &faults, &pages, &keptHeap) != 5 || pclose(child) != 0 ||
        first < 0) {
      state.SkipWithError("the child read failed");
      break;
    }
    state.SetIterationTime(first / 1e9);
  }
  state.counters["repeat_us"] = repeat / 1000;
  state.counters["faults"] = faults;
  state.counters["pages_us"] = pages / 1000;
  state.counters["kept_heap_bytes"] = keptHeap;
  // The goal: at most three repeat reads and the pages of the answer.
}
BENCHMARK(BM_FirstRead)
    ->ArgName("ring")
    ->Arg(kRecords)
    ->Arg(kLargeRecords)
    ->Arg(kHugeRecords)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

// The walk near the oldest record of the 1,000,000-record ring, with bounds:
// forward, it passes every newer record back to the range and then the
// range; backward, it passes every record from the newest down to the range.
// per_record is the time per record walked, beside BM_ScanImage's per
// record.
void BM_WalkRaw(benchmark::State& state) {
  TheStore();
  const bool forward = state.range(0) != 0;
  const int64_t lo = kFirstTime + 100;
  const int64_t hi = lo + kRange - 1;
  const FILETIME before = Shift(At(lo), -kHalfSecond);
  const FILETIME after = Shift(At(hi), kHalfSecond);
  const DWORD numValues = kRange + 2;
  for (auto _ : state) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(forward ? before : after, forward ? after : before, numValues, 1, kWalkedItem, 0,
                                     &list);
    if (hr != 0 || list->count != numValues) {
      state.SkipWithError(("unexpected read result " + std::to_string(hr)).c_str());
      break;
    }
    benchmark::DoNotOptimize(list->values[0].dblVal);
    QRKHDAFreeValueList(list);
  }
  // Forward: back from the newest to the record before the range, then
  // through the range and the record after it; backward: down to the
  // record before the range.
  const double walked = forward ? kRecords - 100 + 1 + kRange + 1 : kRecords - 100 + 1;
  state.counters["per_record"] =
      benchmark::Counter(walked, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkRaw)->ArgName("forward")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ReadRawAtTime(benchmark::State& state) {
  TheStore();
  std::vector<FILETIME> times;
  std::mt19937 random(7);
  for (int i = 0; i < 1000; ++i) times.push_back(At(kFirstTime + random() % kRecords));
  for (auto _ : state) {
    ValueList* list = nullptr;
    if (QRKHDAReadRawAtTime(static_cast<DWORD>(times.size()), times.data(), kItem, 0, &list) != 0) {
      state.SkipWithError("read at time failed");
      break;
    }
    benchmark::DoNotOptimize(list->qualities[0]);
    QRKHDAFreeValueList(list);
  }
  state.SetItemsProcessed(state.iterations() * times.size());
}
BENCHMARK(BM_ReadRawAtTime)->Unit(benchmark::kMicrosecond);

// The floor: read the time of `range(0)` consecutive records of the mapped
// image, as a walk over them must at least.
void BM_ScanImage(benchmark::State& state) {
  TheStore();
  CQRVSTrendFileAccess file;
  if (file.Open(TheStore().path.c_str(), 0, 0x80000000u, 3, 0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const uint32_t size = file.RecordSize();
  for (auto _ : state) {
    const uint8_t* p = file.RecordAt(0);
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i, p += size) {
      int32_t t;
      std::memcpy(&t, p + 8, 4);
      sum += t;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count) * size);
  state.counters["per_record"] =
      benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanImage)->Arg(kRange)->Arg(kRecords)->Unit(benchmark::kMicrosecond);

// The same floor in the order a walk towards older records reads the image.
void BM_ScanImageDown(benchmark::State& state) {
  TheStore();
  CQRVSTrendFileAccess file;
  if (file.Open(TheStore().path.c_str(), 0, 0x80000000u, 3, 0) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const uint32_t size = file.RecordSize();
  for (auto _ : state) {
    const uint8_t* p = file.RecordAt(count - 1);
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i, p -= size) {
      int32_t t;
      std::memcpy(&t, p + 8, 4);
      sum += t;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_record"] =
      benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanImageDown)->Arg(kRecords)->Unit(benchmark::kMicrosecond);

// Writes go to an item of their own, so the reads above see an unchanged ring.
constexpr uint32_t kWriteRecords = 100000;
const char16_t kWriteItem[] = u"BENCH.W";

std::string WriteItemPath() {
  static const std::string path = [] {
    char p[MAX_PATH];
    QRVSGetTrFilePath(TheStore().dir.path().c_str(), 1, 1, "BENCH.W", p);
    if (QRVSCreateTrendFile(p, VT_R8, 8, kWriteRecords) != 0) std::abort();
    return std::string(p);
  }();
  return path;
}

// One value per call: what a front end's insert of a single value costs,
// opening, locking and writing back the file each time.
void BM_AppendRaw(benchmark::State& state) {
  WriteItemPath();
  FILETIME time{};
  DWORD quality = 0xC0;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R8;
  value.dblVal = 1.25;
  ValueList list{1, &time, &quality, &value};
  for (auto _ : state) {
    if (QRKHDAAppendRaw(kWriteItem, 1, &list) != 0) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRaw)->Unit(benchmark::kMicrosecond);

// A range delete of 2,880 consecutive values near the newest record of a
// 100,000-record file; the marks are taken back between iterations.
void BM_DeleteRaw(benchmark::State& state) {
  const std::string path = WriteItemPath();
  constexpr int32_t kStart = 1600000000;
  {
    CQRVSTrendFileAccess file;
    if (file.Open(path.c_str(), 0, 0xC0000000u, 3, 0) != 0) std::abort();
    for (uint32_t r = 0; r < kWriteRecords; ++r) {
      uint8_t* rec = file.RecordAt(r);
      const int32_t t = kStart + static_cast<int32_t>(r);
      rec[0] = 0x80;
      std::memcpy(rec + 8, &t, 4);
    }
    tagQRVSTrFileHead head;
    file.ReadFileHead(&head);
    head.nextRecord = 0;
    file.WriteFileHead(&head);
  }
  const FILETIME start = At(kStart + kWriteRecords - kRange - 100);
  const FILETIME end = At(kStart + kWriteRecords - 101);
  for (auto _ : state) {
    if (QRKHDADeleteRaw(start, end, kWriteItem, 1) != 0) {
      state.SkipWithError("delete failed");
      break;
    }
    state.PauseTiming();
    CQRVSTrendFileAccess file;
    if (file.Open(path.c_str(), 0, 0xC0000000u, 3, 0) != 0) std::abort();
    for (uint32_t r = kWriteRecords - kRange - 200; r < kWriteRecords; ++r) file.RecordAt(r)[0] = 0x80;
    file.Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRange);
}
BENCHMARK(BM_DeleteRaw)->Unit(benchmark::kMicrosecond);

// The child of BM_FirstRead: prints the first and the repeat read's
// nanoseconds and the first read's minor faults; exit code 1 on a failure.
int FirstReadChild(const char* base, const char* item, uint32_t records) {
  if (QRKHDAStartHistorian(base) != 0) return 1;
  std::u16string id(item, item + std::strlen(item));
  const int64_t hi = kFirstTime + records - 100;
  const FILETIME start = Shift(At(hi - kRange + 1), -kHalfSecond);
  const FILETIME end = Shift(At(hi), kHalfSecond);
  auto read = [&]() -> int64_t {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(start, end, kRange + 2, 1, id.c_str(), 0, &list);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const bool ok = hr == 0 && list->count == kRange + 2;
    QRKHDAFreeValueList(list);
    if (!ok) return -1;
    return (b.tv_sec - a.tv_sec) * 1000000000ll + (b.tv_nsec - a.tv_nsec);
  };
  struct rusage before, after;
#if defined(__GLIBC__)
  const size_t heapBefore = mallinfo2().uordblks;
#endif
  getrusage(RUSAGE_SELF, &before);
  const int64_t first = read();
  getrusage(RUSAGE_SELF, &after);
  // What the library keeps on the heap after its first read (the result is
  // freed): the view, the tables, the kept answers.
  long keptHeap = -1;
#if defined(__GLIBC__)
  keptHeap = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heapBefore);
#endif
  const int64_t repeat = read();
  if (first < 0 || repeat < 0) return 1;
  // The floor of the pages: a fresh mapping of the file, one load from each
  // page holding the head or a record of the answer.
  char path[MAX_PATH];
  QRVSGetTrFilePath(base, 1, 1, item, path);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 1;
  const auto* bytes = static_cast<const volatile uint8_t*>(map);
  const uint32_t wrapAt = records / 10 * 4;
  const uint32_t firstWritten = static_cast<uint32_t>(hi - kRange - kFirstTime);
  uint32_t sum = bytes[0];
  uint64_t lastPage = 0;
  for (uint32_t w = firstWritten; w <= firstWritten + kRange + 1; ++w) {
    const uint64_t at = 32 + static_cast<uint64_t>((wrapAt + w) % records) * 20;
    if (at / 4096 != lastPage) sum += bytes[at];
    lastPage = at / 4096;
  }
  munmap(map, static_cast<size_t>(st.st_size));
  // And the result's pages, fresh as a new process's heap gives them.
  const size_t resultBytes = static_cast<size_t>(kRange + 2) * (sizeof(FILETIME) + sizeof(DWORD) + sizeof(VARIANT));
  void* result = mmap(nullptr, resultBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (result == MAP_FAILED) return 1;
  for (size_t at = 0; at < resultBytes; at += 4096) static_cast<volatile uint8_t*>(result)[at] = 1;
  munmap(result, resultBytes);
  clock_gettime(CLOCK_MONOTONIC, &b);
  close(fd);
  const int64_t pages = (b.tv_sec - a.tv_sec) * 1000000000ll + (b.tv_nsec - a.tv_nsec) + (sum == 0xFFFFFFFF);
  std::printf("%lld %lld %ld %lld %ld\n", static_cast<long long>(first), static_cast<long long>(repeat),
              after.ru_minflt - before.ru_minflt, static_cast<long long>(pages), keptHeap);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--first-read-child") == 0) {
    return FirstReadChild(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
