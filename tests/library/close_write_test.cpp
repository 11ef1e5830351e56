// Writes and deletes of close data through the close entry points: the
// value appended or replaced, deletes that keep their promise (afterwards no
// value of the range reads and every other time reads as before), the
// deleted records read back as deletions, and the checks of the caller's
// value block.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "close_fixture.h"

namespace {

using closetest::CloseStore;
using closetest::Seconds;
using closetest::ToSeconds;

// Checks appends, replacements and deletes by calling the close entry points and then reading the
// file's stored records back, so that marks and values show at each write position. Range deletes
// are also compared with a small model of what a read returns: the readable set afterwards must be
// the earlier one without the range. Deletes mark records in place, so a write index names the
// same record before and after. Refused calls are checked against the file too, which must keep
// its records.
constexpr HRESULT kNoData = QRKHDA_S_NO_DATA;

// What a read of the valid records returns at each time, modelled from the
// records in write order: a record is readable when no valid record written
// after it has a time not later than its own.
std::vector<int> ReadableIndices(const std::vector<fakeclose::Record>& records) {
  std::vector<int> out;
  for (size_t i = 0; i < records.size(); ++i) {
    // A deleted record neither reads nor hides an older one. Times 10, 20, 20, 30 give 0, 2, 3,
    // since the second 20 hides the first. With only that second 20 deleted, the first would read
    // again and the result would be 0, 1, 3.
    if (records[i].deleted) continue;
    bool readable = true;
    for (size_t j = i + 1; j < records.size(); ++j) {
      readable &= records[j].deleted || records[j].time > records[i].time;
    }
    if (readable) out.push_back(static_cast<int>(i));
  }
  return out;
}

// The delete marks in write order, superseded records included, which an ordinary read would not
// show.
std::vector<bool> Marks(const std::string& path) {
  std::vector<bool> out;
  for (const fakeclose::Record& r : fakeclose::ReadCloseFile(path)) out.push_back(r.deleted);
  return out;
}

struct DeleteCase {
  const char* name;
  std::vector<int32_t> times;  // write order
  int64_t start, end;
  HRESULT result;
  std::vector<bool> marks;  // by write index
};

class CloseDelete : public CloseStore, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(CloseDelete, KeepsThePromiseOfADelete) {
  const DeleteCase& c = GetParam();
  const std::string path = WriteHourly("A", c.times);
  const std::vector<fakeclose::Record> before = fakeclose::ReadCloseFile(path);
  EXPECT_EQ(QRKHDADeleteClose(Seconds(c.start), Seconds(c.end), u"A", 0, fakeclose::kKindHour), c.result);
  EXPECT_EQ(Marks(path), c.marks);
  // Readable afterwards: exactly what was readable before outside the range.
  const int64_t lo = std::min(c.start, c.end), hi = std::max(c.start, c.end);
  // Built from the records read ahead of the delete. Ordering the bounds as lo and hi lets a
  // backward delete, such as 5 to 2, be judged by the same times as a forward one.
  std::vector<int> expected;
  for (int i : ReadableIndices(before)) {
    if (before[i].time < lo || before[i].time > hi) expected.push_back(i);
  }
  EXPECT_EQ(ReadableIndices(fakeclose::ReadCloseFile(path)), expected);
}

// A delete may have to mark a record outside its range. In the SupersededRecords cases, 6 at index
// 5 lies past the range 2 to 5 but was hidden by the later 3 and 4. Once those are deleted it
// would become readable, so it is marked as well, and only index 0 still reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseDelete,
    ::testing::Values(
        // 25 reads before and lies outside the range: it stays.
        DeleteCase{"ReadableRecordPastTheRangeStays", {30, 20, 25}, 15, 22, S_OK, {false, true, false}},
        DeleteCase{"StepBackInsideTheRange", {8, 7}, 3, 10, S_OK, {true, true}},
        DeleteCase{"SupersededRecordsForward", {1, 2, 3, 4, 5, 6, 3, 4}, 2, 5, S_OK,
                   {false, true, true, true, true, true, true, true}},
        DeleteCase{"SupersededRecordsBackward", {1, 2, 3, 4, 5, 6, 3, 4}, 5, 2, S_OK,
                   {false, true, true, true, true, true, true, true}},
        DeleteCase{"NothingInRange", {10, 20, 30}, 21, 29, kNoData, {false, false, false}},
        DeleteCase{"PlainRange", {10, 20, 30, 40}, 20, 30, S_OK, {false, true, true, false}}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

TEST_F(CloseStore, DeleteAtTimeMarksEveryRecordWrittenAtThatTime) {
  const std::string path = WriteHourly("A", {10, 20, 20, 30});
  // Marking only the newer record at 20 would uncover the older one at index 1, and the read below
  // would return it.
  EXPECT_EQ(QRKHDADeleteCloseAtTime(Seconds(20), u"A", 0, fakeclose::kKindHour), S_OK);
  EXPECT_EQ(Marks(path), (std::vector<bool>{false, true, true, false}));
  std::vector<int> indices;
  EXPECT_EQ(Read("A", 10, 30, &indices), S_OK);
  EXPECT_EQ(indices, (std::vector<int>{0, 3}));
}

TEST_F(CloseStore, ReplaceOrDeleteAtATimeWithoutARecordChangesNothing) {
  const std::string path = WriteHourly("A", {10, 20, 30});
  EXPECT_EQ(QRKHDADeleteCloseAtTime(Seconds(25), u"A", 0, fakeclose::kKindHour), kNoData);
  FILETIME time = Seconds(25);
  DWORD quality = 0x40;
  VARIANT value{};
  value.vt = VT_R8;
  value.dblVal = 99;
  ValueList block{1, &time, &quality, &value};
  EXPECT_EQ(QRKHDAReplaceClose(u"A", 0, fakeclose::kKindHour, fakeclose::kAverage, &block), kNoData);
  const std::vector<fakeclose::Record> after = fakeclose::ReadCloseFile(path);
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_FALSE(after[i].deleted);
    EXPECT_EQ(after[i].average, static_cast<double>(i));
    // The records were written with quality 0xC0, so the block's 0x40 would show here if a
    // neighbour of 25 had been changed.
    EXPECT_EQ(after[i].quality, 0xC0u);
  }
}

TEST_F(CloseStore, ReplaceChangesTheNewestRecordAtTheTime) {
  const std::string path = WriteHourly("A", {10, 20, 20, 30});
  FILETIME time = Seconds(20);
  DWORD quality = 0x40;
  VARIANT value{};
  value.vt = VT_R8;
  value.dblVal = 99;
  ValueList block{1, &time, &quality, &value};
  // Index 2 is the record a read returns for 20, so it takes the new value; index 1 has the same
  // time but is superseded and stays at 1.0.
  EXPECT_EQ(QRKHDAReplaceClose(u"A", 0, fakeclose::kKindHour, fakeclose::kAverage, &block), S_OK);
  const std::vector<fakeclose::Record> after = fakeclose::ReadCloseFile(path);
  EXPECT_EQ(after[1].average, 1.0);
  EXPECT_EQ(after[2].average, 99.0);
  EXPECT_EQ(after[2].quality, 0x40u);
}

TEST_F(CloseStore, AppendStoresTheFirstValueAtTheCurrentTime) {
  const std::string path = WriteHourly("A", {10});
  // Times far from the clock, to show that the append ignores them and stamps the record itself.
  FILETIME times[3] = {Seconds(5), Seconds(6), Seconds(7)};
  DWORD qualities[3] = {0x40, 0xC0, 0xC0};
  VARIANT values[3] = {};
  for (int i = 0; i < 3; ++i) {
    values[i].vt = VT_R8;
    values[i].dblVal = 7 + i;
  }
  ValueList block{3, times, qualities, values};
  // The clock is read on both sides of the append because a second may pass during the call.
  const int64_t before = std::time(nullptr);
  EXPECT_EQ(QRKHDAAppendClose(u"A", 0, fakeclose::kKindHour, fakeclose::kAverage, &block), S_OK);
  const int64_t after = std::time(nullptr);
  const std::vector<fakeclose::Record> records = fakeclose::ReadCloseFile(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_GE(records[1].time, before);
  EXPECT_LE(records[1].time, after);
  EXPECT_EQ(records[1].average, 7.0);
  EXPECT_EQ(records[1].quality, 0x40u);
}

TEST_F(CloseStore, WritesRefuseAValueBlockWithoutItsFirstEntry) {
  const std::string path = WriteHourly("A", {10, 20});
  FILETIME time = Seconds(20);
  DWORD quality = 0x40;
  VARIANT value{};
  value.vt = VT_R8;
  value.dblVal = 99;
  // Arrays of no entries, as a caller that sized them by the count has them:
  // reading entry 0 of them reads past their end.
  std::unique_ptr<FILETIME[]> noTimes(new FILETIME[0]);
  // A new array of zero elements still gives a non-null pointer, so a null check alone would let
  // this case through; the count has to be tested too.
  std::unique_ptr<DWORD[]> noQualities(new DWORD[0]);
  std::unique_ptr<VARIANT[]> noValues(new VARIANT[0]);
  struct Case {
    const char* name;
    ValueList block;
    bool appendRefuses;  // the append reads no time
  };
  const Case cases[] = {
      {"no qualities", {1, &time, nullptr, &value}, true},
      {"no values", {1, &time, &quality, nullptr}, true},
      {"no times", {1, nullptr, &quality, &value}, false},
      {"count 0, arrays of no entries", {0, noTimes.get(), noQualities.get(), noValues.get()}, true},
      {"count 0, an entry behind the arrays", {0, &time, &quality, &value}, true},
      {"count 0, no arrays", {0, nullptr, nullptr, nullptr}, true},
  };
  EXPECT_EQ(QRKHDAAppendClose(u"A", 0, fakeclose::kKindHour, fakeclose::kAverage, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDAReplaceClose(u"A", 0, fakeclose::kKindHour, fakeclose::kAverage, nullptr), E_INVALIDARG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QRKHDAReplaceClose(u"A", 0, fakeclose::kKindHour, fakeclose::kAverage, &c.block), E_INVALIDARG);
    // An append without times is valid, so that case is not run here: it would store a third
    // record and break the size check below.
    if (c.appendRefuses) {
      EXPECT_EQ(QRKHDAAppendClose(u"A", 0, fakeclose::kKindHour, fakeclose::kAverage, &c.block), E_INVALIDARG);
    }
    // Nothing appended, and the record at 20 keeps its value and quality.
    const std::vector<fakeclose::Record> after = fakeclose::ReadCloseFile(path);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].average, 1.0);
    EXPECT_EQ(after[1].quality, 0xC0u);
  }
}

TEST_F(CloseStore, WritesRefuseAnUnknownCloseKindAndBothTimesAbsent) {
  const std::string path = WriteHourly("A", {10, 20});
  FILETIME time = Seconds(20);
  DWORD quality = 0xC0;
  VARIANT value{};
  value.vt = VT_R8;
  ValueList block{1, &time, &quality, &value};
  EXPECT_EQ(QRKHDAAppendClose(u"A", 0, 77, fakeclose::kAverage, &block), E_INVALIDARG);
  EXPECT_EQ(QRKHDAReplaceClose(u"A", 0, 77, fakeclose::kAverage, &block), E_INVALIDARG);
  EXPECT_EQ(QRKHDADeleteClose(Seconds(10), Seconds(20), u"A", 0, 77), E_INVALIDARG);
  EXPECT_EQ(QRKHDADeleteCloseAtTime(Seconds(10), u"A", 0, 77), E_INVALIDARG);
  EXPECT_EQ(QRKHDADeleteClose(Seconds(0), Seconds(0), u"A", 0, fakeclose::kKindHour), E_INVALIDARG);
  // The marks rule out a delete carried out in spite of its error, and the size rules out an
  // append.
  EXPECT_EQ(Marks(path), (std::vector<bool>{false, false}));
  EXPECT_EQ(fakeclose::ReadCloseFile(path).size(), 2u);
}

TEST_F(CloseStore, ModifiedReadAfterARangeDeleteReturnsTheDeletions) {
  WriteHourly("A", {10, 20, 30, 40});
  ASSERT_EQ(QRKHDADeleteClose(Seconds(30), Seconds(20), u"A", 0, fakeclose::kKindHour), S_OK);
  ModifiedValueList* list = nullptr;
  // The start is 1 because 0 would mean no start. The deletions follow this read's forward order,
  // 20 then 30, although the delete ran from 30 to 20.
  ASSERT_EQ(QRKHDAReadModifiedClose(Seconds(0 + 1), Seconds(40), u"A", 0, fakeclose::kKindHour,
                                    fakeclose::kAverage, &list),
            S_OK);
  ASSERT_EQ(list->count, 2u);
  for (DWORD i = 0; i < list->count; ++i) {
    EXPECT_EQ(ToSeconds(list->timeStamps[i]), 20 + 10 * static_cast<int64_t>(i));
    // A deleted record keeps its value: indices 1 and 2 still give 1.0 and 2.0.
    EXPECT_EQ(list->values[i].dblVal, 1.0 + i);
    EXPECT_EQ(list->editTypes[i], QRKHDA_EDITTYPE_DELETE);
    EXPECT_EQ(list->modificationTimes[i].dwLowDateTime, 0u);
    EXPECT_EQ(list->modificationTimes[i].dwHighDateTime, 0u);
  }
  QRKHDAFreeModifiedValueList(list);
  std::vector<int> indices;
  EXPECT_EQ(Read("A", 1, 40, &indices), S_OK);
  EXPECT_EQ(indices, (std::vector<int>{0, 3}));
}

}  // namespace
