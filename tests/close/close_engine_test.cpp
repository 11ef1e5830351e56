// The close engine over a fake callback table: a raw read that answers from
// a fixed list of values (in pages, like the library's), a close read-back
// from the real close files; the closes are written into real close files
// in a temporary store and read back with the close-data library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "QRVSvrLog.h"
#include "temp_dir.h"

namespace {

constexpr int32_t kHour = 3600;
constexpr int32_t kDay = 86400;
// 2024-03-05 00:00:00 UTC: the start of a day.
constexpr int32_t kT0 = 1709596800;

// Times are whole seconds since 1970. The tests use 0xC0 for a value that counts and 0x00 for one
// that is left out of the averages.
struct RawValue {
  int32_t time;
  double value;
  DWORD quality;
};

// ---- The fake table ------------------------------------------------------------

struct Fake {
  std::mutex mutex;
  // The order matters: FakeReadRaw takes the last value earlier than the start as the bound and
  // the front of its range as the earliest one.
  std::vector<RawValue> values;  // ascending
  DWORD pageSize = 1000;         // entries per raw read when numValues is 0
  // While nonzero, FakeReadRaw returns it before a list is allocated, so the caller's result
  // pointer stays untouched.
  HRESULT failWith = 0;          // a raw read's answer instead of values
  // Atomic so that a test can read the counters without the mutex while the timer thread is still
  // calling in. SetUp does not reset them, so tests compare a count taken before with one taken
  // after.
  std::atomic<int> rawCalls{0};
  std::atomic<int> closeCalls{0};
  // A raw read waits here while `hold` is set.
  bool hold = false;
  // Set under the mutex once a read has entered. A test waits for it to know that the pass really
  // is inside the table.
  bool inside = false;
  // Signals in both directions: the read announces `inside` to the test, and the test announces to
  // the read that `hold` was cleared.
  std::condition_variable changed;
  std::string basePath;
};
// The callbacks carry no context argument, so the table's functions and the tests share this one
// global. Tests fill it before a pass. Changes made once the engine has started go through the
// mutex, because a pass may run on another thread.
Fake g_fake;

FILETIME Ft(int64_t t) {
  const uint64_t v = static_cast<uint64_t>(t) * 10000000ull + QRK_FILETIME_OF_1970;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
int64_t Seconds(FILETIME ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>((v - QRK_FILETIME_OF_1970) / 10000000ull);
}

// Makes an empty list with room for `capacity` entries. The list and its three arrays are separate
// CoTaskMemAlloc blocks that nothing in this file frees, so they belong to whoever receives the
// result.
ValueList* NewList(DWORD capacity) {
  auto* list = static_cast<ValueList*>(CoTaskMemAlloc(sizeof(ValueList)));
  list->count = 0;
  list->timeStamps = static_cast<FILETIME*>(CoTaskMemAlloc(sizeof(FILETIME) * capacity));
  list->qualities = static_cast<DWORD*>(CoTaskMemAlloc(sizeof(DWORD) * capacity));
  list->values = static_cast<VARIANT*>(CoTaskMemAlloc(sizeof(VARIANT) * capacity));
  // CoTaskMemAlloc does not clear memory. A no-bound entry sets its quality alone, so its zero
  // time and its empty VARIANT come from the initialisation here.
  std::memset(list->timeStamps, 0, sizeof(FILETIME) * capacity);
  std::memset(list->qualities, 0, sizeof(DWORD) * capacity);
  for (DWORD i = 0; i < capacity; ++i) VariantInit(&list->values[i]);
  return list;
}

// Appends at `count` without a bounds check; the caller must make sure that count is below the
// list's capacity.
void Put(ValueList* list, const RawValue& v) {
  list->timeStamps[list->count] = Ft(v.time);
  list->qualities[list->count] = v.quality;
  list->values[list->count].vt = VT_R8;
  list->values[list->count].dblVal = v.value;
  ++list->count;
}

// The values of [start, end] in time order (start later than end: a backward
// read, newest first), with bounds first the value before start of a
// forward read (or a no-bound entry), at most numValues (or pageSize)
// entries, 0x27216004 when more were left.
HRESULT QRK_CDECL FakeReadRaw(FILETIME start, FILETIME end, DWORD numValues, BOOL bounds,
                              const WCHAR* itemId, DWORD, ValueList** result) {
  std::unique_lock<std::mutex> lock(g_fake.mutex);
  ++g_fake.rawCalls;
  g_fake.inside = true;
  g_fake.changed.notify_all();
  g_fake.changed.wait(lock, [] { return !g_fake.hold; });
  g_fake.inside = false;
  if (itemId == nullptr) return E_INVALIDARG;
  if (g_fake.failWith != 0) return g_fake.failWith;
  const bool forward = Seconds(start) <= Seconds(end);
  const int64_t from = forward ? Seconds(start) : Seconds(end);
  const int64_t to = forward ? Seconds(end) : Seconds(start);
  const DWORD capacity = numValues != 0 ? numValues : g_fake.pageSize;
  std::vector<RawValue> range;
  for (const RawValue& v : g_fake.values) {
    if (v.time >= from && v.time <= to) range.push_back(v);
  }
  if (!forward) std::reverse(range.begin(), range.end());
  const RawValue* before = nullptr;
  for (const RawValue& v : g_fake.values) {
    if (v.time < from) before = &v;
  }
  bounds = bounds && forward;
  if (range.empty() && !bounds) return static_cast<HRESULT>(0x27216005);
  ValueList* list = NewList(capacity);
  HRESULT hr = 0;
  if (bounds && (range.empty() || range.front().time != from)) {
    if (before != nullptr) {
      Put(list, *before);
    } else {
      list->qualities[list->count++] = QRKHDA_QUALITY_NOBOUND;
    }
  }
  for (const RawValue& v : range) {
    if (list->count == capacity) {
      hr = static_cast<HRESULT>(0x27216004);
      break;
    }
    Put(list, v);
  }
  *result = list;
  return hr;
}

// The newest valid record of the real close file between the two times (a
// backward read, newest first), as the library's read-all hands it out.
HRESULT QRK_CDECL FakeReadCloseAll(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD,
                                   DWORD closeKind, DWORD status, CQRKCloseDataRec** records,
                                   DWORD* count) {
  ++g_fake.closeCalls;
  std::string name;
  // Narrows character by character, which keeps the plain ASCII item names of these tests intact.
  for (const WCHAR* p = itemId; *p; ++p) name.push_back(static_cast<char>(*p));
  DWORD fileType = 0;
  char path[MAX_PATH];
  if (QRKHDACloseKindToCloseFileType(closeKind, &fileType) != 0) return E_INVALIDARG;
  if (QRKHDAGetCloseFilePath(g_fake.basePath.c_str(), fileType, name.c_str(), path) != 0) {
    return E_FAIL;
  }
  CQRKHDACloseDataFile file;
  HRESULT hr = file.Open(path, kQRKCloseGenericRead, kQRKCloseOpenExisting, fileType);
  if (hr != 0) return hr;
  DWORD recordNo = 0;
  // Looks up the newest record with the wanted status. Older records are not tried when this one
  // falls outside the times asked for.
  if (!file.GetBaseRecordNo(&recordNo, static_cast<BYTE>(status))) {
    return static_cast<HRESULT>(0x27216005);
  }
  CQRKCloseDataRec rec{};
  hr = file.ReadRecord(recordNo, &rec);
  if (hr != 0) return hr;
  // In a backward read `start` is the later time and `end` the earlier one, so the accepted range
  // is end <= closeTime <= start.
  if (rec.closeTime > Seconds(start) || rec.closeTime < Seconds(end)) {
    return static_cast<HRESULT>(0x27216005);
  }
  // The record is copied into its own CoTaskMemAlloc block, because `rec` ends with this call. The
  // block belongs to the caller.
  auto* out = static_cast<CQRKCloseDataRec*>(CoTaskMemAlloc(sizeof(CQRKCloseDataRec)));
  std::memcpy(out, &rec, sizeof rec);
  *records = out;
  *count = 1;
  return 0;
}

// Two slots are filled, the raw read and the read of closes, and the engine starts with just
// these. A table with no function at all is refused, as ArgumentsAndStateThatAreRefused shows.
tagQRKCloseCallback g_table = {FakeReadRaw, nullptr, nullptr, nullptr, nullptr,
                               FakeReadCloseAll, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr};

// ---- Reading the closes back -------------------------------------------------------

struct Close {
  int32_t time;
  DWORD quality;
  CQRKCloseDataRec rec;
  // Returns a real or a date as a double. An aggregate that is not held fails the expectation, and
  // -1e300 then makes the caller's comparison fail as well instead of passing by chance.
  double R8(DWORD id) const {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(rec.GetDataByAgrID(id, &v), 0) << "aggregate " << id;
    return v.vt == VT_R8 ? v.dblVal : (v.vt == VT_DATE ? v.date : -1e300);
  }
  int32_t Count() const {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(rec.GetDataByAgrID(kQRKAggCount, &v), 0);
    EXPECT_EQ(v.vt, VT_I4);
    return v.lVal;
  }
  // Asks whether the record has the aggregate without recording a failure, so that tests can check
  // for absence.
  bool Holds(DWORD id) const {
    VARIANT v;
    VariantInit(&v);
    return rec.GetDataByAgrID(id, &v) == 0;
  }
};

// The valid closes of an item's close file, oldest first.
std::vector<Close> ReadCloses(const std::string& base, DWORD kind, const char* item) {
  std::vector<Close> out;
  DWORD fileType = 0;
  char path[MAX_PATH];
  EXPECT_EQ(QRKHDACloseKindToCloseFileType(kind, &fileType), 0);
  EXPECT_EQ(QRKHDAGetCloseFilePath(base.c_str(), fileType, item, path), 0);
  CQRKHDACloseDataFile file;
  // The file has to exist already, since opening does not create it. A failure is recorded here
  // and the caller gets an empty list.
  if (file.Open(path, kQRKCloseGenericRead, kQRKCloseOpenExisting, fileType) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  DWORD base_no = 0;
  if (!file.GetBaseRecordNo(&base_no, kQRKCloseStatusValid)) return out;
  DWORD no = base_no;
  // Walks backward from the newest record. `base_no` stays fixed as the start of the walk while
  // `no` is both the current slot and the place for the next one.
  do {
    Close c{};
    EXPECT_EQ(file.ReadRecord(no, &c.rec), 0);
    c.time = c.rec.closeTime;
    c.quality = c.rec.quality;
    out.push_back(c);
  } while (file.GetRecordNoforDir(no, base_no, FALSE, &no, FALSE, kQRKCloseStatusValid));
  // The walk delivers newest first; the tests index from the oldest.
  std::reverse(out.begin(), out.end());
  return out;
}

double OleDate(int32_t t) { return QRKCloseTimeToOleDate(t); }

void WriteConfig(const std::string& base, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the engine is started on it.
  std::ofstream(base + "/Close.conf") << text;
}

// Gives each test its own store directory and a reset fake. A test sets g_fake.values, calls Start
// with the configuration text, runs passes at times it chooses, and reads the close files back
// with ReadCloses.
class CloseEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    g_fake.values.clear();
    g_fake.pageSize = 1000;
    g_fake.failWith = 0;
    g_fake.hold = false;
    g_fake.basePath = dir_.path();
    // The trace log and the error reports of the engine land here.
    setenv("QRV_LOG_DIR", dir_.join("log").c_str(), 1);
  }
  // Runs even when an ASSERT left the test early, so no timer thread goes on calling into g_fake
  // while the next test resets it. The directory outlives this call, since dir_ is destroyed after
  // TearDown.
  void TearDown() override { QRKHDACloseStop(); }

  HRESULT Start(const std::string& config) {
    WriteConfig(dir_.path(), config);
    tagQRKCloseCallback* table = &g_table;
    return QRKHDACloseStart(dir_.path().c_str(), &table);
  }
  // Runs one pass as if the clock showed `now` and returns how many closes it made. The preset
  // 12345 shows up when a pass leaves the count unset.
  DWORD Pass(int32_t now, HRESULT expected = 0) {
    DWORD closed = 12345;
    EXPECT_EQ(QRKHDACloseRunPass(now, &closed), expected);
    return closed;
  }

  qrktest::TempDir dir_{"close-engine"};
};

// ---- Passes -------------------------------------------------------------------------

TEST_F(CloseEngine, ClosesEachCompletedHourOnceWithItsAggregates) {
  g_fake.values = {
      {kT0 + 600, 10.0, 0xC0},          // hour 0: 10 from :10, 30 from :40
      {kT0 + 2400, 30.0, 0xC0},
      {kT0 + kHour + 1800, 20.0, 0xC0}, // hour 1: 30 held to :30, then 20
  };
  ASSERT_EQ(Start("timer 86400\nclose 10 T hour\n"), 0);

  // Two hours completed, the third running.
  EXPECT_EQ(Pass(kT0 + 2 * kHour + 100), 2u);
  std::vector<Close> closes = ReadCloses(dir_.path(), kQRKCloseKindHour, "T");
  ASSERT_EQ(closes.size(), 2u);

  const Close& h0 = closes[0];
  EXPECT_EQ(h0.time, kT0);
  EXPECT_EQ(h0.quality, 0x000800C0u);
  EXPECT_EQ(h0.Count(), 2);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggAverage), 20.0);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggMinimum), 10.0);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggMinimumActualTime), OleDate(kT0 + 600));
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggMaximum), 30.0);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggMaximumActualTime), OleDate(kT0 + 2400));
  // Known from :10: 30 min at 10, 20 min at 30.
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggTotal), 1800 * 10.0 + 1200 * 30.0);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggTimeAverage), (1800 * 10.0 + 1200 * 30.0) / 3000);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggStart), 10.0);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggEnd), 30.0);
  EXPECT_DOUBLE_EQ(h0.R8(kQRKAggDelta), 20.0);

  const Close& h1 = closes[1];
  EXPECT_EQ(h1.time, kT0 + kHour);
  EXPECT_EQ(h1.Count(), 1);
  EXPECT_DOUBLE_EQ(h1.R8(kQRKAggAverage), 20.0);
  // The value of hour 0 held through its first half.
  EXPECT_DOUBLE_EQ(h1.R8(kQRKAggTimeAverage), 25.0);

  // Nothing new completed: nothing closed again.
  EXPECT_EQ(Pass(kT0 + 3 * kHour - 1), 0u);
  EXPECT_EQ(ReadCloses(dir_.path(), kQRKCloseKindHour, "T").size(), 2u);

  // An hour without values gets no record.
  EXPECT_EQ(Pass(kT0 + 3 * kHour), 0u);
  EXPECT_EQ(ReadCloses(dir_.path(), kQRKCloseKindHour, "T").size(), 2u);

  // A value late in the hour after: the value of hour 1 held until it.
  {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    g_fake.values.push_back({kT0 + 3 * kHour + 2700, 40.0, 0xC0});
  }
  EXPECT_EQ(Pass(kT0 + 4 * kHour), 1u);
  closes = ReadCloses(dir_.path(), kQRKCloseKindHour, "T");
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[2].time, kT0 + 3 * kHour);
  EXPECT_EQ(closes[2].Count(), 1);
  EXPECT_DOUBLE_EQ(closes[2].R8(kQRKAggTimeAverage), (2700 * 20.0 + 900 * 40.0) / 3600);
}

// A period whose values are all bad or no numbers still gets its record:
// COUNT 0 and the no-data quality, the held value's time average.
TEST_F(CloseEngine, APeriodOfUnusableValuesGetsANoDataRecord) {
  g_fake.values = {{kT0 + 600, 7.0, 0xC0}, {kT0 + kHour + 600, 1.0, 0x00}};
  ASSERT_EQ(Start("timer 86400\nclose 10 U hour\n"), 0);
  EXPECT_EQ(Pass(kT0 + 2 * kHour), 2u);
  const std::vector<Close> closes = ReadCloses(dir_.path(), kQRKCloseKindHour, "U");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1].time, kT0 + kHour);
  EXPECT_EQ(closes[1].quality, 0x00280000u);
  EXPECT_EQ(closes[1].Count(), 0);
  EXPECT_FALSE(closes[1].Holds(kQRKAggAverage));
  // 7 held for the first ten minutes, then unknown.
  EXPECT_DOUBLE_EQ(closes[1].R8(kQRKAggTimeAverage), 7.0);
  EXPECT_DOUBLE_EQ(closes[1].R8(kQRKAggTotal), 600 * 7.0);
}

TEST_F(CloseEngine, ReadsAPeriodPageAfterPageAndUncertainWithBadValues) {
  for (int i = 0; i < 10; ++i) {
    g_fake.values.push_back({kT0 + 360 * i, static_cast<double>(i), i == 4 ? 0x00u : 0xC0u});
  }
  g_fake.pageSize = 3;
  ASSERT_EQ(Start("timer 86400\nclose 0 P hour\n"), 0);
  const int before = g_fake.rawCalls.load();
  EXPECT_EQ(Pass(kT0 + kHour), 1u);
  // The values in pages of three entries, the first with the value before
  // them (none: a no-bound entry).
  EXPECT_EQ(g_fake.rawCalls.load() - before, 4);
  const std::vector<Close> closes = ReadCloses(dir_.path(), kQRKCloseKindHour, "P");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].quality, 0x00080040u);
  EXPECT_EQ(closes[0].Count(), 9);  // the bad value 4 left out
  EXPECT_DOUBLE_EQ(closes[0].R8(kQRKAggAverage), (45.0 - 4.0) / 9);
  EXPECT_DOUBLE_EQ(closes[0].R8(kQRKAggMaximum), 9.0);
  EXPECT_DOUBLE_EQ(closes[0].R8(kQRKAggMinimum), 0.0);
}

TEST_F(CloseEngine, ClosesDaysAndMonthsWhenTheyComplete) {
  g_fake.values = {{kT0 + 100, 1.0, 0xC0}, {kT0 + kDay + 100, 3.0, 0xC0}};
  ASSERT_EQ(Start("timer 86400\nclose 10 D day,month\n"), 0);
  EXPECT_EQ(Pass(kT0 + kDay + 200), 1u);  // day 0; March is still running
  std::vector<Close> days = ReadCloses(dir_.path(), kQRKCloseKindDay, "D");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].time, kT0);
  EXPECT_DOUBLE_EQ(days[0].R8(kQRKAggAverage), 1.0);
  EXPECT_TRUE(ReadCloses(dir_.path(), kQRKCloseKindMonth, "D").empty());

  const int32_t april = 1711929600;  // 2024-04-01
  // Day 1, the only other day with values, and the month itself.
  EXPECT_EQ(Pass(april), 1u + 1u);
  const std::vector<Close> months = ReadCloses(dir_.path(), kQRKCloseKindMonth, "D");
  ASSERT_EQ(months.size(), 1u);
  EXPECT_EQ(months[0].time, 1709251200);  // 2024-03-01
  EXPECT_EQ(months[0].Count(), 2);
  EXPECT_DOUBLE_EQ(months[0].R8(kQRKAggAverage), 2.0);
  days = ReadCloses(dir_.path(), kQRKCloseKindDay, "D");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days.back().time, kT0 + kDay);
}

TEST_F(CloseEngine, AFailedRawReadFailsThePassButNotTheOtherItems) {
  g_fake.values = {{kT0 + 100, 1.0, 0xC0}, {kT0 + kHour + 100, 2.0, 0xC0}};
  ASSERT_EQ(Start("timer 86400\nclose 10 A hour\nclose 10 B hour\n"), 0);
  // The oldest value is found, then every period read fails.
  EXPECT_EQ(Pass(kT0 + kHour), 2u);  // both closed while the reads work
  {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    g_fake.failWith = E_OUTOFMEMORY;
  }
  EXPECT_EQ(Pass(kT0 + 2 * kHour, E_OUTOFMEMORY), 0u);
  {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    g_fake.failWith = 0;
  }
  // The next pass closes what the failed one could not.
  EXPECT_EQ(Pass(kT0 + 2 * kHour), 2u);
  EXPECT_EQ(ReadCloses(dir_.path(), kQRKCloseKindHour, "A").size(), 2u);
  EXPECT_EQ(ReadCloses(dir_.path(), kQRKCloseKindHour, "B").size(), 2u);
}

TEST_F(CloseEngine, AnItemWithoutRawValuesClosesNothing) {
  ASSERT_EQ(Start("timer 86400\nclose 10 Empty hour,day,month\n"), 0);
  // No raw value exists at all, so there is no first period to begin with. This differs from an
  // empty hour after known values, which gets a no-data close.
  EXPECT_EQ(Pass(kT0 + 40 * kDay), 0u);
  EXPECT_TRUE(ReadCloses(dir_.path(), kQRKCloseKindHour, "Empty").empty());
}

// ---- Start, stop, configuration ----------------------------------------------------------

TEST_F(CloseEngine, StartMakesTheMissingCloseFilesAndAnswersWhichItemsItKeeps) {
  ASSERT_EQ(Start("timer 86400\nrecords hour 24\nclose 10 K hour,month\n"), 0);
  DWORD hourType = 0, dayType = 0, monthType = 0;
  ASSERT_EQ(QRKHDACloseKindToCloseFileType(kQRKCloseKindHour, &hourType), 0);
  ASSERT_EQ(QRKHDACloseKindToCloseFileType(kQRKCloseKindDay, &dayType), 0);
  ASSERT_EQ(QRKHDACloseKindToCloseFileType(kQRKCloseKindMonth, &monthType), 0);
  char path[MAX_PATH];
  struct stat st;
  ASSERT_EQ(QRKHDAGetCloseFilePath(dir_.path().c_str(), hourType, "K", path), 0);
  ASSERT_EQ(stat(path, &st), 0);
  // The configuration asks for 24 hourly records, and the file has its full size from the start:
  // 40 + 24 * 100 = 2440 bytes.
  EXPECT_EQ(st.st_size, 40 + 24 * 100);
  ASSERT_EQ(QRKHDAGetCloseFilePath(dir_.path().c_str(), dayType, "K", path), 0);
  EXPECT_NE(stat(path, &st), 0);
  EXPECT_TRUE(QRKHDAFindCloseItemID(hourType, "K"));
  EXPECT_TRUE(QRKHDAFindCloseItemID(monthType, "K"));
  EXPECT_FALSE(QRKHDAFindCloseItemID(dayType, "K"));
  // Item names are compared with regard to case.
  EXPECT_FALSE(QRKHDAFindCloseItemID(hourType, "k"));
  EXPECT_FALSE(QRKHDAFindCloseItemID(hourType, nullptr));
  EXPECT_EQ(QRKHDACloseStop(), 0);
  EXPECT_FALSE(QRKHDAFindCloseItemID(hourType, "K"));
}

TEST_F(CloseEngine, ABadLineIsSkippedAndTheRestKept) {
  EXPECT_EQ(Start("timer 86400\nclose 10 Good hour\nclose 10 Bad fortnight\n"), S_FALSE);
  DWORD hourType = 0;
  ASSERT_EQ(QRKHDACloseKindToCloseFileType(kQRKCloseKindHour, &hourType), 0);
  EXPECT_TRUE(QRKHDAFindCloseItemID(hourType, "Good"));
  EXPECT_FALSE(QRKHDAFindCloseItemID(hourType, "Bad"));
  std::ifstream reports(dir_.join("log") + "/qrverror.log");
  const std::string text((std::istreambuf_iterator<char>(reports)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Close.conf:3 unknown close kind \"fortnight\""), std::string::npos)
      << text;
}

TEST_F(CloseEngine, StartWithoutAConfigurationKeepsNoItems) {
  // Calls the engine directly, because the fixture's Start would write a Close.conf.
  tagQRKCloseCallback* table = &g_table;
  ASSERT_EQ(QRKHDACloseStart(dir_.path().c_str(), &table), 0);
  DWORD hourType = 0;
  ASSERT_EQ(QRKHDACloseKindToCloseFileType(kQRKCloseKindHour, &hourType), 0);
  EXPECT_FALSE(QRKHDAFindCloseItemID(hourType, "T"));
  const int before = g_fake.rawCalls.load();
  EXPECT_EQ(Pass(kT0 + kDay), 0u);
  EXPECT_EQ(g_fake.rawCalls.load(), before);
}

TEST_F(CloseEngine, ArgumentsAndStateThatAreRefused) {
  tagQRKCloseCallback* table = &g_table;
  tagQRKCloseCallback* none = nullptr;
  tagQRKCloseCallback empty{};
  tagQRKCloseCallback* emptyTable = &empty;
  EXPECT_EQ(QRKHDACloseStart(nullptr, &table), E_INVALIDARG);
  EXPECT_EQ(QRKHDACloseStart("", &table), E_INVALIDARG);
  EXPECT_EQ(QRKHDACloseStart(dir_.path().c_str(), nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDACloseStart(dir_.path().c_str(), &none), E_INVALIDARG);
  EXPECT_EQ(QRKHDACloseStart(dir_.path().c_str(), &emptyTable), E_INVALIDARG);
  EXPECT_EQ(QRKHDACloseRunPass(kT0, nullptr), E_INVALIDARG);
  Pass(kT0, QRKHDA_CLOSE_E_NOT_STARTED);
  // A configuration that exists but cannot be read: a directory in its place.
  ASSERT_EQ(mkdir((dir_.path() + "/Close.conf").c_str(), 0777), 0);
  EXPECT_LT(QRKHDACloseStart(dir_.path().c_str(), &table), 0);
  Pass(kT0, QRKHDA_CLOSE_E_NOT_STARTED);
}

TEST_F(CloseEngine, ASecondStartRestartsWithTheNewStore) {
  ASSERT_EQ(Start("timer 86400\nclose 10 First hour\n"), 0);
  qrktest::TempDir other("close-engine-2");
  WriteConfig(other.path(), "timer 86400\nclose 10 Second hour\n");
  tagQRKCloseCallback* table = &g_table;
  // No stop comes first: the second start itself has to replace the items and the store of the
  // first.
  ASSERT_EQ(QRKHDACloseStart(other.path().c_str(), &table), 0);
  DWORD hourType = 0;
  ASSERT_EQ(QRKHDACloseKindToCloseFileType(kQRKCloseKindHour, &hourType), 0);
  EXPECT_FALSE(QRKHDAFindCloseItemID(hourType, "First"));
  EXPECT_TRUE(QRKHDAFindCloseItemID(hourType, "Second"));
  // Stops while `other` still exists; it goes out of scope before TearDown would stop the engine.
  EXPECT_EQ(QRKHDACloseStop(), 0);
  EXPECT_EQ(QRKHDACloseStop(), 0);  // a second stop is harmless
}

// The timer thread runs passes on its own, and after Stop returns the table
// is called no more.
TEST_F(CloseEngine, TheTimerRunsPassesAndStopJoinsIt) {
  const std::string logDir = dir_.join("log");
  static const _QRVSLogLayerInf kLayers[] = {{0x06000000, "Timmer Thread"}};
  // The log must be open before Start, so that the line about the timer's start is in the text
  // checked at the end.
  ASSERT_EQ(g_qrvsLogDefault.Create("closeengine", 1, kLayers), 0);

  // Values of three hours ago: the timer's pass (at the real time) has hours
  // to close.
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  // At 10:20 this value lies at 07:20, so the hours from 07, 08 and 09 are complete and the first
  // timed pass has something to close.
  g_fake.values = {{now - 3 * kHour, 5.0, 0xC0}};
  ASSERT_EQ(Start("timer 1\nclose 10 Tick hour\n"), 0);
  // The deadline turns a timer that never fires into a failure instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadCloses(dir_.path(), kQRKCloseKindHour, "Tick").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(ReadCloses(dir_.path(), kQRKCloseKindHour, "Tick").empty());
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(QRKHDACloseStop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  const int raw = g_fake.rawCalls.load();
  const int close = g_fake.closeCalls.load();
  // Longer than the one-second interval, so a timer that survived Stop would have run again and
  // moved the counters.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(g_fake.rawCalls.load(), raw);
  EXPECT_EQ(g_fake.closeCalls.load(), close);

  g_qrvsLogDefault.LogClose();
  std::ifstream log(logDir + "/closeengine.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Timmer Thread: Close Timer Start Interval=1"), std::string::npos) << text;
  EXPECT_NE(text.find("Timmer Thread: Close Pass Closed="), std::string::npos) << text;
  EXPECT_NE(text.find("Timmer Thread: Close Timer End"), std::string::npos) << text;
}

// Stop while a pass is inside a raw read waits for that pass, which ends at
// its next period.
TEST_F(CloseEngine, StopWaitsForARunningPass) {
  g_fake.values = {{kT0 + 100, 5.0, 0xC0}};
  ASSERT_EQ(Start("timer 86400\nclose 10 Slow hour\n"), 0);
  {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    // Set after Start and before the pass, so the pass blocks in its first raw read.
    g_fake.hold = true;
  }
  HRESULT passResult = 0;
  DWORD closed = 0;
  std::thread pass([&] { passResult = QRKHDACloseRunPass(kT0 + 100 * kHour, &closed); });
  {
    // Stop must not be called before the pass is inside the table, or the test would not show any
    // waiting.
    std::unique_lock<std::mutex> lock(g_fake.mutex);
    g_fake.changed.wait(lock, [] { return g_fake.inside; });
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    QRKHDACloseStop();
    stopped = true;
  });
  // Gives a Stop that does not wait enough time to return and be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped.load());  // the pass is still inside the table
  {
    std::lock_guard<std::mutex> lock(g_fake.mutex);
    g_fake.hold = false;
  }
  g_fake.changed.notify_all();
  stopper.join();
  pass.join();
  EXPECT_TRUE(stopped.load());
  // A hundred hours were due, yet the pass gives up after the one read that was held, because Stop
  // was asked for meanwhile. Both results are read after the join, so the pass no longer writes
  // them.
  EXPECT_EQ(passResult, QRKHDA_CLOSE_E_ABORTED);
  EXPECT_EQ(closed, 0u);  // it ended before its first period
  const int raw = g_fake.rawCalls.load();
  Pass(kT0 + 200 * kHour, QRKHDA_CLOSE_E_NOT_STARTED);
  EXPECT_EQ(g_fake.rawCalls.load(), raw);
}

}  // namespace

namespace {

// ---- Catching up, failures, unfinished records, progress ------------------------------

constexpr int32_t k2010 = 1262304000;  // 2010-01-01 00:00:00 UTC
constexpr int32_t kNov2026 = 1795996800;  // 2026-11-30 00:00:00 UTC

// History imported from long ago is closed for the periods that hold values
// only, with a number of raw reads that follows the values, not the sixteen
// years of hours up to now.
TEST_F(CloseEngine, HistoryFromLongAgoClosesOnlyItsPeriods) {
  for (int h = 0; h < 10; ++h) {
    for (int m = 0; m < 3; ++m) g_fake.values.push_back({k2010 + h * kHour + m * 1200, 1.0 * h, 0xC0});
  }
  const int32_t march15 = 1268611200;  // 2010-03-15
  g_fake.values.push_back({march15 + 100, 50.0, 0xC0});
  ASSERT_EQ(Start("timer 86400\nclose 10 Old hour,day,month\n"), 0);
  const int before = g_fake.rawCalls.load();
  EXPECT_EQ(Pass(kNov2026), 11u + 2u + 2u);
  // One page a kind, and for the hours and days (whose rings cannot hold the
  // periods up to now) the newest value of the plan.
  EXPECT_EQ(g_fake.rawCalls.load() - before, 3 + 2);

  const std::vector<Close> hours = ReadCloses(dir_.path(), kQRKCloseKindHour, "Old");
  ASSERT_EQ(hours.size(), 11u);
  for (int h = 0; h < 10; ++h) {
    EXPECT_EQ(hours[h].time, k2010 + h * kHour);
    EXPECT_EQ(hours[h].Count(), 3);
    EXPECT_DOUBLE_EQ(hours[h].R8(kQRKAggAverage), 1.0 * h);
  }
  EXPECT_EQ(hours[10].time, march15);
  const std::vector<Close> days = ReadCloses(dir_.path(), kQRKCloseKindDay, "Old");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].Count(), 30);
  EXPECT_EQ(days[1].time, march15);
  const std::vector<Close> months = ReadCloses(dir_.path(), kQRKCloseKindMonth, "Old");
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].time, k2010);
  EXPECT_EQ(months[1].time, 1267401600);  // 2010-03-01
  // The time average of March holds 50 from the 15th on; January's last
  // value (9) held through February is February's, which has no record.
  EXPECT_DOUBLE_EQ(months[1].R8(kQRKAggTimeAverage),
                   (100 * 9.0 + (31 * kDay - (march15 + 100 - 1267401600)) * 50.0 +
                    (march15 + 100 - 1267401600 - 100) * 9.0) /
                       (31.0 * kDay));

  // Nothing new: the next pass reads after the newest close and closes nothing.
  EXPECT_EQ(Pass(kNov2026 + kDay), 0u);
}

std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A raw read that fails, for whatever reason, says nothing about the values:
// the period stays pending (no record of COUNT 0) and is closed with its
// values once the reads work; a failure that lasts is traced once.
TEST_F(CloseEngine, AFailedRawReadLeavesThePeriodPendingAndIsTracedOnce) {
  const struct {
    HRESULT code;
    const char* meaning;
  } cases[] = {
      {static_cast<HRESULT>(0x27216001), "item not found (the trend historian not started)"},
      {static_cast<HRESULT>(0x27216002), "period not found"},
      {static_cast<HRESULT>(0x8007000D), "the trend file changed under the read"},
      {E_OUTOFMEMORY, "out of memory"},
      {E_FAIL, "a record time that does not convert"},
  };
  static const _QRVSLogLayerInf kLayers[] = {{0x06000000, "Timmer Thread"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meaning);
    qrktest::TempDir store("close-pending");
    g_fake.basePath = store.path();
    setenv("QRV_LOG_DIR", store.join("log").c_str(), 1);
    ASSERT_EQ(g_qrvsLogDefault.Create("pending", 1, kLayers), 0);
    {
      std::lock_guard<std::mutex> lock(g_fake.mutex);
      g_fake.values.clear();
      for (int i = 0; i < 60; ++i) g_fake.values.push_back({kT0 + 60 * i, 2.0, 0xC0});
      g_fake.failWith = c.code;
    }
    WriteConfig(store.path(), "timer 86400\nclose 10 P hour\n");
    tagQRKCloseCallback* table = &g_table;
    ASSERT_EQ(QRKHDACloseStart(store.path().c_str(), &table), 0);
    EXPECT_EQ(Pass(kT0 + kHour, c.code), 0u);
    EXPECT_EQ(Pass(kT0 + kHour + 60, c.code), 0u);
    EXPECT_TRUE(ReadCloses(store.path(), kQRKCloseKindHour, "P").empty());
    {
      std::lock_guard<std::mutex> lock(g_fake.mutex);
      g_fake.failWith = 0;
    }
    EXPECT_EQ(Pass(kT0 + kHour + 120), 1u);
    const std::vector<Close> closes = ReadCloses(store.path(), kQRKCloseKindHour, "P");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].Count(), 60);
    EXPECT_EQ(closes[0].quality, 0x000800C0u);
    QRKHDACloseStop();
    g_qrvsLogDefault.LogClose();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(c.code));
    const std::string log = ReadLog(store.join("log") + "/pending.log");
    EXPECT_EQ(Occurrences(log, std::string("Close Error Item=P, Kind=hour, Code=") + code), 1u)
        << log;
  }
}

// The engine's close file of an item and kind.
struct CloseFileOf {
  CloseFileOf(const std::string& base, DWORD kind, const char* item) {
    EXPECT_EQ(QRKHDACloseKindToCloseFileType(kind, &fileType), 0);
    EXPECT_EQ(QRKHDAGetCloseFilePath(base.c_str(), fileType, item, path), 0);
  }
  std::string Bytes() const {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  DWORD fileType = 0;
  char path[MAX_PATH] = {};
};

// One aggregate written as the library's close append writes it.
void WriteOneAggregate(const CloseFileOf& file, int32_t time, DWORD quality, DWORD id,
                       const VARIANT& value) {
  CQRKHDACloseDataFile f;
  ASSERT_EQ(f.Open(file.path, kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, file.fileType), 0);
  ASSERT_EQ(f.WriteAggregateID(time, quality, id, &value), 0);
  ASSERT_EQ(f.Close(), 0);
}

// Earlier versions wrote a close one aggregate at a time, so a writer
// stopped half way left a record holding COUNT alone. The next pass
// computes that period again: the record ends up whole, in its own slot, as
// if the first pass had never been stopped.
TEST_F(CloseEngine, AnUnfinishedNewestCloseIsComputedAgain) {
  for (int i = 0; i < 30; ++i) g_fake.values.push_back({kT0 + 360 * i, 1.0 * i, 0xC0});
  const std::string config = "timer 86400\nclose 10 R hour\n";
  // The store as one pass leaves it.
  qrktest::TempDir whole("close-whole");
  g_fake.basePath = whole.path();
  WriteConfig(whole.path(), config);
  tagQRKCloseCallback* table = &g_table;
  ASSERT_EQ(QRKHDACloseStart(whole.path().c_str(), &table), 0);
  EXPECT_EQ(Pass(kT0 + 3 * kHour + 5), 3u);
  QRKHDACloseStop();
  const std::string expected = CloseFileOf(whole.path(), kQRKCloseKindHour, "R").Bytes();

  // The store of a pass stopped after the COUNT of hour 2.
  g_fake.basePath = dir_.path();
  ASSERT_EQ(Start(config), 0);
  EXPECT_EQ(Pass(kT0 + 2 * kHour + 5), 2u);
  VARIANT count;
  VariantInit(&count);
  count.vt = VT_I4;
  count.lVal = 10;
  WriteOneAggregate(CloseFileOf(dir_.path(), kQRKCloseKindHour, "R"), kT0 + 2 * kHour, 0x000800C0,
                    kQRKAggCount, count);
  EXPECT_EQ(Pass(kT0 + 3 * kHour + 5), 1u);
  // But for the head's change counter, which counts the writers' opens (two
  // more here: the stopped pass's and the one that stopped it).
  std::string got = CloseFileOf(dir_.path(), kQRKCloseKindHour, "R").Bytes();
  ASSERT_EQ(got.size(), expected.size());
  auto* gotHead = reinterpret_cast<uint8_t*>(got.data());
  const auto* wantHead = reinterpret_cast<const uint8_t*>(expected.data());
  QRKCloseHead head = QRKCloseDecodeHead(gotHead);
  EXPECT_EQ(head.changeCount, QRKCloseDecodeHead(wantHead).changeCount + 2);
  head.changeCount = QRKCloseDecodeHead(wantHead).changeCount;
  QRKCloseEncodeHead(head, gotHead);
  EXPECT_EQ(got, expected);
  const std::vector<Close> closes = ReadCloses(dir_.path(), kQRKCloseKindHour, "R");
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_DOUBLE_EQ(closes[2].R8(kQRKAggAverage), 24.5);
}

// A close stored by other means (an aggregate appended at the current
// time) counts as stored: the engine goes on after it and leaves it be.
TEST_F(CloseEngine, ACloseStoredByOthersIsKept) {
  g_fake.values = {{kT0 + 100, 1.0, 0xC0}, {kT0 + kHour + 100, 2.0, 0xC0},
                   {kT0 + 2 * kHour + 100, 3.0, 0xC0}};
  ASSERT_EQ(Start("timer 86400\nclose 10 O hour\n"), 0);
  VARIANT average;
  VariantInit(&average);
  average.vt = VT_R8;
  average.dblVal = 99.0;
  WriteOneAggregate(CloseFileOf(dir_.path(), kQRKCloseKindHour, "O"), kT0 + kHour + 1234, 0xC0,
                    kQRKAggAverage, average);
  EXPECT_EQ(Pass(kT0 + 3 * kHour), 1u);  // hour 2 only
  const std::vector<Close> closes = ReadCloses(dir_.path(), kQRKCloseKindHour, "O");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].time, kT0 + kHour + 1234);
  EXPECT_DOUBLE_EQ(closes[0].R8(kQRKAggAverage), 99.0);
  EXPECT_FALSE(closes[0].Holds(kQRKAggCount));
  EXPECT_EQ(closes[1].time, kT0 + 2 * kHour);
}

struct Seen {
  std::vector<tagQRKClosePassProgress> events;
  std::vector<std::string> items;
};

void QRK_CDECL Record(void* context, const tagQRKClosePassProgress* p) {
  auto* seen = static_cast<Seen*>(context);
  seen->events.push_back(*p);
  seen->items.push_back(p->itemId);
}

// A watched pass says what it is about to close (and so whether the ring
// can hold it) before it writes, then each record, then how it ended.
TEST_F(CloseEngine, AWatchedPassReportsItsPlanEachRecordAndItsEnd) {
  for (int h = 0; h < 48; h += 2) g_fake.values.push_back({kT0 + h * kHour + 10, 1.0, 0xC0});
  ASSERT_EQ(Start("timer 86400\nrecords hour 20\nclose 10 A hour\nclose 10 B day\n"), 0);
  Seen seen;
  DWORD closed = 0;
  ASSERT_EQ(QRKHDACloseRunPassWatched(kT0 + 3 * kDay, &closed, Record, &seen), 0);
  EXPECT_EQ(closed, 24u + 2u);
  ASSERT_EQ(seen.events.size(), (1 + 24 + 1) + (1 + 2 + 1));
  const tagQRKClosePassProgress& begin = seen.events.front();
  EXPECT_EQ(begin.event, static_cast<DWORD>(kQRKClosePassBegin));
  EXPECT_EQ(seen.items.front(), "A");
  EXPECT_EQ(begin.itemIndex, 0u);
  EXPECT_EQ(begin.itemCount, 2u);
  EXPECT_EQ(begin.closeKind, kQRKCloseKindHour);
  EXPECT_EQ(begin.firstPeriod, kT0);
  EXPECT_EQ(begin.lastPeriod, kT0 + 46 * kHour);
  EXPECT_EQ(begin.periodsSpanned, 47u);  // more than the ring's 20
  EXPECT_EQ(begin.ringRecords, 20u);
  EXPECT_EQ(begin.recordsWritten, 0u);
  for (int r = 0; r < 24; ++r) {
    const tagQRKClosePassProgress& e = seen.events[1 + r];
    EXPECT_EQ(e.event, static_cast<DWORD>(kQRKClosePassRecord));
    EXPECT_EQ(e.recordsWritten, static_cast<DWORD>(r + 1));
    EXPECT_EQ(e.closeTime, kT0 + 2 * r * kHour);
  }
  EXPECT_EQ(seen.events[25].event, static_cast<DWORD>(kQRKClosePassEnd));
  EXPECT_EQ(seen.events[25].code, S_OK);
  EXPECT_EQ(seen.events[26].closeKind, kQRKCloseKindDay);
  EXPECT_EQ(seen.items[26], "B");
  // Days 0 and 1 hold values; the plan reaches to the last completed day,
  // which the ring holds easily.
  EXPECT_EQ(seen.events[26].firstPeriod, kT0);
  EXPECT_EQ(seen.events[26].lastPeriod, kT0 + 2 * kDay);
  EXPECT_EQ(seen.events[26].periodsSpanned, 3u);
  EXPECT_EQ(seen.events[26].ringRecords, 3660u);

  // The ring of 20 kept the newest 20 hours.
  const std::vector<Close> hours = ReadCloses(dir_.path(), kQRKCloseKindHour, "A");
  ASSERT_EQ(hours.size(), 20u);
  EXPECT_EQ(hours.front().time, kT0 + 8 * kHour);

  // Nothing to close: no events at all.
  seen = Seen{};
  ASSERT_EQ(QRKHDACloseRunPassWatched(kT0 + 3 * kDay, &closed, Record, &seen), 0);
  EXPECT_TRUE(seen.events.empty());
}

}  // namespace
