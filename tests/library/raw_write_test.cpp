// Appends, replaces, deletes and the modified read, on real trend files.
//
// The faults come through the storage's table of system calls
// (system_call_faults.h): a write-back that fails, and another program that
// rewrites the head of the open file between the open and the work (run
// right after the storage maps the file, once the open has read the head).
// On Windows the lock an open object holds keeps every other writer out, so
// the tests that rewrite the file under a call are skipped there.
#include <gtest/gtest.h>
#include <fcntl.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QRVSTrendValue.h"
#include "library_env.h"
#include "system_call_faults.h"
#include "trend_fixture.h"
#include "wide.h"
#include "windows_skip.h"
#include "variant_values.h"

namespace fake {
// Bytes to write at `offset` of the file at `path` right after the storage
// next maps a file (once).
struct HeadRewrite {
  std::string path;
  // Counted from the start of the file. The head fields the tests below change lie at 0, 12 and
  // 14.
  off_t offset = 0;
  std::string bytes;
};
// Guards `pending`. The flag is atomic on its own, so a map with nothing armed returns without
// taking the lock.
std::mutex rewriteMutex;
HeadRewrite pending;
std::atomic<bool> rewriteArmed{false};

// Runs as the hook after a map and writes through a descriptor of its own, as another program
// would. A failed open or a short write ends the process, because the test would otherwise go on
// against a head that was never changed.
void RewriteIfArmed() {
  // The exchange reads and clears the flag in one step, so a later map in the same call does not
  // write again. The tests also read the cleared flag as proof that the rewrite took place.
  if (!rewriteArmed.exchange(false)) return;
  std::lock_guard<std::mutex> lock(rewriteMutex);
  const int fd = ::open(pending.path.c_str(), O_WRONLY);
  if (fd < 0) std::abort();
  // Writes only the pending bytes at their offset and leaves the rest of the file as it is. Fewer
  // bytes written than asked for counts as a failure.
  if (pwrite(fd, pending.bytes.data(), pending.bytes.size(), pending.offset) !=
      static_cast<ssize_t>(pending.bytes.size())) {
    std::abort();
  }
  ::close(fd);
}
}  // namespace fake

// The reason for skipping a test that writes a file under an open object.
#if defined(_WIN32)
#define QRK_SKIP_WITHOUT_OTHER_WRITER() \
  GTEST_SKIP() << "Windows keeps every other writer out of a file an object holds locked"
#else
// Expands to an expression without effect, so the semicolon after the macro still ends a valid
// statement.
#define QRK_SKIP_WITHOUT_OTHER_WRITER() (void)0
#endif

namespace trendtest {
namespace {

// The tests share one base directory, so each needs an item name of its own: W0, W1 and so on. The
// counter is never reset while the program runs.
std::string NewItem() {
  static std::atomic<int> next{0};
  return "W" + std::to_string(next++);
}
// Dereferences the environment's instance, so it can be used only once that exists: inside a
// running test, not in a static initialiser.
const std::string& Base() { return LibraryEnvironment::instance->base(); }

// The check is an EXPECT because a gtest ASSERT returns without a value and does not compile in a
// function that returns one. HeadOf, SlotsOf and ReadAll follow the same rule.
std::string TrendPath(const std::string& item, DWORD period = 1) {
  char path[MAX_PATH];
  EXPECT_EQ(QRVSGetTrFilePath(Base().c_str(), period, 1, item.c_str(), path), 0);
  return path;
}

// Opens the file anew on each call, so a test sees the head as the last library call left it and
// not a copy read earlier.
tagQRVSTrFileHead HeadOf(const std::string& item) {
  CQRVSTrendFileAccess file;
  tagQRVSTrFileHead head{};
  EXPECT_EQ(file.Open(TrendPath(item).c_str(), 0, 0x80000000u, 3, 0), 0);
  file.ReadFileHead(&head);
  return head;
}

// Status, time and value bytes of every slot, in slot order.
struct Slot {
  uint8_t status;
  uint32_t quality;
  int32_t time;
  // The whole value field, with any zero bytes that pad it. Its length is the record's value size,
  // not the length of a text.
  std::string value;
};
// Takes in empty and deleted slots too, so an index into the result is the slot number.
std::vector<Slot> SlotsOf(const std::string& item) {
  CQRVSTrendFileAccess file;
  EXPECT_EQ(file.Open(TrendPath(item).c_str(), 0, 0x80000000u, 3, 0), 0);
  std::vector<Slot> slots;
  for (DWORD r = 0; r < file.RecordCount(); ++r) {
    tagQRVSTrFileDataRecVal rec;
    file.ReadRecord(r, &rec);
    // The explicit length keeps zero bytes in the value. Built from the pointer alone, the string
    // would end at the first one.
    slots.push_back({rec.status, rec.quality, rec.recordTime,
                     std::string(reinterpret_cast<const char*>(rec.value), rec.valueSize)});
  }
  return slots;
}

// Write indices whose records are marked deleted (slots = write order here).
std::vector<int> DeletedOf(const std::string& item) {
  // A slot number equals a write index only while the ring has not wrapped. The delete tests that
  // use this make the ring two slots larger than the number of records.
  std::vector<int> out;
  const std::vector<Slot> slots = SlotsOf(item);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].status == kQRVSStatusDeleted) out.push_back(static_cast<int>(i));
  }
  return out;
}

// The readable values of all time, by write index.
std::vector<int> ReadAll(const std::string& item) {
  // The range ends at second 100000, enough for the small times the tests choose. A value stored
  // by an append carries the current clock time and lies far beyond it, so it does not show up
  // here.
  const qrktest::WString id = Wide(item);
  ValueList* list = nullptr;
  const HRESULT hr = QRKHDAReadRaw(Seconds(1), Seconds(100000), 0, false, id.c_str(), 0, &list);
  // No data is a normal answer here and becomes an empty vector. Any other nonzero code fails the
  // check that follows.
  if (hr == QRKHDA_S_NO_DATA) {
    QRKHDAFreeValueList(list);
    return {};
  }
  EXPECT_EQ(hr, 0);
  std::vector<int> out = list != nullptr ? EntriesOf(list) : std::vector<int>{};
  QRKHDAFreeValueList(list);
  return out;
}

// Holds the arrays that `list` points into, and owns the VARIANTs. It must outlive each call that
// is given `list`, and it must not be copied: both copies would clear the same strings, and the
// copied `list` would still point into the first object's arrays.
struct OwnedList {
  std::vector<FILETIME> times;
  std::vector<DWORD> qualities;
  std::vector<VARIANT> values;
  ValueList list{};
  ~OwnedList() {
    for (VARIANT& v : values) VariantClear(&v);
  }
  // Takes over `v`, which the destructor clears, so the caller must not clear it as well. The time
  // matters to a replace, which finds its record by it. An append stamps the current time instead,
  // so the append tests leave it at 0.
  void Add(const VARIANT& v, DWORD quality = 0xC0, int64_t time = 0) {
    times.push_back(Seconds(time));
    qualities.push_back(quality);
    values.push_back(v);
    // Rebuilt after every value, because push_back may move a vector's storage and leave the
    // pointers taken earlier dangling.
    list = ValueList{static_cast<DWORD>(values.size()), times.data(), qualities.data(), values.data()};
  }
};
using qrktest::R8;
VARIANT R4(float f) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R4;
  v.fltVal = f;
  return v;
}
// A null `s` gives a VT_BSTR whose pointer is null, while an empty text gives an allocated string
// of length zero. The append test stores both forms and expects a field of zeros for each.
VARIANT Str(const WCHAR* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = s != nullptr ? SysAllocString(s) : nullptr;
  return v;
}

// ---- Append -------------------------------------------------------------------

TEST(Append, WrapsTheRingAndStampsOneSecond) {
  const std::string item = NewItem();
  // Three slots with two in use: the first value goes to slot 2, the second wraps to slot 0, and
  // nextRecord ends at 1. The append count goes from 2 to 4, since it does not wrap with the ring.
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 3, RecordsAt({10, 20}));  // nextRecord 2
  OwnedList values;
  values.Add(R8(1.5), 0xC0);
  values.Add(R8(2.5), 0x40);
  const qrktest::WString id = Wide(item);
  // Read before and after the call, so the stamped second must lie between the two even when the
  // clock ticks during the append.
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  ASSERT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &values.list), 0);
  const int32_t after = static_cast<int32_t>(std::time(nullptr));
  const tagQRVSTrFileHead head = HeadOf(item);
  EXPECT_EQ(head.nextRecord, 1u);
  EXPECT_EQ(head.appendCount, 4u);
  const std::vector<Slot> slots = SlotsOf(item);
  EXPECT_EQ(slots[2].quality, 0xC0u);
  EXPECT_EQ(slots[0].quality, 0x40u);
  EXPECT_EQ(slots[1].time, 20);  // the slot after the wrap is untouched
  EXPECT_EQ(slots[2].time, slots[0].time);
  EXPECT_GE(slots[2].time, before);
  EXPECT_LE(slots[2].time, after);
  double stored;
  std::memcpy(&stored, slots[0].value.data(), 8);
  EXPECT_EQ(stored, 2.5);
  EXPECT_EQ(slots[0].status, kQRVSStatusValid);
}

TEST(Append, WrongTypeStopsAndKeepsWhatWasWritten) {
  struct Case {
    std::vector<VARTYPE> types;
    // How many values are stored before the first one of the wrong type.
    uint32_t written;
  };
  // In the second case the R4 value is stored, the R8 value stops the call with E_FAIL, and the
  // last R4 is never tried, so one record remains. There is no roll-back: the head counts what was
  // stored before the stop.
  for (const Case& c : {Case{{VT_R8}, 0}, Case{{VT_R4, VT_R8, VT_R4}, 1}, Case{{VT_R4, VT_R4}, 2}}) {
    const std::string item = NewItem();
    // Eight empty slots, more than any case writes, so nextRecord does not wrap and equals the
    // number of values stored.
    WriteTrendFile(Base(), 1, item, VT_R4, 4, 8, {});
    OwnedList values;
    for (VARTYPE t : c.types) values.Add(t == VT_R4 ? R4(1.0f) : R8(1.0));
    const qrktest::WString id = Wide(item);
    EXPECT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &values.list), c.written == c.types.size() ? S_OK : E_FAIL);
    EXPECT_EQ(HeadOf(item).appendCount, c.written);
    EXPECT_EQ(HeadOf(item).nextRecord, c.written);
  }
}

TEST(Append, StringsFillTheFieldExactly) {
  // The expected fields below are UTF-8 bytes, so the test holds only where that is the code page
  // texts are stored in.
  QRK_SKIP_UNLESS_UTF8_ACP();
  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_BSTR, 8, 8, {});
  OwnedList values;
  values.Add(Str(QRK_W("ABCDEFGHIJ")));
  values.Add(Str(QRK_W("abc")));
  values.Add(Str(nullptr));
  values.Add(Str(QRK_W("")));
  values.Add(Str(QRK_W("\u00E9t\u00E9")));
  const qrktest::WString id = Wide(item);
  ASSERT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &values.list), 0);
  const std::vector<Slot> slots = SlotsOf(item);
  // Ten letters are cut to the eight bytes of the field and no terminating zero is kept. A shorter
  // text is filled up with zeros: the accented one below takes 2 + 1 + 2 = 5 bytes and leaves
  // three.
  EXPECT_EQ(slots[0].value, std::string("ABCDEFGH"));
  EXPECT_EQ(slots[1].value, std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(slots[2].value, std::string(8, '\0'));
  EXPECT_EQ(slots[3].value, std::string(8, '\0'));
  EXPECT_EQ(slots[4].value, std::string("\xC3\xA9t\xC3\xA9\0\0\0", 8));
}

TEST(Append, RefusedListsWriteNothing) {
  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 4, {});
  const qrktest::WString id = Wide(item);
  EXPECT_EQ(QRKHDAAppendRaw(id.c_str(), 0, nullptr), E_INVALIDARG);
  // A count of two without arrays is refused. With a count of zero, as in the next list, the same
  // null arrays are accepted, since there is nothing to read from them.
  ValueList noArrays{2, nullptr, nullptr, nullptr};
  EXPECT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &noArrays), E_INVALIDARG);
  ValueList empty{0, nullptr, nullptr, nullptr};
  EXPECT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &empty), 0);
  EXPECT_EQ(HeadOf(item).appendCount, 0u);
  const qrktest::WString missing = Wide("NOSUCH");
  OwnedList values;
  values.Add(R8(1));
  EXPECT_EQ(QRKHDAAppendRaw(missing.c_str(), 0, &values.list), QRKHDA_S_ITEM_NOT_FOUND);
}

TEST(Append, WritersOfOneFileNeverLoseAValue) {
  const std::string item = NewItem();
  constexpr int kThreads = 4, kAppends = 150;
  // Room for all 600 values and ten more, so the ring never wraps. A value missing at the end was
  // therefore lost between writers and not overwritten by age.
  WriteTrendFile(Base(), 1, item, VT_R8, 8, kThreads * kAppends + 10, {});
  const qrktest::WString id = Wide(item);
  std::vector<std::thread> threads;
  // The threads only count their failures, and the main thread checks the sum after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kAppends; ++j) {
        OwnedList values;
        // Unique for each append, because j stays below 1000: thread 2 writes 2007 as its eighth
        // value. The set below can then count distinct values, and one lost to another writer
        // makes it smaller than 600.
        values.Add(R8(t * 1000 + j));
        if (QRKHDAAppendRaw(id.c_str(), 1, &values.list) != 0) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(HeadOf(item).appendCount, static_cast<uint32_t>(kThreads * kAppends));
  std::set<double> seen;
  for (const Slot& s : SlotsOf(item)) {
    // Skips the slots that no append reached.
    if (s.status != kQRVSStatusValid) continue;
    double v;
    std::memcpy(&v, s.value.data(), 8);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kAppends));
}

TEST(Append, ChangeIsSeenByAnotherProcess) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs fork(): the child process shares the parent's state";
#else
  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 4, {});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status alone, because a failed gtest check would be
  // recorded only in its own copy of the test state.
  if (child == 0) {
    OwnedList values;
    values.Add(R8(42));
    const qrktest::WString id = Wide(item);
    // _exit leaves at once, without running the exit handlers or flushing the output buffers
    // inherited from the parent, and without returning into the test runner.
    _exit(QRKHDAAppendRaw(id.c_str(), 1, &values.list) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only when the child ended by itself and was not killed by a
  // signal, so this comes before it is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(HeadOf(item).appendCount, 1u);
  double v;
  std::memcpy(&v, SlotsOf(item)[0].value.data(), 8);
  EXPECT_EQ(v, 42.0);
#endif
}

// ---- Replace ------------------------------------------------------------------

TEST(Replace, ChangesTheNewestWrittenRecordAtThatTime) {
  const std::string item = NewItem();
  // Write indices 1 and 3 both lie at 20. The replace must choose index 3, the one written last.
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, RecordsAt({10, 20, 30, 20}));
  const qrktest::WString id = Wide(item);
  OwnedList at20;
  at20.Add(R8(99), 0x40, 20);
  ASSERT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, &at20.list), 0);
  const std::vector<Slot> slots = SlotsOf(item);
  double v;
  std::memcpy(&v, slots[3].value.data(), 8);
  EXPECT_EQ(v, 99.0);
  EXPECT_EQ(slots[3].quality, 0x40u);
  EXPECT_EQ(slots[3].time, 20);
  std::memcpy(&v, slots[1].value.data(), 8);
  EXPECT_EQ(v, 1.0);  // the superseded one is left alone
  const tagQRVSTrFileHead head = HeadOf(item);
  // A replace changes the record in place: the count stays at the four records written and no new
  // slot is used.
  EXPECT_EQ(head.appendCount, 4u);

  OwnedList at25, wrongType, empty;
  at25.Add(R8(1), 0xC0, 25);
  EXPECT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, &at25.list), QRKHDA_S_NO_DATA);
  wrongType.Add(R4(1), 0xC0, 10);
  EXPECT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, &wrongType.list), E_FAIL);
  // Unlike an append, a replace refuses a count of zero, even with valid arrays.
  ValueList none{0, at25.times.data(), at25.qualities.data(), at25.values.data()};
  EXPECT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, &none), E_INVALIDARG);
  EXPECT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, nullptr), E_INVALIDARG);
  // Without times a replace has nothing to find its records by, so the list is refused although
  // the qualities and values are there.
  ValueList noTimes{1, nullptr, at25.qualities.data(), at25.values.data()};
  EXPECT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, &noTimes), E_INVALIDARG);
}

TEST(Replace, RestoresTheValidStatus) {
  const std::string item = NewItem();
  std::vector<Record> records = RecordsAt({10, 20});
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 4, records);
  const qrktest::WString id = Wide(item);
  OwnedList at20;
  at20.Add(R8(5), 0xC0, 20);
  ASSERT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, &at20.list), 0);
  EXPECT_EQ(SlotsOf(item)[1].status, kQRVSStatusValid);
}

// ---- Delete and the modified read ------------------------------------------

struct DeleteCase {
  const char* name;
  std::vector<int32_t> times;
  int64_t start, end;  // 0 = absent; `atTime` uses start
  bool atTime;
  HRESULT code;
  // In ascending order, because it is compared with DeletedOf, which goes through the slots from 0
  // up.
  std::vector<int> marked;  // write indices marked deleted
};
// gtest finds this by argument lookup and prints the case's name in a failure instead of the raw
// bytes of the struct, so it must stay in the same namespace as DeleteCase.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class DeleteTable : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeleteTable, MarksWhatTheDeleteMust) {
  const DeleteCase& c = GetParam();
  const std::string item = NewItem();
  // The two spare slots keep the ring from wrapping, so slot numbers and write indices agree.
  WriteTrendFile(Base(), 1, item, VT_R8, 8, static_cast<uint32_t>(c.times.size() + 2), RecordsAt(c.times));
  const qrktest::WString id = Wide(item);
  const HRESULT hr = c.atTime ? QRKHDADeleteRawAtTime(Seconds(c.start), id.c_str(), 0)
                              : QRKHDADeleteRaw(Seconds(c.start), Seconds(c.end), id.c_str(), 0);
  EXPECT_EQ(hr, c.code) << std::hex << hr;
  EXPECT_EQ(DeletedOf(item), c.marked);
}

const std::vector<int32_t> k10to40 = {10, 20, 30, 40};
// Both bounds belong to the range, and swapping them changes nothing. A record is superseded when
// a later-written one has an earlier time. In the last case 25 is written after 30 and hides it;
// deleting only 25 would make 30 readable again, so both are marked although 30 lies outside 20 to
// 28.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteTable,
    ::testing::Values(
        DeleteCase{"Forward", k10to40, 15, 35, false, 0, {1, 2}},
        DeleteCase{"Backward", k10to40, 35, 15, false, 0, {1, 2}},
        DeleteCase{"OnlyStart", k10to40, 25, 0, false, 0, {2, 3}},
        DeleteCase{"OnlyEnd", k10to40, 0, 25, false, 0, {0, 1}},
        DeleteCase{"AtTime", k10to40, 20, 0, true, 0, {1}},
        DeleteCase{"AtTimeWithoutRecord", k10to40, 25, 0, true, QRKHDA_S_NO_DATA, {}},
        DeleteCase{"NothingInRange", k10to40, 41, 50, false, QRKHDA_S_NO_DATA, {}},
        // 30 lies past 22 but comes before the step-back at 15.
        DeleteCase{"StepBack", {10, 20, 30, 15, 25}, 12, 22, false, 0, {1, 2, 3}},
        // 30 still reads between 26 and 34 afterwards: it stays.
        DeleteCase{"ReadableOutsideRangeStays", {10, 20, 30, 40, 35}, 15, 25, false, 0, {1, 3}},
        // 28 was superseded by 25 and would read again.
        DeleteCase{"SupersededInRangeGoesToo", {5, 28, 25, 30}, 20, 30, false, 0, {1, 2, 3}},
        DeleteCase{"SecondWrittenTwiceBackward", {10, 20, 20, 40, 35}, 25, 20, false, 0, {1, 2}},
        DeleteCase{"SecondWrittenTwiceAtTime", {10, 20, 20, 30}, 20, 0, true, 0, {1, 2}},
        DeleteCase{"SupersededOutsideRangeGoesToo", {30, 25}, 20, 28, false, 0, {0, 1}}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

TEST(Delete, RefusesNoTimesAndReportsAnAlreadyDeletedRange) {
  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 6, RecordsAt(k10to40));
  const qrktest::WString id = Wide(item);
  EXPECT_EQ(QRKHDADeleteRaw(Seconds(0), Seconds(0), id.c_str(), 0), E_INVALIDARG);
  EXPECT_EQ(QRKHDADeleteRaw(Seconds(15), Seconds(35), id.c_str(), 0), 0);
  // The records between 15 and 35 are already marked, and a second delete finds no valid ones
  // there to mark.
  EXPECT_EQ(QRKHDADeleteRaw(Seconds(15), Seconds(35), id.c_str(), 0), QRKHDA_S_NO_DATA);
  const qrktest::WString missing = Wide("NOSUCH");
  EXPECT_EQ(QRKHDADeleteRawAtTime(Seconds(10), missing.c_str(), 0), QRKHDA_S_ITEM_NOT_FOUND);
}

TEST(ModifiedRead, ReturnsTheDeletedValues) {
  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 6, RecordsAt(k10to40));
  const qrktest::WString id = Wide(item);
  ModifiedValueList* modified = nullptr;
  EXPECT_EQ(QRKHDAReadModifiedRaw(Seconds(5), Seconds(50), 0, id.c_str(), 0, &modified), QRKHDA_S_NO_DATA);
  EXPECT_EQ(modified, nullptr);

  // Marks the records at 20 and 30, write indices 1 and 2. The fixture stores the write index as
  // the value, so the modified read must give 1.0 and 2.0 at those times, while the normal read
  // keeps 0 and 3.
  ASSERT_EQ(QRKHDADeleteRaw(Seconds(15), Seconds(35), id.c_str(), 0), 0);
  EXPECT_EQ(ReadAll(item), (std::vector<int>{0, 3}));
  ASSERT_EQ(QRKHDAReadModifiedRaw(Seconds(5), Seconds(50), 0, id.c_str(), 0, &modified), 0);
  ASSERT_EQ(modified->count, 2u);
  for (DWORD i = 0; i < 2; ++i) {
    EXPECT_EQ(ToSeconds(modified->timeStamps[i]), 20 + 10 * static_cast<int>(i));
    EXPECT_EQ(modified->values[i].dblVal, 1.0 + i);
    EXPECT_EQ(modified->editTypes[i], QRKHDA_EDITTYPE_DELETE);
    // Or-ing the two halves gives zero only when both are zero: the modification time comes back
    // empty.
    EXPECT_EQ(modified->modificationTimes[i].dwLowDateTime | modified->modificationTimes[i].dwHighDateTime, 0u);
  }
  QRKHDAFreeModifiedValueList(modified);

  // A count of one: both times given says more data, only a start does not.
  modified = nullptr;
  EXPECT_EQ(QRKHDAReadModifiedRaw(Seconds(5), Seconds(50), 1, id.c_str(), 0, &modified), QRKHDA_S_MORE_DATA);
  ASSERT_NE(modified, nullptr);
  EXPECT_EQ(modified->count, 1u);
  QRKHDAFreeModifiedValueList(modified);
  modified = nullptr;
  EXPECT_EQ(QRKHDAReadModifiedRaw(Seconds(5), Seconds(0), 1, id.c_str(), 0, &modified), 0);
  ASSERT_NE(modified, nullptr);
  EXPECT_EQ(modified->count, 1u);
  QRKHDAFreeModifiedValueList(modified);
  // Set to null first, so the check at the end shows that neither refused call handed out a list.
  modified = nullptr;
  EXPECT_EQ(QRKHDAReadModifiedRaw(Seconds(5), Seconds(50), 2881, id.c_str(), 0, &modified),
            QRKHDA_S_TOO_MANY_VALUES);
  // With only a start, a count is needed to bound the read. A count of zero is accepted above only
  // where both times are given.
  EXPECT_EQ(QRKHDAReadModifiedRaw(Seconds(5), Seconds(0), 0, id.c_str(), 0, &modified), E_INVALIDARG);
  EXPECT_EQ(modified, nullptr);
}

TEST(ModifiedRead, OverwrittenSlotIsNoLongerModified) {
  const std::string item = NewItem();
  // The oldest record, at 10, lies in slot 0, which is also the next slot to be written. Deleting
  // it and then appending one value therefore reuses exactly the deleted slot, and its mark goes
  // with it.
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 3, RecordsAt({10, 20, 30}));  // full ring, nextRecord 0
  const qrktest::WString id = Wide(item);
  ASSERT_EQ(QRKHDADeleteRawAtTime(Seconds(10), id.c_str(), 0), 0);
  ModifiedValueList* modified = nullptr;
  ASSERT_EQ(QRKHDAReadModifiedRaw(Seconds(1), Seconds(50), 0, id.c_str(), 0, &modified), 0);
  EXPECT_EQ(modified->count, 1u);
  QRKHDAFreeModifiedValueList(modified);
  OwnedList values;
  values.Add(R8(7));
  ASSERT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &values.list), 0);  // overwrites slot 0
  modified = nullptr;
  EXPECT_EQ(QRKHDAReadModifiedRaw(Seconds(1), Seconds(50), 0, id.c_str(), 0, &modified), QRKHDA_S_NO_DATA);
  EXPECT_EQ(modified, nullptr);
}

// Over generated files: a delete leaves every readable value outside its
// range as it was and none inside it.
TEST(DeleteModel, RangeIsGoneAndTheRestReadsAsBefore) {
  // The fixed seed repeats the same rounds on every run. How the distribution maps the generator's
  // numbers is left to the standard library, so another library may give other rounds.
  std::mt19937 random(5150);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  for (int round = 0; round < 300; ++round) {
    std::vector<int32_t> times;
    int32_t t = pick(1, 5);
    const int count = pick(1, 14);
    for (int i = 0; i < count; ++i) {
      times.push_back(t);
      const int step = pick(0, 9);
      // Six in ten steps go forward, two repeat the time and two go back. The floor of 1 keeps
      // times away from 0, which stands for an absent time: from 5, a step back of 8 gives 1 and
      // not -3. At most 14 records keep them far below the end of ReadAll's range.
      t = step < 6 ? t + pick(1, 3) : step < 8 ? t : std::max<int32_t>(1, t - pick(1, 8));
    }
    const std::string item = NewItem();
    WriteTrendFile(Base(), 1, item, VT_R8, 8, static_cast<uint32_t>(count + 2), RecordsAt(times));
    const std::vector<int> before = ReadAll(item);
    const bool atTime = pick(0, 3) == 0;
    int64_t start = pick(0, 4) == 0 ? 0 : pick(1, 30);
    int64_t end = pick(0, 4) == 0 ? 0 : pick(1, 30);
    // A delete with both times absent is refused as an invalid argument, so one of them must be
    // given.
    if (start == 0 && end == 0) start = pick(1, 30);
    // The time of a record that exists, though it may be a superseded one that a read does not
    // show. `end` plays no part in a delete at a time.
    if (atTime) start = times[pick(0, count - 1)];
    // The range as a read sees it.
    int64_t lo, hi;
    if (atTime) {
      lo = hi = start;
    } else if (start != 0 && end != 0) {
      lo = std::min(start, end);
      hi = std::max(start, end);
    } else if (start != 0) {
      lo = start;
      hi = INT64_MAX;
    } else {
      lo = INT64_MIN;
      hi = end;
    }
    const qrktest::WString id = Wide(item);
    const HRESULT hr = atTime ? QRKHDADeleteRawAtTime(Seconds(start), id.c_str(), 0)
                              : QRKHDADeleteRaw(Seconds(start), Seconds(end), id.c_str(), 0);
    std::vector<int> expected;
    bool anyInRange = false;
    // `before` holds write indices, so `times[i]` is the time of that record. Superseded records
    // are not in it and must not appear after the delete either.
    for (int i : before) {
      const bool inRange = times[i] >= lo && times[i] <= hi;
      anyInRange |= inRange;
      if (!inRange) expected.push_back(i);
    }
    std::string where = "times";
    for (int32_t x : times) where += " " + std::to_string(x);
    where += " delete " + std::to_string(start) + ".." + std::to_string(end) + (atTime ? " at time" : "");
    // Fails both when a readable value outside the range is lost and when a superseded one comes
    // back because the record hiding it was deleted.
    ASSERT_EQ(ReadAll(item), expected) << where;
    const std::vector<int> deleted = DeletedOf(item);
    // The result follows the marks, not the readable values: S_OK as soon as one record was
    // marked.
    ASSERT_EQ(hr, deleted.empty() ? QRKHDA_S_NO_DATA : S_OK) << where;
    // This holds in one direction only. A delete may also mark superseded records when no readable
    // value lies in the range.
    if (anyInRange) {
      ASSERT_FALSE(deleted.empty()) << where;
    }
  }
}

// ---- Texts through the library -------------------------------------------------

TEST(Append, TextsReadBackCutAtAWholeCharacter) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  struct TextCase {
    const WCHAR* text;
    uint16_t valueSize;
    // The bytes expected in the file, filled with zeros up to valueSize.
    std::string field;
    qrktest::WString readBack;
  };
  // A character that does not fit whole is dropped. In the first case each accented letter takes
  // two bytes, so two fill four of the five bytes and the last stays zero. In the third, "ab"
  // leaves three bytes, too few for a four-byte character. The last case fills its eight bytes
  // exactly.
  const std::vector<TextCase> cases = {
      {QRK_W("\u00E9\u00E9\u00E9"), 5, std::string("\xC3\xA9\xC3\xA9\0", 5), QRK_W("\u00E9\u00E9")},
      {QRK_W("a\u20AC\u20AC"), 6, std::string("a\xE2\x82\xAC\0\0", 6), QRK_W("a\u20AC")},
      {QRK_W("ab\U0001F600"), 5, std::string("ab\0\0\0", 5), QRK_W("ab")},
      {QRK_W("\U0001F600\U0001F600"), 8, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", QRK_W("\U0001F600\U0001F600")},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.valueSize);
    const std::string item = NewItem();
    WriteTrendFile(Base(), 1, item, VT_BSTR, c.valueSize, 4, {});
    OwnedList values;
    values.Add(Str(c.text));
    const qrktest::WString id = Wide(item);
    ASSERT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &values.list), 0);
    EXPECT_EQ(SlotsOf(item)[0].value, c.field);
    ValueList* list = nullptr;
    // The range reaches the last second a 32-bit record time can hold, because the append stamps
    // the current time.
    ASSERT_EQ(QRKHDAReadRaw(Seconds(1), Seconds(0x7FFFFFFF), 0, false, id.c_str(), 0, &list), 0);
    ASSERT_EQ(list->count, 1u);
    ASSERT_EQ(list->values[0].vt, VT_BSTR);
    EXPECT_EQ(qrktest::WString(list->values[0].bstrVal, SysStringLen(list->values[0].bstrVal)), c.readBack);
    QRKHDAFreeValueList(list);
  }
}

// ---- Write-backs that fail, files changed under a call ---------------------------

TEST(WriteBack, AFailedWriteBackIsTheResultOfEveryWrite) {
  struct WriteCase {
    const char* name;
    std::function<HRESULT(const WCHAR*)> call;
  };
  const std::vector<WriteCase> cases = {
      {"append",
       [](const WCHAR* id) {
         OwnedList values;
         values.Add(R8(7));
         return QRKHDAAppendRaw(id, 0, &values.list);
       }},
      {"replace",
       [](const WCHAR* id) {
         OwnedList values;
         values.Add(R8(7), 0xC0, 20);
         return QRKHDAReplaceRaw(id, 0, &values.list);
       }},
      {"delete", [](const WCHAR* id) { return QRKHDADeleteRaw(Seconds(15), Seconds(25), id, 0); }},
      {"delete at time", [](const WCHAR* id) { return QRKHDADeleteRawAtTime(Seconds(20), id, 0); }},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = NewItem();
    WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, RecordsAt({10, 20, 30}));
    const qrktest::WString id = Wide(item);
    qrktest::SystemCallFaults faults;
    // Set only after the file has been made, so that the fixture's own writing is not hit by the
    // fault.
    faults.FailAll(qrktest::WriteCall::kMsync);
    const HRESULT hr = c.call(id.c_str());
    // The failing calls end here, before the checks and the next case's new file.
    faults.Disarm();
    // Shows that the call really got as far as a write-back. Without this, an error from an
    // earlier step could not be told from the one meant here.
    EXPECT_GT(faults.Count(qrktest::WriteCall::kMsync), 0);
    EXPECT_EQ(hr, kQRVSWriteFault) << std::hex << hr;
  }
}

// The bytes of a file.
std::string FileBytes(const std::string& path) {
  // Binary mode, so no line-end translation changes the bytes that are compared.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Arms `faults` to write `bytes` at `offset` of the item's file right after
// the storage next maps a file.
void RewriteHeadDuringTheCall(qrktest::SystemCallFaults& faults, const std::string& item, off_t offset,
                              const std::string& bytes) {
  {
    // The bytes are filled in under the lock and the flag is set last, so a hook that finds it set
    // also finds them complete. The lock is released before the hook is installed, as the hook
    // takes it too.
    std::lock_guard<std::mutex> lock(fake::rewriteMutex);
    fake::pending = {TrendPath(item), offset, bytes};
    fake::rewriteArmed = true;
  }
  faults.AfterMap(fake::RewriteIfArmed);
}

// Copies the number in the machine's own byte order. On a little-endian machine 0x40000000 becomes
// 00 00 00 40, the order in which the head stores it.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

TEST(ChangedUnderTheCall, AnAppendWritesNothingAndSaysSo) {
  QRK_SKIP_WITHOUT_OTHER_WRITER();
  struct HeadCase {
    const char* name;
    off_t offset;
    std::string bytes;
  };
  const std::vector<HeadCase> cases = {
      {"nextRecord far past the ring", 0, Le32(0x40000000u)},
      {"valueSize of a string file", 14, Le16(256)},
      {"dataType of a string file", 12, Le16(VT_BSTR)},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = NewItem();
    WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, RecordsAt({10, 20}));
    // Taken before the call, then given the other writer's bytes and the stepped counter, so the
    // last check can compare the whole file and not just the head.
    std::string expected = FileBytes(TrendPath(item));
    expected.replace(static_cast<size_t>(c.offset), c.bytes.size(), c.bytes);
    // The append's open steps the change counter (head bytes 16 to 23) before
    // it finds the head changed.
    uint64_t changeCount = 0;
    // Copied out and back with memcpy, since a string's bytes need not be aligned for a 64-bit
    // number. The counter does not overlap the bytes any case changes.
    std::memcpy(&changeCount, expected.data() + 16, sizeof changeCount);
    ++changeCount;
    std::memcpy(expected.data() + 16, &changeCount, sizeof changeCount);
    OwnedList values;
    for (int i = 0; i < 3; ++i) values.Add(R8(100 + i));
    const qrktest::WString id = Wide(item);
    qrktest::SystemCallFaults faults;
    // Armed last, because the next map of any file by the storage uses up the one rewrite. A
    // helper that opens a file between this line and the append would take it.
    RewriteHeadDuringTheCall(faults, item, c.offset, c.bytes);
    EXPECT_EQ(QRKHDAAppendRaw(id.c_str(), 0, &values.list), kQRVSBadFormat);
    // If the flag were still set, no map would have run the hook and the result above would have
    // another cause.
    EXPECT_FALSE(fake::rewriteArmed);
    // The other writer's head stays, and no record was written.
    EXPECT_EQ(FileBytes(TrendPath(item)), expected);
  }
}

TEST(ChangedUnderTheCall, AReplaceSaysSo) {
  QRK_SKIP_WITHOUT_OTHER_WRITER();
  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, RecordsAt({10, 20}));
  OwnedList values;
  values.Add(R8(5), 0xC0, 20);
  const qrktest::WString id = Wide(item);
  qrktest::SystemCallFaults faults;
  RewriteHeadDuringTheCall(faults, item, 12, Le16(VT_BSTR));
  EXPECT_EQ(QRKHDAReplaceRaw(id.c_str(), 0, &values.list), kQRVSBadFormat);
  EXPECT_FALSE(fake::rewriteArmed);
}

TEST(ChangedUnderTheCall, AReadHandsNothingOver) {
  QRK_SKIP_WITHOUT_OTHER_WRITER();
  struct ReadCase {
    const char* name;
    // The result goes through a void pointer, so that one table can hold reads that return
    // different list types.
    std::function<HRESULT(const WCHAR*, void**)> call;
  };
  const std::vector<ReadCase> cases = {
      {"raw",
       [](const WCHAR* id, void** out) {
         return QRKHDAReadRaw(Seconds(5), Seconds(50), 0, true, id, 0, reinterpret_cast<ValueList**>(out));
       }},
      {"at time",
       [](const WCHAR* id, void** out) {
         FILETIME times[2] = {Seconds(15), Seconds(25)};
         return QRKHDAReadRawAtTime(2, times, id, 0, reinterpret_cast<ValueList**>(out));
       }},
      {"modified",
       [](const WCHAR* id, void** out) {
         return QRKHDAReadModifiedRaw(Seconds(5), Seconds(50), 0, id, 0, reinterpret_cast<ModifiedValueList**>(out));
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = NewItem();
    std::vector<Record> records = RecordsAt({10, 20, 30});
    for (Record& r : records) r.bytes = "text";
    // One deleted record gives the modified read something to return, while the two valid ones
    // serve the other reads. Without the rewrite, no case would end for mere lack of data.
    records[1].status = kQRVSStatusDeleted;
    WriteTrendFile(Base(), 1, item, VT_BSTR, 16, 8, records);
    const qrktest::WString id = Wide(item);
    // A number file's shape, as if the file had been made anew under the
    // read (after the open read the head, before the walk).
    qrktest::SystemCallFaults faults;
    // Four bytes in one write: the data type at 12 and the value size at 14, so the file changes
    // from texts of 16 bytes to numbers of 8.
    RewriteHeadDuringTheCall(faults, item, 12, Le16(VT_R8) + Le16(8));
    void* list = nullptr;
    EXPECT_EQ(c.call(id.c_str(), &list), kQRVSBadFormat);
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(fake::rewriteArmed);
  }
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest sets up its environments at the start of RUN_ALL_TESTS, so this one must be registered
  // before that call. The tests depend on it through Base().
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
