// The library side by side with an SQLite table holding the same values
// (time INTEGER PRIMARY KEY, quality, value; WAL), each operation on both in
// one run, next to the floor of allocating and filling the caller's result:
//
//   read/<ring>/<where>/<direction>/{library,sqlite,floor}
//       2,880 values near the newest record, in the middle of the ring and
//       near the oldest; forward, backward, forward with bounds. SQLite
//       answers with the range query, and with bounds two more: the value
//       before the start and the one after the end. The 10,000,000-record
//       ring (200 MB, and as many rows) is built only when
//       QRK_BENCH_LARGE=1: building it takes about a minute.
//   count/{10,100000}/{library,sqlite,floor}
//       10 values (the fixed cost of a call) and 100,000 values, forward,
//       ending 100 records before the newest of the 1,000,000-record ring.
//   resample/{library,sqlite,floor}
//       2,880 ten-second intervals over 28,800 values, each holding the
//       latest value at or before it (SQLite: one lookup a grid time).
//   memcpy/{2882,100000}
//       the memcpy floor: the records of an answer copied as they lie.
//   at_time/{library,sqlite,floor}    the values at 1,000 random times.
//   append/{library,engine,floor,sqlite_full,sqlite_normal,rrdtool}
//       one value, durable when the call returns: QRKHDAAppendRaw; the trend
//       engine's QRKHDAPutValue and flush of the item; the floor, one pwrite
//       of a record's 20 bytes at the next slot of a ring file made as the
//       store makes them (every block allocated), then fdatasync, on the same
//       disk; SQLite, one autocommit INSERT (synchronous=NORMAL in WAL mode
//       does not sync the commit); RRDtool (built where librrd is found), one
//       rrd_update of an RRD of as many rows, then fdatasync of its file.
//   listing/{library,readdir}
//       the item IDs of 100,000 items in four period directories, beside
//       the bare directory read (opendir/readdir) of the same directories.
//   trace/{level_excludes,level_includes,entry_point}
//       an entry point's two trace records (entry, exit with the result) on
//       a log whose level excludes them and one whose level includes them;
//       and an entry point that fails its argument check at once, traced by
//       the library's own log (its level is the process's QRV_LOG_LEVEL).
//   peak_rss/<operation>/{library,sqlite}
//       one operation in a forked child: the counters peak_kb (the child's
//       peak resident memory, VmHWM) and added_kb (how far the operation
//       raised it above the resident memory before it).
//
// The SQLite side keeps its connection and prepared statements across
// calls and fills the same CoTaskMemAlloc arrays and VARIANTs the library
// hands over, so both answer with the same result.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sqlite3.h>
#include <sys/wait.h>
#if defined(QRK_BENCH_RRDTOOL)
#include <rrd.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "QRVSvrCmn.h"
#include "QRVSvrLog.h"
#include "temp_dir.h"

namespace {

constexpr int32_t kFirstTime = 1700000000;  // one record a second from here
constexpr DWORD kRange = 2880;               // values a read returns
constexpr int kAtTimes = 1000;
constexpr DWORD kShortRange = 10;      // a read that is mostly the call's fixed cost
constexpr DWORD kLongRange = 100000;   // a long answer
constexpr DWORD kGrid = 2880;          // resampled: 2,880 ten-second intervals
constexpr DWORD kGridInterval = 10;
constexpr int kListedItems = 100000;
constexpr uint32_t kAppendSlots = 100000;  // the rings the appends write
constexpr int64_t kHalfSecond = 5000000;  // in 100-ns units

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sqlite_compare_benchmark: %s\n", what.c_str());
  std::exit(2);
}

FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

FILETIME Shift(FILETIME t, int64_t by) {
  const uint64_t v = ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) + by;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// ---- The data: one ring, one table ----------------------------------------------
// Record `written` (0 oldest) has time kFirstTime + written, quality 0xC0 and
// value written * 0.5, in the ring and in the table alike.
struct Ring {
  uint32_t records = 0;
  const char16_t* item = nullptr;
  sqlite3* db = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    Fail(std::string(sql) + ": " + (error != nullptr ? error : "?"));
  }
}

sqlite3* OpenDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("cannot open " + path);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db,
       "CREATE TABLE IF NOT EXISTS samples (time INTEGER PRIMARY KEY, quality INTEGER NOT NULL, "
       "value REAL NOT NULL)");
  return db;
}

// A ring of `records` whose oldest record sits at 40 % of the file (it has
// wrapped there), written straight into the mapped image.
void BuildTrendFile(const std::string& base, const char* item, uint32_t records) {
  char p[MAX_PATH];
  QRVSGetTrFilePath(base.c_str(), 1, 1, item, p);
  if (QRVSCreateTrendFile(p, VT_R8, 8, records) != 0) Fail(std::string("cannot create ") + p);
  CQRVSTrendFileAccess file;
  if (file.Open(p, 0, 0xC0000000u, 3, 0) != 0) Fail(std::string("cannot open ") + p);
  const uint32_t wrapAt = records / 5 * 2;
  for (uint32_t written = 0; written < records; ++written) {
    uint8_t* rec = file.RecordAt((wrapAt + written) % records);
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
}

sqlite3* BuildDatabase(const std::string& path, uint32_t records) {
  sqlite3* db = OpenDatabase(path);
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO samples VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  for (uint32_t written = 0; written < records; ++written) {
    sqlite3_bind_int64(insert, 1, kFirstTime + static_cast<int64_t>(written));
    sqlite3_bind_int(insert, 2, 0xC0);
    sqlite3_bind_double(insert, 3, written * 0.5);
    if (sqlite3_step(insert) != SQLITE_DONE) Fail("insert failed");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return db;
}

bool LargeRingWanted() {
  const char* large = std::getenv("QRK_BENCH_LARGE");
  return large != nullptr && std::strcmp(large, "1") == 0;
}

// One store for the whole run: the trend storage (read items, the append
// item), the databases beside it, and a second storage of 100,000 items
// for the listing, made on first use.
struct Store {
  qrktest::TempDir dir{"qrk-sqlite-bench"};
  std::string base = dir.path() + "/trend";
  std::string listingBase = dir.path() + "/listing";
  std::string registry = dir.path() + "/registry.ini";
  Ring ring{1000000, u"BENCH.R8"};
  Ring large{10000000, u"BENCH.R8L"};
  Ring fresh{1000000, u"BENCH.R8F"};  // the same ring, read by forked children only
  std::string ringDbPath = dir.path() + "/ring.db";
  sqlite3* writeDb = nullptr;
  std::string startedBase;

  Store() {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", registry.c_str(), 1);
    // Room for a full range and its two bounding values; a listing of every item.
    std::ofstream(registry) << "[OPCHDA\\" << base << "\\NumRec]\nTrend=100000\n"
                            << "[OPCHDA\\" << listingBase << "\\Opc]\nMaxItems=" << kListedItems << "\n";
    BuildTrendFile(base, "BENCH.R8", ring.records);
    ring.db = BuildDatabase(ringDbPath, ring.records);
    BuildTrendFile(base, "BENCH.R8F", fresh.records);
    if (LargeRingWanted()) {
      BuildTrendFile(base, "BENCH.R8L", large.records);
      large.db = BuildDatabase(dir.path() + "/large.db", large.records);
    }
    char p[MAX_PATH];
    QRVSGetTrFilePath(base.c_str(), 1, 1, "BENCH.W", p);
    if (QRVSCreateTrendFile(p, VT_R8, 8, kAppendSlots) != 0) Fail("cannot create the append item");
    // The engine's item, whose file the engine makes at start.
    std::ofstream(base + "/Historian.conf") << "item 1 BENCH.E R8 " << kAppendSlots << "\n";
    writeDb = OpenDatabase(dir.path() + "/write.db");
    Start(base);
  }

  // Stops the historian and closes the databases; the directory goes with
  // `dir`.
  ~Store() {
    if (!startedBase.empty()) QRKHDAStopHistorian();
    for (sqlite3* db : {ring.db, large.db, writeDb}) sqlite3_close_v2(db);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // (Re)starts the historian on one of the two storages.
  void Start(const std::string& which) {
    if (startedBase == which) return;
    if (!startedBase.empty()) QRKHDAStopHistorian();
    if (QRKHDAStartHistorian(which.c_str()) != 0) Fail("historian start failed on " + which);
    startedBase = which;
  }

  // Item i lies in period i % 4; every tenth also in period 1 (listed once).
  void MakeListingItems() {
    static bool made = false;
    if (made) return;
    made = true;
    for (DWORD period : kListingPeriods) {
      char path[MAX_PATH];
      QRVSGetTrFilePath(listingBase.c_str(), period, 0, nullptr, path);
      std::filesystem::create_directories(path);
    }
    for (int i = 0; i < kListedItems; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "TAG%06d", i);
      Touch(kListingPeriods[i % 4], name);
      if (i % 10 == 5) Touch(1, name);
    }
  }
  void Touch(DWORD period, const char* name) {
    char path[MAX_PATH];
    if (QRVSGetTrFilePath(listingBase.c_str(), period, 1, name, path) != 0) Fail("path");
    const int fd = ::open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) Fail(std::string("cannot create ") + path);
    ::close(fd);
  }
  static constexpr DWORD kListingPeriods[4] = {1, 10, 60, 600};
};

// Made by the first benchmark that needs it, deleted at the end of main
// (the forked children leave with _exit and so never delete it).
Store* g_store = nullptr;
Store& TheStore() {
  if (g_store == nullptr) g_store = new Store();
  return *g_store;
}

// ---- The reads ------------------------------------------------------------------
enum class Where { kNewest, kMiddle, kOldest };
enum class Direction { kForward, kBackward, kForwardBounds };

struct ReadCase {
  bool large;
  Where where;
  Direction direction;
};

// The first and last time of the range a case reads (inclusive).
void RangeOf(const ReadCase& c, uint32_t records, int64_t* lo, int64_t* hi) {
  *lo = kFirstTime + 100;  // near the oldest
  if (c.where == Where::kNewest) *lo = kFirstTime + records - kRange - 100;
  if (c.where == Where::kMiddle) *lo = kFirstTime + records / 2;
  *hi = *lo + kRange - 1;
}

DWORD ValuesOf(const ReadCase& c) { return c.direction == Direction::kForwardBounds ? kRange + 2 : kRange; }

Ring* RingOf(const ReadCase& c) {
  Store& store = TheStore();
  Ring* ring = c.large ? &store.large : &store.ring;
  return ring->db != nullptr ? ring : nullptr;
}

// One library read; false (and the state told) when the answer is not the
// expected one.
bool LibraryRead(benchmark::State& state, const ReadCase& c, const Ring& ring) {
  int64_t lo, hi;
  RangeOf(c, ring.records, &lo, &hi);
  // Half a second outside the first and last value, so that with bounds
  // the records just outside are the bounding values.
  const FILETIME before = Shift(At(lo), -kHalfSecond);
  const FILETIME after = Shift(At(hi), kHalfSecond);
  const bool backward = c.direction == Direction::kBackward;
  const DWORD numValues = ValuesOf(c);
  ValueList* list = nullptr;
  const HRESULT hr = QRKHDAReadRaw(backward ? after : before, backward ? before : after, numValues,
                                   c.direction == Direction::kForwardBounds, ring.item, 0, &list);
  const bool ok = hr == 0 && list->count == numValues;
  if (!ok) {
    state.SkipWithError(("library read: result " + std::to_string(hr) + ", " +
                         std::to_string(list != nullptr ? list->count : 0) + " values")
                            .c_str());
  } else {
    benchmark::DoNotOptimize(list->values[numValues - 1].dblVal);
  }
  QRKHDAFreeValueList(list);
  return ok;
}

// The prepared statements of one database, kept across calls.
struct Statements {
  sqlite3_stmt* forward = nullptr;
  sqlite3_stmt* backward = nullptr;
  sqlite3_stmt* before = nullptr;  // the value before a time
  sqlite3_stmt* after = nullptr;   // the value after a time
  sqlite3_stmt* atOrBefore = nullptr;

  explicit Statements(sqlite3* db) {
    Prepare(db, "SELECT time, quality, value FROM samples WHERE time >= ?1 AND time <= ?2 "
                "ORDER BY time LIMIT ?3", &forward);
    Prepare(db, "SELECT time, quality, value FROM samples WHERE time >= ?1 AND time <= ?2 "
                "ORDER BY time DESC LIMIT ?3", &backward);
    Prepare(db, "SELECT time, quality, value FROM samples WHERE time < ?1 ORDER BY time DESC LIMIT 1",
            &before);
    Prepare(db, "SELECT time, quality, value FROM samples WHERE time > ?1 ORDER BY time LIMIT 1",
            &after);
    Prepare(db, "SELECT time, quality, value FROM samples WHERE time <= ?1 ORDER BY time DESC LIMIT 1",
            &atOrBefore);
  }
  static void Prepare(sqlite3* db, const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v2(db, sql, -1, statement, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
  }
};

Statements& StatementsOf(sqlite3* db) {
  static std::vector<std::pair<sqlite3*, std::unique_ptr<Statements>>> all;
  for (auto& [key, statements] : all) {
    if (key == db) return *statements;
  }
  all.emplace_back(db, std::make_unique<Statements>(db));
  return *all.back().second;
}

// The caller's result, allocated as the library allocates it.
struct Result {
  ValueList* list = nullptr;
  DWORD capacity = 0;

  bool Allocate(DWORD count) {
    list = static_cast<ValueList*>(CoTaskMemAlloc(sizeof(ValueList)));
    if (list == nullptr) return false;
    list->count = 0;
    list->timeStamps = static_cast<FILETIME*>(CoTaskMemAlloc(count * sizeof(FILETIME)));
    list->qualities = static_cast<DWORD*>(CoTaskMemAlloc(count * sizeof(DWORD)));
    list->values = static_cast<VARIANT*>(CoTaskMemAlloc(count * sizeof(VARIANT)));
    capacity = count;
    return list->timeStamps != nullptr && list->qualities != nullptr && list->values != nullptr;
  }
  void Put(int64_t time, DWORD quality, double value) {
    if (list->count == capacity) return;
    const DWORD i = list->count++;
    list->timeStamps[i] = At(time);
    list->qualities[i] = quality;
    VARIANT& v = list->values[i];
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
  }
  // The rows of a stepped statement, then it is reset.
  void PutRows(sqlite3_stmt* statement) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Put(sqlite3_column_int64(statement, 0), static_cast<DWORD>(sqlite3_column_int(statement, 1)),
          sqlite3_column_double(statement, 2));
    }
    sqlite3_reset(statement);
  }
};

void PutBound(Result* result, sqlite3_stmt* statement, int64_t time) {
  sqlite3_bind_int64(statement, 1, time);
  result->PutRows(statement);
}

bool SqliteRead(benchmark::State& state, const ReadCase& c, const Ring& ring) {
  int64_t lo, hi;
  RangeOf(c, ring.records, &lo, &hi);
  Statements& s = StatementsOf(ring.db);
  const DWORD numValues = ValuesOf(c);
  Result result;
  bool ok = result.Allocate(numValues);
  if (ok) {
    const bool backward = c.direction == Direction::kBackward;
    const bool bounds = c.direction == Direction::kForwardBounds;
    if (bounds) PutBound(&result, s.before, lo);
    sqlite3_stmt* range = backward ? s.backward : s.forward;
    sqlite3_bind_int64(range, 1, lo);
    sqlite3_bind_int64(range, 2, hi);
    sqlite3_bind_int(range, 3, static_cast<int>(kRange));
    result.PutRows(range);
    if (bounds) PutBound(&result, s.after, hi);
    ok = result.list->count == numValues;
  }
  if (!ok) {
    state.SkipWithError("sqlite read: not the expected values");
  } else {
    benchmark::DoNotOptimize(result.list->values[numValues - 1].dblVal);
  }
  QRKHDAFreeValueList(result.list);
  return ok;
}

// The floor: the result allocated and filled from records already at hand
// (a plain array in the trend record layout), then freed.
struct FloorRecords {
  std::vector<uint8_t> bytes;
  static constexpr size_t kSize = 20;
  explicit FloorRecords(uint32_t count) : bytes(count * kSize) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* rec = &bytes[i * kSize];
      const int32_t t = kFirstTime + static_cast<int32_t>(i);
      const uint32_t quality = 0xC0;
      const double value = i * 0.5;
      rec[0] = 0x80;
      std::memcpy(rec + 4, &quality, 4);
      std::memcpy(rec + 8, &t, 4);
      std::memcpy(rec + 12, &value, 8);
    }
  }
};

bool FillFloor(benchmark::State& state, DWORD count) {
  static const FloorRecords records(kLongRange);
  Result result;
  bool ok = result.Allocate(count);
  if (ok) {
    const uint8_t* rec = records.bytes.data();
    for (DWORD i = 0; i < count; ++i, rec += FloorRecords::kSize) {
      int32_t t;
      uint32_t quality;
      double value;
      std::memcpy(&quality, rec + 4, 4);
      std::memcpy(&t, rec + 8, 4);
      std::memcpy(&value, rec + 12, 8);
      result.Put(t, quality, value);
    }
    benchmark::DoNotOptimize(result.list->values[count - 1].dblVal);
  } else {
    state.SkipWithError("floor: out of memory");
  }
  QRKHDAFreeValueList(result.list);
  return ok;
}

enum class Side { kLibrary, kSqlite };

void BM_Read(benchmark::State& state, ReadCase c, Side side) {
  const Ring* ring = RingOf(c);
  if (ring == nullptr) {
    state.SkipWithError("the 10,000,000-record ring is built with QRK_BENCH_LARGE=1");
    return;
  }
  TheStore().Start(TheStore().base);
  for (auto _ : state) {
    if (!(side == Side::kLibrary ? LibraryRead(state, c, *ring) : SqliteRead(state, c, *ring))) break;
  }
  state.SetItemsProcessed(state.iterations() * ValuesOf(c));
}

void BM_Floor(benchmark::State& state, DWORD count, bool large) {
  if (large && !LargeRingWanted()) {
    state.SkipWithError("the 10,000,000-record ring is built with QRK_BENCH_LARGE=1");
    return;
  }
  for (auto _ : state) {
    if (!FillFloor(state, count)) break;
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// ---- Reads of 10 and of 100,000 values ------------------------------------------------
// Forward, no bounds, ending 100 records before the newest of the
// 1,000,000-record ring.
bool CountRead(benchmark::State& state, DWORD count, Side side) {
  const Ring& ring = TheStore().ring;
  const int64_t hi = kFirstTime + ring.records - 100;
  const int64_t lo = hi - count + 1;
  if (side == Side::kLibrary) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(Shift(At(lo), -kHalfSecond), Shift(At(hi), kHalfSecond), count, FALSE, ring.item,
                                     0, &list);
    const bool ok = hr == 0 && list->count == count;
    if (!ok) state.SkipWithError(("library read: result " + std::to_string(hr)).c_str());
    QRKHDAFreeValueList(list);
    return ok;
  }
  Statements& s = StatementsOf(ring.db);
  Result result;
  bool ok = result.Allocate(count);
  if (ok) {
    sqlite3_bind_int64(s.forward, 1, lo);
    sqlite3_bind_int64(s.forward, 2, hi);
    sqlite3_bind_int(s.forward, 3, static_cast<int>(count));
    result.PutRows(s.forward);
    ok = result.list->count == count;
  }
  if (!ok) state.SkipWithError("sqlite read: not the expected values");
  QRKHDAFreeValueList(result.list);
  return ok;
}

void BM_CountRead(benchmark::State& state, DWORD count, Side side) {
  TheStore().Start(TheStore().base);
  for (auto _ : state) {
    if (!CountRead(state, count, side)) break;
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// ---- The resampled read -------------------------------------------------------------
// 2,880 ten-second intervals over the newest 28,800 seconds (ending 100
// records before the newest), each holding the latest value at or before
// it. SQLite: the value at or before each grid time, one lookup each.
bool Resample(benchmark::State& state, Side side) {
  const Ring& ring = TheStore().ring;
  const int64_t last = kFirstTime + ring.records - 100;
  const int64_t first = last - static_cast<int64_t>(kGrid - 1) * kGridInterval;
  if (side == Side::kLibrary) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadProcessedTrend(At(first), At(last), kGridInterval, ring.item, 0, &list);
    const bool ok = hr == 0 && list->count == kGrid;
    if (!ok) state.SkipWithError(("library resampled read: result " + std::to_string(hr)).c_str());
    QRKHDAFreeValueList(list);
    return ok;
  }
  Statements& s = StatementsOf(ring.db);
  Result result;
  bool ok = result.Allocate(kGrid);
  if (ok) {
    for (DWORD k = 0; k < kGrid; ++k) {
      const DWORD before = result.list->count;
      PutBound(&result, s.atOrBefore, first + static_cast<int64_t>(k) * kGridInterval);
      if (result.list->count == before + 1) result.list->timeStamps[before] = At(first + k * kGridInterval);
    }
    ok = result.list->count == kGrid;
  }
  if (!ok) state.SkipWithError("sqlite resampled read: not the expected values");
  QRKHDAFreeValueList(result.list);
  return ok;
}

void BM_Resample(benchmark::State& state, Side side) {
  Store& store = TheStore();
  store.Start(store.base);
  static const bool closeStarted = QRKHDAStartCloseHistorian(store.base.c_str()) == 0;
  if (!closeStarted) {
    state.SkipWithError("close historian start failed");
    return;
  }
  for (auto _ : state) {
    if (!Resample(state, side)) break;
  }
  state.SetItemsProcessed(state.iterations() * kGrid);
}

// The floor of the resampled read: its result made from records at hand,
// one record every ten, and freed.
void BM_ResampleFloor(benchmark::State& state) {
  static const FloorRecords records(kGrid * kGridInterval);
  for (auto _ : state) {
    Result result;
    if (!result.Allocate(kGrid)) {
      state.SkipWithError("floor: out of memory");
      break;
    }
    for (DWORD k = 0; k < kGrid; ++k) {
      const uint8_t* rec = records.bytes.data() + static_cast<size_t>(k) * kGridInterval * FloorRecords::kSize;
      int32_t t;
      uint32_t quality;
      double value;
      std::memcpy(&quality, rec + 4, 4);
      std::memcpy(&t, rec + 8, 4);
      std::memcpy(&value, rec + 12, 8);
      result.Put(t, quality, value);
    }
    benchmark::DoNotOptimize(result.list->values[kGrid - 1].dblVal);
    QRKHDAFreeValueList(result.list);
  }
  state.SetItemsProcessed(state.iterations() * kGrid);
}

// The memcpy floor: the records of an answer copied as they lie, into a
// buffer allocated and freed each time, without making a result of them.
void BM_MemcpyFloor(benchmark::State& state, DWORD count) {
  static const FloorRecords records(kLongRange);
  const size_t bytes = static_cast<size_t>(count) * FloorRecords::kSize;
  for (auto _ : state) {
    void* copy = std::malloc(bytes);
    if (copy == nullptr) {
      state.SkipWithError("out of memory");
      break;
    }
    std::memcpy(copy, records.bytes.data(), bytes);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    std::free(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// ---- Read at 1,000 times -----------------------------------------------------------
const std::vector<int64_t>& AtTimes() {
  static const std::vector<int64_t> times = [] {
    std::vector<int64_t> t;
    std::mt19937 random(7);
    for (int i = 0; i < kAtTimes; ++i) t.push_back(kFirstTime + random() % TheStore().ring.records);
    return t;
  }();
  return times;
}

bool LibraryAtTime(benchmark::State& state) {
  static const std::vector<FILETIME> times = [] {
    std::vector<FILETIME> t;
    for (int64_t s : AtTimes()) t.push_back(At(s));
    return t;
  }();
  ValueList* list = nullptr;
  const HRESULT hr = QRKHDAReadRawAtTime(static_cast<DWORD>(times.size()), times.data(),
                                         TheStore().ring.item, 0, &list);
  const bool ok = hr == 0 && list->count == times.size();
  if (!ok) {
    state.SkipWithError(("library read at times: result " + std::to_string(hr)).c_str());
  } else {
    benchmark::DoNotOptimize(list->values[0].dblVal);
  }
  QRKHDAFreeValueList(list);
  return ok;
}

bool SqliteAtTime(benchmark::State& state) {
  Statements& s = StatementsOf(TheStore().ring.db);
  Result result;
  bool ok = result.Allocate(kAtTimes);
  if (ok) {
    for (int64_t t : AtTimes()) PutBound(&result, s.atOrBefore, t);
    ok = result.list->count == static_cast<DWORD>(kAtTimes);
  }
  if (!ok) {
    state.SkipWithError("sqlite read at times: not the expected values");
  } else {
    benchmark::DoNotOptimize(result.list->values[0].dblVal);
  }
  QRKHDAFreeValueList(result.list);
  return ok;
}

void BM_AtTime(benchmark::State& state, Side side) {
  TheStore().Start(TheStore().base);
  for (auto _ : state) {
    if (!(side == Side::kLibrary ? LibraryAtTime(state) : SqliteAtTime(state))) break;
  }
  state.SetItemsProcessed(state.iterations() * kAtTimes);
}

// ---- One durable append --------------------------------------------------------------
void BM_AppendLibrary(benchmark::State& state) {
  TheStore().Start(TheStore().base);
  FILETIME time{};
  DWORD quality = 0xC0;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R8;
  value.dblVal = 1.25;
  ValueList list{1, &time, &quality, &value};
  for (auto _ : state) {
    if (QRKHDAAppendRaw(u"BENCH.W", 1, &list) != 0) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One value through the trend engine, written out and made durable by the
// flush of its item.
void BM_AppendEngine(benchmark::State& state) {
  TheStore().Start(TheStore().base);
  static int32_t next = kFirstTime;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R8;
  value.dblVal = 1.25;
  for (auto _ : state) {
    if (QRKHDAPutValue(1, u"BENCH.E", next++, 0xC0, &value) != 0 || QRKHDACacheFlush(1, u"BENCH.E") != 0) {
      state.SkipWithError("engine append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: a record's bytes written at the next slot of a ring file made
// as the store makes its files, then the data sync; the file stays open.
void BM_AppendFloor(benchmark::State& state) {
  static const std::string path = [] {
    const std::string p = TheStore().dir.path() + "/floor.ring";
    if (QRVSCreateTrendFile(p.c_str(), VT_R8, 8, kAppendSlots) != 0) Fail("cannot create the floor's file");
    return p;
  }();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path);
  static uint32_t slot = 0;
  uint8_t record[20] = {0x80, 0, 0, 0, 0xC0};
  for (auto _ : state) {
    std::memcpy(record + 8, &slot, sizeof slot);
    const off_t at = 32 + static_cast<off_t>(slot) * sizeof record;
    if (::pwrite(fd, record, sizeof record, at) != static_cast<ssize_t>(sizeof record) || ::fdatasync(fd) != 0) {
      state.SkipWithError("floor write failed");
      break;
    }
    slot = (slot + 1) % kAppendSlots;
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// One autocommit INSERT of the next time, with the synchronous setting given.
void BM_AppendSqlite(benchmark::State& state, const char* synchronous) {
  sqlite3* db = TheStore().writeDb;
  Exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str());
  static int64_t next = kFirstTime;
  sqlite3_stmt* insert = nullptr;
  Statements::Prepare(db, "INSERT INTO samples VALUES (?1, ?2, ?3)", &insert);
  for (auto _ : state) {
    sqlite3_bind_int64(insert, 1, next++);
    sqlite3_bind_int(insert, 2, 0xC0);
    sqlite3_bind_double(insert, 3, 1.25);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  state.SetItemsProcessed(state.iterations());
}

#if defined(QRK_BENCH_RRDTOOL)
// One update of an RRD of one gauge and as many rows as the ring (a row a
// second), then fdatasync of the file: RRDtool itself leaves its writes to
// the page cache.
void BM_AppendRrdtool(benchmark::State& state) {
  static const std::string path = [] {
    const std::string p = TheStore().dir.path() + "/append.rrd";
    const std::string rows = "RRA:LAST:0.5:1:" + std::to_string(kAppendSlots);
    const char* definition[] = {"DS:v:GAUGE:600:U:U", rows.c_str()};
    rrd_clear_error();
    if (rrd_create_r(p.c_str(), 1, kFirstTime, 2, definition) != 0) Fail("rrd_create: " + std::string(rrd_get_error()));
    return p;
  }();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path);
  static int64_t next = kFirstTime + 1;
  for (auto _ : state) {
    const std::string update = std::to_string(next++) + ":1.25";
    const char* updates[] = {update.c_str()};
    if (rrd_update_r(path.c_str(), nullptr, 1, updates) != 0 || ::fdatasync(fd) != 0) {
      state.SkipWithError(("rrd_update: " + std::string(rrd_get_error())).c_str());
      rrd_clear_error();
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
#endif

// ---- The item listing --------------------------------------------------------------
bool LibraryListing(benchmark::State& state) {
  ItemIDList* list = nullptr;
  const HRESULT hr = QRKHDAReadItemIDs(0, nullptr, &list);
  const bool ok = hr == 0 && list->count == static_cast<DWORD>(kListedItems);
  if (!ok) {
    state.SkipWithError(("listing: result " + std::to_string(hr) + ", " +
                         std::to_string(list != nullptr ? list->count : 0) + " items")
                            .c_str());
  }
  QRKHDAFreeItemIDList(list);
  return ok;
}

// The trend root and its period directories, read as they are, nothing
// more: no status queries, no names kept.
long BareDirectoryRead(const std::string& root) {
  long entries = 0;
  DIR* top = opendir(root.c_str());
  if (top == nullptr) return 0;
  while (const dirent* period = readdir(top)) {
    if (std::strncmp(period->d_name, "Period", 6) != 0) continue;
    DIR* dir = opendir((root + "/" + period->d_name).c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      benchmark::DoNotOptimize(entry->d_name[0]);
      ++entries;
    }
    closedir(dir);
  }
  closedir(top);
  return entries;
}

// The directory holding the period directories: the search pattern of
// the period directories without its last component.
std::string TrendRoot(const std::string& base) {
  char path[MAX_PATH];
  if (QRVSGetTrFilePath(base.c_str(), 0, 0, "Period*", path) != 0) Fail("trend root path");
  const std::string pattern = path;
  return pattern.substr(0, pattern.find_last_of('/'));
}

void BM_ListingLibrary(benchmark::State& state) {
  Store& store = TheStore();
  store.MakeListingItems();
  store.Start(store.listingBase);
  for (auto _ : state) {
    if (!LibraryListing(state)) break;
  }
  state.counters["items"] = kListedItems;
}

void BM_ListingReaddir(benchmark::State& state) {
  Store& store = TheStore();
  store.MakeListingItems();
  const std::string root = TrendRoot(store.listingBase);
  long entries = 0;
  for (auto _ : state) entries = BareDirectoryRead(root);
  if (entries < kListedItems) state.SkipWithError(("bare read found " + std::to_string(entries)).c_str());
  state.counters["entries"] = static_cast<double>(entries);
}

// ---- Tracing -----------------------------------------------------------------------
// The two records an entry point writes, as the library writes them.
constexpr DWORD kLayerOpcIf = 0x01000000;
constexpr DWORD kLayerAccessLib = 0x02000000;
constexpr int kTraceLevel = 3;
const _QRVSLogLayerInf kLayers[] = {{kLayerOpcIf, "OPC IF"}, {kLayerAccessLib, "Access Lib"}};

void TraceCall(CQRVSLogEx& log, HRESULT result) {
  static constexpr char kName[] = "QRKHDAReadRaw";
  log.PutLog(kTraceLevel, kLayerOpcIf, kLayerAccessLib, kName, kQRVSLogEnd);
  log.PutLog(kTraceLevel, kLayerAccessLib, kLayerOpcIf, kName, VT_INT, &result,
             static_cast<int>(sizeof(result)), kQRVSLogEnd);
}

CQRVSLogEx* LogAtLevel(const char* level, const char* name) {
  TheStore();  // the log directory
  const char* saved = std::getenv("QRV_LOG_LEVEL");
  const std::string restore = saved != nullptr ? saved : "";
  setenv("QRV_LOG_LEVEL", level, 1);
  auto* log = new CQRVSLogEx();
  if (log->Create(name, 2, kLayers) != 0) Fail("log create failed");
  if (saved != nullptr) {
    setenv("QRV_LOG_LEVEL", restore.c_str(), 1);
  } else {
    unsetenv("QRV_LOG_LEVEL");
  }
  return log;
}

void BM_TraceRecords(benchmark::State& state, bool included) {
  static CQRVSLogEx* excluding = LogAtLevel("2", "bench-trace-off");
  static CQRVSLogEx* including = LogAtLevel("3", "bench-trace-on");
  CQRVSLogEx& log = included ? *including : *excluding;
  HRESULT result = 0;
  for (auto _ : state) {
    TraceCall(log, result);
    benchmark::ClobberMemory();
  }
  state.counters["records_per_call"] = included ? 2 : 0;
}

// An entry point whose body refuses its arguments at once: the call is its
// trace records and little more.
void BM_TraceEntryPoint(benchmark::State& state) {
  TheStore().Start(TheStore().base);
  for (auto _ : state) {
    if (QRKHDAReadItemIDs(0, nullptr, nullptr) != E_INVALIDARG) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
  state.counters["level_includes"] = g_qrvsLogDefault.Enabled(kTraceLevel) ? 1 : 0;
}

// ---- Peak resident memory of one operation ---------------------------------------------
long StatusKb(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      kb = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return kb;
}

// Runs `operation` once in a forked child, after giving the heap's free
// pages back and resetting the child's peak to its resident memory of the
// moment (clear_refs 5); the counters are the peak after it and how far it
// rose. What the parent holds (mappings kept across calls, the SQLite page
// cache) is counted in both. `prepare` runs in the parent first.
template <typename Prepare, typename Operation>
void PeakRss(benchmark::State& state, Prepare prepare, Operation operation) {
  if (!prepare(state)) return;
  long peak = -1, added = -1;
  for (auto _ : state) {
    int pipes[2];
    if (pipe(pipes) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(pipes[0]);
      long out[2] = {-1, -1};
#if defined(__GLIBC__)
      // Heap pages freed by earlier operations go back to the system, so
      // that what this one allocates shows as new resident memory.
      malloc_trim(0);
#endif
      FILE* clear = std::fopen("/proc/self/clear_refs", "w");
      const bool reset = clear != nullptr && std::fputs("5", clear) >= 0 && std::fclose(clear) == 0;
      const long before = reset ? StatusKb("VmHWM") : -1;
      if (before >= 0 && operation(state)) {
        out[0] = StatusKb("VmHWM");
        out[1] = out[0] - before;
      }
      if (write(pipes[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(1);
      _exit(0);
    }
    close(pipes[1]);
    long in[2] = {-1, -1};
    const bool got = child > 0 && read(pipes[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
    close(pipes[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (!got || in[0] < 0) {
      state.SkipWithError("the peak could not be measured in the child");
      return;
    }
    peak = in[0];
    added = in[1];
  }
  state.counters["peak_kb"] = static_cast<double>(peak);
  state.counters["added_kb"] = static_cast<double>(added);
}

// ---- Registration ------------------------------------------------------------------------
const char* WhereName(Where w) {
  return w == Where::kNewest ? "newest" : (w == Where::kMiddle ? "middle" : "oldest");
}
const char* DirectionName(Direction d) {
  return d == Direction::kForward ? "forward" : (d == Direction::kBackward ? "backward" : "forward_bounds");
}

void RegisterAll() {
  using benchmark::RegisterBenchmark;
  std::vector<ReadCase> cases;
  for (Where w : {Where::kNewest, Where::kMiddle, Where::kOldest}) {
    for (Direction d : {Direction::kForward, Direction::kBackward, Direction::kForwardBounds}) {
      cases.push_back({false, w, d});
    }
  }
  for (Direction d : {Direction::kForward, Direction::kBackward, Direction::kForwardBounds}) {
    cases.push_back({true, Where::kOldest, d});
  }
  for (const ReadCase& c : cases) {
    const std::string name = std::string("read/") + (c.large ? "10M" : "1M") + "/" + WhereName(c.where) +
                             "/" + DirectionName(c.direction) + "/";
    RegisterBenchmark((name + "library").c_str(), BM_Read, c, Side::kLibrary)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark((name + "sqlite").c_str(), BM_Read, c, Side::kSqlite)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark((name + "floor").c_str(), BM_Floor, ValuesOf(c), c.large)->Unit(benchmark::kMicrosecond);
  }
  for (const DWORD count : {kShortRange, kLongRange}) {
    const std::string name = "count/" + std::to_string(count) + "/";
    RegisterBenchmark((name + "library").c_str(), BM_CountRead, count, Side::kLibrary)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark((name + "sqlite").c_str(), BM_CountRead, count, Side::kSqlite)->Unit(benchmark::kMicrosecond);
    RegisterBenchmark((name + "floor").c_str(), BM_Floor, count, false)->Unit(benchmark::kMicrosecond);
  }
  for (const DWORD count : {kRange + 2, kLongRange}) {
    RegisterBenchmark(("memcpy/" + std::to_string(count)).c_str(), BM_MemcpyFloor, count)
        ->Unit(benchmark::kMicrosecond);
  }
  RegisterBenchmark("resample/library", BM_Resample, Side::kLibrary)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("resample/sqlite", BM_Resample, Side::kSqlite)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("resample/floor", BM_ResampleFloor)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("at_time/library", BM_AtTime, Side::kLibrary)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("at_time/sqlite", BM_AtTime, Side::kSqlite)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("at_time/floor", BM_Floor, static_cast<DWORD>(kAtTimes), false)->Unit(benchmark::kMicrosecond);
  // Each append waits for the device: a fixed count keeps the run short.
  RegisterBenchmark("append/library", BM_AppendLibrary)->Unit(benchmark::kMicrosecond)->Iterations(2000);
  RegisterBenchmark("append/engine", BM_AppendEngine)->Unit(benchmark::kMicrosecond)->Iterations(2000);
  RegisterBenchmark("append/floor", BM_AppendFloor)->Unit(benchmark::kMicrosecond)->Iterations(2000);
  RegisterBenchmark("append/sqlite_full", BM_AppendSqlite, "FULL")->Unit(benchmark::kMicrosecond)->Iterations(2000);
#if defined(QRK_BENCH_RRDTOOL)
  RegisterBenchmark("append/rrdtool", BM_AppendRrdtool)->Unit(benchmark::kMicrosecond)->Iterations(2000);
#endif
  RegisterBenchmark("append/sqlite_normal", BM_AppendSqlite, "NORMAL")->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("trace/level_excludes", BM_TraceRecords, false)->Unit(benchmark::kNanosecond);
  RegisterBenchmark("trace/level_includes", BM_TraceRecords, true)->Unit(benchmark::kNanosecond);
  RegisterBenchmark("trace/entry_point", BM_TraceEntryPoint)->Unit(benchmark::kNanosecond);

  // Warm: the same operation ran once in the parent, as in a server that
  // has read the file before. First: a file this process never read (the
  // library) and a connection of the child's own (SQLite).
  const ReadCase newest{false, Where::kNewest, Direction::kForwardBounds};
  const ReadCase oldest{false, Where::kOldest, Direction::kForwardBounds};
  auto peak = [](const char* name, auto prepare, auto operation) {
    RegisterBenchmark(name, [prepare, operation](benchmark::State& state) {
      PeakRss(state, prepare, operation);
    })->Iterations(1);
  };
  auto onTrend = [] { TheStore().Start(TheStore().base); };
  for (const ReadCase& c : {newest, oldest}) {
    const std::string key = std::string("peak_rss/read/1M/") + WhereName(c.where) + "/forward_bounds/";
    auto library = [c](benchmark::State& s) { return LibraryRead(s, c, TheStore().ring); };
    auto sqlite = [c](benchmark::State& s) { return SqliteRead(s, c, TheStore().ring); };
    peak((key + "library").c_str(), [=](benchmark::State& s) { return onTrend(), library(s); }, library);
    peak((key + "sqlite").c_str(), [=](benchmark::State& s) { return onTrend(), sqlite(s); }, sqlite);
  }
  for (const ReadCase& c : {newest, oldest}) {
    const std::string key = std::string("peak_rss/first_read/1M/") + WhereName(c.where) + "/forward_bounds/";
    peak((key + "library").c_str(), [=](benchmark::State&) { return onTrend(), true; },
         [c](benchmark::State& s) { return LibraryRead(s, c, TheStore().fresh); });
    peak((key + "sqlite").c_str(), [](benchmark::State&) { return true; }, [c](benchmark::State& s) {
      Ring own = TheStore().ring;
      if (sqlite3_open_v2(TheStore().ringDbPath.c_str(), &own.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        return false;
      }
      return SqliteRead(s, c, own);
    });
  }

  // The listing last: it moves the historian to the other storage.
  RegisterBenchmark("listing/library", BM_ListingLibrary)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("listing/readdir", BM_ListingReaddir)->Unit(benchmark::kMillisecond);
  peak("peak_rss/listing/library", [](benchmark::State& s) {
    TheStore().MakeListingItems();
    TheStore().Start(TheStore().listingBase);
    return LibraryListing(s);
  }, [](benchmark::State& s) { return LibraryListing(s); });
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_store;  // its directory in the temporary folder, hundreds of MB
  return 0;
}
