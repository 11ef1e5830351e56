// Raw reads by time range and at given times over small trend files.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "library_env.h"
#include "trend_fixture.h"
#include "wide.h"
#include "windows_skip.h"

namespace trendtest {
namespace {

// Writes small trend files into the environment's base folder, reads them back through the QRKHDA
// entry points and checks the code, the list and the trace lines. Two tables drive the range reads
// and the reads at given times, and the tests around them cover limits, value types, times that do
// not convert, item lookup and tracing. Records are told apart by their value: the checks take an
// entry's dblVal as the record's position in write order. The tests share one library and one
// trace, so trace checks count from the number of lines before their call.
constexpr HRESULT kMoreData = QRKHDA_S_MORE_DATA;
constexpr HRESULT kNoData = QRKHDA_S_NO_DATA;

// A fresh item name per use, so cases never share a file.
std::string NewItem() {
  // The counter lasts for the whole process, so names do not repeat within a run, whichever tests
  // are chosen and in whatever order.
  static std::atomic<int> next{0};
  return "ITEM" + std::to_string(next++);
}

// Dereferences the environment, so call it from test bodies only. GoogleTest expands the case
// tables in InitGoogleTest, before main adds the environment, which is why the rows hold plain
// data and no paths.
const std::string& Base() { return LibraryEnvironment::instance->base(); }

// One row of the range read table. The members with defaults come last, so an ordinary row can
// stop after the code. Records are named by write index and not by time, because times may repeat
// or step back.
struct ReadCase {
  // Becomes the end of the GoogleTest test name, so it must be unique within the table and hold no
  // spaces or punctuation.
  const char* name;
  std::vector<int32_t> times;       // record times in write order
  // A start later than the end asks for the values newest first, as in 35 to 15 over 10, 20, 30,
  // 40, which expects 3, 2, 1, 0 with bounds.
  int64_t start, end;               // seconds; 0 = absent
  DWORD numValues;
  bool bounds;
  std::vector<int> expected;        // write indices, kNoBound for a no-bound entry
  HRESULT code;
  // Tells a null list from an empty one, which the code alone does not: with no data in the range,
  // the forward row StepBackBelowRangeDropsAll expects null, while
  // BackwardNothingInRangeHandsEmptyList expects a list of count 0.
  bool handedOver = true;
  std::vector<int> deleted = {};    // write indices stored with status 1
  // A number smaller than the count of times makes the ring wrap. With 5 slots and 7 records,
  // write indices 0 and 1 are overwritten and 2 to 6 remain.
  uint32_t recordCount = 0;         // 0: room for every record
};

// GoogleTest finds this by argument lookup and prints the row's name in messages, in place of a
// dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RawReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RawReadTable, ReturnsReadableValuesBoundsAndCode) {
  const ReadCase& c = GetParam();
  const std::string item = NewItem();
  std::vector<Record> records = RecordsAt(c.times);
  for (int i : c.deleted) records[i].status = kQRVSStatusDeleted;
  // The four spare slots keep the ring from wrapping unless a row asks for it, and give the file
  // of a row without records some slots too.
  const uint32_t slots = c.recordCount != 0 ? c.recordCount : static_cast<uint32_t>(records.size() + 4);
  WriteTrendFile(Base(), 1, item, VT_R8, 8, slots, records);

  ValueList* list = nullptr;
  const qrktest::WString id = Wide(item);
  const HRESULT hr = QRKHDAReadRaw(Seconds(c.start), Seconds(c.end), c.numValues, c.bounds, id.c_str(), 0, &list);
  EXPECT_EQ(hr, c.code) << std::hex << hr;
  // These rows end here because there is no list to inspect or free. The pointer started as null,
  // so the check also catches a list handed over together with a no-data code.
  if (!c.handedOver) {
    EXPECT_EQ(list, nullptr);
    return;
  }
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(EntriesOf(list), c.expected);
  for (DWORD i = 0; i < list->count; ++i) {
    // A no-bound entry stands for a missing record, so its value must not be used as an index into
    // the row's times.
    if (list->qualities[i] == QRKHDA_QUALITY_NOBOUND) continue;
    // The value is the write index, so the time can be checked against the very record that the
    // entry claims to be, even where two records share a second.
    const int index = static_cast<int>(list->values[i].dblVal);
    EXPECT_EQ(ToSeconds(list->timeStamps[i]), c.times[index]);
    EXPECT_EQ(list->qualities[i], 0xC0u);
  }
  // A list that was handed over belongs to the caller, also when it is empty.
  QRKHDAFreeValueList(list);
}

// Write index i has time 10 * (i + 1). Reading 15 to 35 with bounds therefore gives 1 and 2 from
// inside the range, with 0 (10 s) before them and 3 (40 s) after them.
const std::vector<int32_t> k10to40 = {10, 20, 30, 40};
// One record more, so that a cut leaves something out. Reading 15 to 45 with bounds has five
// entries, 0 to 4. With three slots the first two hold 0 and 1 and the last is kept for the
// closing entry 4, so 2 and 3 are lost and the code is more data.
const std::vector<int32_t> k10to50 = {10, 20, 30, 40, 50};

// A record counts only if no valid record written after it has the same or an earlier time. In
// OneSlotSupersededAfter, 20 written last hides 30, so 22 to 28 has no closing record: the one
// slot holds a no-bound entry, and the code is more data because record 2 was left out. In
// FullArrayThenStepBack, 10 and 20 fill both slots, then 15 hides 20 and 30, so 0 and 3 fit and
// nothing is missing. A range with only one end given is cut at the count without the more-data
// code.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawReadTable,
    ::testing::Values(
        // Later-written 3 and 4 supersede the first-written 3 to 6.
        ReadCase{"StepBackForward", {1, 2, 3, 4, 5, 6, 3, 4}, 2, 5, 0, false, {1, 6, 7}, 0},
        ReadCase{"StepBackBackward", {1, 2, 3, 4, 5, 6, 3, 4}, 5, 2, 0, false, {7, 6, 1}, 0},
        ReadCase{"OnlyStartAfterAllData", {1, 2, 3, 4, 5, 6, 3, 4}, 5, 0, 10, false, {}, kNoData, false},
        ReadCase{"BoundsForward", k10to40, 15, 35, 0, true, {0, 1, 2, 3}, 0},
        ReadCase{"BoundsBackward", k10to40, 35, 15, 0, true, {3, 2, 1, 0}, 0},
        ReadCase{"BoundsAfterAllData", k10to40, 45, 60, 0, true, {3, kNoBound}, 0},
        ReadCase{"BoundsBeforeAllData", k10to40, 5, 8, 0, true, {kNoBound, 0}, 0},
        ReadCase{"BoundsBetweenTwoValues", {10, 40}, 20, 30, 0, true, {0, 1}, 0},
        ReadCase{"BoundsBetweenTwoValuesBackward", {10, 40}, 30, 20, 0, true, {1, 0}, 0},
        ReadCase{"EmptyFileBounds", {}, 10, 20, 0, true, {kNoBound, kNoBound}, 0},
        ReadCase{"EmptyFileBoundsOneValue", {}, 10, 20, 1, true, {kNoBound}, 0},
        ReadCase{"EmptyFileNoBounds", {}, 10, 20, 0, false, {}, kNoData, false},
        ReadCase{"ExactTimesNeedNoBounds", k10to40, 20, 30, 0, true, {1, 2}, 0},
        // numValues with bounds keeps the last slot for the closing entry.
        ReadCase{"ClosingSlotKept", k10to50, 15, 45, 3, true, {0, 1, 4}, kMoreData},
        ReadCase{"ClosingSlotIsValueAtEnd", k10to50, 15, 40, 3, true, {0, 1, 3}, kMoreData},
        ReadCase{"ClosingSlotBackwardValueAtEnd", k10to50, 45, 20, 3, true, {4, 3, 1}, kMoreData},
        ReadCase{"ClosingSlotOnlySlot", k10to50, 15, 45, 1, true, {4}, kMoreData},
        // One slot, bounds, a range without values: the slot holds the
        // closing entry; more data when the entry left out is a record.
        ReadCase{"OneSlotBetweenTwoValues", {10, 20}, 12, 18, 1, true, {1}, kMoreData},
        ReadCase{"OneSlotBetweenTwoValuesBackward", {10, 20}, 18, 12, 1, true, {0}, kMoreData},
        ReadCase{"OneSlotNoValueBefore", {20}, 12, 18, 1, true, {0}, 0},
        ReadCase{"OneSlotNoValueBeforeBackward", {10}, 18, 12, 1, true, {0}, 0},
        ReadCase{"OneSlotNoValueAfter", {10}, 12, 18, 1, true, {kNoBound}, kMoreData},
        ReadCase{"OneSlotNoValueAfterBackward", {20}, 18, 12, 1, true, {kNoBound}, kMoreData},
        ReadCase{"OneSlotEmptyFileBackward", {}, 18, 12, 1, true, {kNoBound}, 0},
        ReadCase{"OneSlotSupersededAfter", {10, 30, 20}, 22, 28, 1, true, {kNoBound}, kMoreData},
        ReadCase{"OneSlotSupersededAfterBackward", {10, 30, 20}, 28, 22, 1, true, {2}, 0},
        ReadCase{"OneSlotDeletedAfter", {10, 20, 30}, 12, 18, 1, true, {2}, kMoreData, true, {1}},
        ReadCase{"TwoSlotsHoldBothBounds", {10, 20}, 12, 18, 2, true, {0, 1}, 0},
        ReadCase{"TwoSlotsHoldBothBoundsBackward", {10, 20}, 18, 12, 2, true, {1, 0}, 0},
        ReadCase{"OnlyStartOneSlotBoundBefore", {10}, 12, 0, 1, true, {0}, 0},
        ReadCase{"OnlyEndOneSlotBoundAfter", {20}, 0, 12, 1, true, {0}, 0},
        ReadCase{"EverythingFitsNoMoreData", {10, 20, 30}, 15, 25, 3, true, {0, 1, 2}, 0},
        ReadCase{"OnlyStartCutWithoutSignal", k10to50, 15, 0, 2, false, {1, 2}, 0},
        ReadCase{"OnlyEndCutWithoutSignal", k10to50, 0, 45, 2, false, {3, 2}, 0},
        ReadCase{"OnlyStartWithBounds", {10, 20, 30}, 15, 0, 5, true, {0, 1, 2}, 0},
        ReadCase{"OnlyEndWithBounds", {10, 20, 30}, 0, 25, 5, true, {2, 1, 0}, 0},
        // A step-back at the start record: the value past the range stays out.
        ReadCase{"StartRecordIsStepBack", {10, 20, 30, 25, 35}, 22, 28, 0, false, {3}, 0},
        ReadCase{"SupersededNeverReturned", {20, 10, 30}, 50, 20, 4, true, {kNoBound, 2, 1}, 0},
        ReadCase{"CutSaysMoreData", {10, 20, 25, 40, 40}, 5, 30, 2, false, {0, 1}, kMoreData},
        ReadCase{"CutBackwardSaysMoreData", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 35}, 20, 1, 2, false, {9, 8},
                 kMoreData},
        ReadCase{"SupersededNotCountedAsMore", {30, 10}, 20, 5, 1, false, {1}, 0},
        ReadCase{"EqualSecondsNewestWins", {10, 20, 20, 30}, 15, 25, 0, false, {2}, 0},
        ReadCase{"StepBackBelowRangeDropsAll", {10, 20, 30, 5}, 15, 35, 0, false, {}, kNoData, false},
        ReadCase{"BackwardNothingInRangeHandsEmptyList", {10, 50}, 40, 20, 0, false, {}, kNoData, true},
        ReadCase{"DeletedRecordsSkipped", {10, 20, 30}, 5, 35, 0, false, {0, 2}, 0, true, {1}},
        // Ring of 5 slots after 7 appends: 30..70 remain, the range straddles the wrap.
        ReadCase{"WrappedForward", {10, 20, 30, 40, 50, 60, 70}, 35, 65, 0, false, {3, 4, 5}, 0, true, {}, 5},
        ReadCase{"WrappedBackward", {10, 20, 30, 40, 50, 60, 70}, 65, 35, 0, false, {5, 4, 3}, 0, true, {}, 5},
        ReadCase{"WrappedOldestGoneBounds", {10, 20, 30, 40, 50, 60, 70}, 15, 45, 0, true, {kNoBound, 2, 3, 4}, 0,
                 true, {}, 5},
        // A full array while a step-back lies ahead: the later value comes back in.
        ReadCase{"FullArrayThenStepBack", {10, 20, 30, 15}, 5, 40, 2, false, {0, 3}, 0},
        ReadCase{"FullArrayStepBackKeepsCut", {10, 20, 30, 40, 35}, 5, 50, 2, false, {0, 1}, kMoreData}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// A count of 10 does not help when both times are absent, and a single time needs a count. The
// item does not exist, so E_INVALIDARG also shows that the arguments are checked before the
// lookup.
TEST(RawRead, RefusesMissingTimesAndCounts) {
  const qrktest::WString id = Wide("NOSUCH");
  // A marker that is never dereferenced: still finding it after the three calls proves that a
  // refused call leaves the caller's pointer alone, which a null start value could not show.
  ValueList* list = reinterpret_cast<ValueList*>(0x1);
  EXPECT_EQ(QRKHDAReadRaw(Seconds(0), Seconds(0), 10, false, id.c_str(), 0, &list), E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadRaw(Seconds(10), Seconds(0), 0, false, id.c_str(), 0, &list), E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadRaw(Seconds(0), Seconds(10), 0, false, id.c_str(), 0, &list), E_INVALIDARG);
  EXPECT_EQ(list, reinterpret_cast<ValueList*>(0x1));
}

TEST(RawRead, LimitIsCheckedBeforeTheItem) {
  // The default limit is 2880 values: one more is refused before any file
  // is looked at, so a missing item does not matter.
  const qrktest::WString missing = Wide("NOSUCH");
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadRaw(Seconds(10), Seconds(20), 2881, false, missing.c_str(), 0, &list),
            QRKHDA_S_TOO_MANY_VALUES);
  // Exactly the limit is allowed, so this call gets as far as the lookup and fails on the item
  // instead.
  EXPECT_EQ(QRKHDAReadRaw(Seconds(10), Seconds(20), 2880, false, missing.c_str(), 0, &list),
            QRKHDA_S_ITEM_NOT_FOUND);
  // Neither the period nor the item exists, and the period is the one reported, so it is resolved
  // first.
  EXPECT_EQ(QRKHDAReadRaw(Seconds(10), Seconds(20), 5, false, missing.c_str(), 7, &list),
            QRKHDA_S_PERIOD_NOT_FOUND);
  EXPECT_EQ(list, nullptr);
}

// The 3000 records at 100 to 3099 s all lie in the range and fit the 3100 slots, so only the limit
// can shorten the list. A forward read keeps the oldest values, so the last of the 2880 entries is
// at 100 + 2879 = 2979 s.
TEST(RawRead, DefaultLimitCutsAReadWithoutCount) {
  const std::string item = NewItem();
  std::vector<int32_t> times;
  for (int i = 0; i < 3000; ++i) times.push_back(100 + i);
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 3100, RecordsAt(times));
  const qrktest::WString id = Wide(item);
  ValueList* list = nullptr;
  ASSERT_EQ(QRKHDAReadRaw(Seconds(100), Seconds(5000), 0, false, id.c_str(), 0, &list), kMoreData);
  ASSERT_EQ(list->count, 2880u);
  EXPECT_EQ(ToSeconds(list->timeStamps[2879]), 100 + 2879);
  QRKHDAFreeValueList(list);
}

TEST(RawRead, ValueTypesComeBackAsStored) {
  struct TypeCase {
    VARTYPE vt;
    uint16_t size;
    std::string bytes;
  };
  // Each string is given its length because the bytes may contain NULs, at which a plain literal
  // would be cut.
  const std::vector<TypeCase> types = {
      {VT_I2, 2, std::string("\xFE\xFF", 2)},       {VT_I4, 4, std::string("\x01\x02\x03\x84", 4)},
      {VT_R4, 4, std::string("\x00\x00\xC0\x3F", 4)}, {VT_R8, 8, std::string("\0\0\0\0\0\0\xF8\x3F", 8)},
      {VT_BOOL, 2, std::string("\xFF\xFF", 2)},      {VT_UI1, 1, std::string("\xAB", 1)},
      {VT_CY, 8, std::string("\x10\x27\0\0\0\0\0\0", 8)}, {VT_DATE, 8, std::string("\0\0\0\0\0\0\xF0\x3F", 8)},
      {VT_I1, 1, std::string("\x80", 1)},            {VT_UI2, 2, std::string("\x34\x12", 2)},
      {VT_UI4, 4, std::string("\x78\x56\x34\x12", 4)}, {VT_I8, 8, std::string("\x01\0\0\0\0\0\0\x80", 8)},
      {VT_UI8, 8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
  };
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.vt);
    const std::string item = NewItem();
    Record r{10};
    r.bytes = t.bytes;
    WriteTrendFile(Base(), 1, item, t.vt, t.size, 4, {r});
    const qrktest::WString id = Wide(item);
    ValueList* list = nullptr;
    ASSERT_EQ(QRKHDAReadRaw(Seconds(5), Seconds(20), 0, false, id.c_str(), 0, &list), 0);
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(list->values[0].vt, t.vt);
    // The buffer is zeroed and all 8 bytes are compared, so for a short type the test also demands
    // that the unused bytes of the VARIANT's data are zero. A 2-byte value must be followed by six
    // zero bytes.
    uint8_t expected[8] = {};
    std::memcpy(expected, t.bytes.data(), t.bytes.size());
    EXPECT_EQ(std::memcmp(QRKVariantData(&list->values[0]), expected, 8), 0);
    QRKHDAFreeValueList(list);
  }
}

TEST(RawRead, StringsTakeExactlyTheFieldBytes) {
  // One case stores a two-byte UTF-8 character, which becomes the expected single character only
  // where the ANSI code page is UTF-8.
  QRK_SKIP_UNLESS_UTF8_ACP();
  struct StringCase {
    uint16_t valueSize;
    std::vector<std::string> stored;  // written in order
    std::vector<qrktest::WString> expected;
  };
  const std::vector<StringCase> cases = {
      // A full field without terminator stops at the field, not in the next record.
      {8, {"ABCDEFGH", "xyz"}, {QRK_W("ABCDEFGH"), QRK_W("xyz")}},
      {16, {"0123456789ABCDEF", "short"}, {QRK_W("0123456789ABCDEF"), QRK_W("short")}},
      {32, {"a text longer than sixteen bytes", ""}, {QRK_W("a text longer than sixteen bytes"), QRK_W("")}},
      {16, {"caf\xC3\xA9"}, {QRK_W("caf\u00E9")}},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.valueSize);
    const std::string item = NewItem();
    std::vector<Record> records;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      // Rising times keep each record readable; with equal seconds only the last one written would
      // come back.
      Record r{static_cast<int32_t>(10 + i)};
      // An empty text is written as one explicit NUL, so that the field starts with its
      // terminator.
      r.bytes = c.stored[i].empty() ? std::string(1, '\0') : c.stored[i];
      records.push_back(r);
    }
    WriteTrendFile(Base(), 1, item, VT_BSTR, c.valueSize, 8, records);
    const qrktest::WString id = Wide(item);
    ValueList* list = nullptr;
    ASSERT_EQ(QRKHDAReadRaw(Seconds(5), Seconds(100), 0, false, id.c_str(), 0, &list), 0);
    ASSERT_EQ(list->count, c.expected.size());
    for (DWORD i = 0; i < list->count; ++i) {
      ASSERT_EQ(list->values[i].vt, VT_BSTR);
      // Built from the BSTR's own length and not up to a NUL, so characters taken from beyond the
      // field or a counted terminator make the comparison fail.
      EXPECT_EQ(qrktest::WString(list->values[i].bstrVal, SysStringLen(list->values[i].bstrVal)), c.expected[i]);
    }
    QRKHDAFreeValueList(list);
  }
}

TEST(RawRead, RecordTimeThatDoesNotConvertFails) {
  const std::string item = NewItem();
  // The record at 10 s converts and comes first, yet the read must fail as a whole: no partial
  // list is handed over.
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, RecordsAt({10, -5, 30}));
  const qrktest::WString id = Wide(item);
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadRaw(Seconds(5), Seconds(40), 0, false, id.c_str(), 0, &list), E_FAIL);
  EXPECT_EQ(list, nullptr);
}

TEST(RawRead, FileDataTypeThatIsNoValueIsRefused) {
  // A pointer-typed VARIANT made from file bytes would be followed by the
  // caller's VariantClear.
  const std::string item = NewItem();
  Record r{10};
  r.bytes = std::string("\x11\x22\x33\x44\x55\x66\x77\x08", 8);
  WriteTrendFile(Base(), 1, item, VT_UNKNOWN, 8, 4, {r});
  const qrktest::WString id = Wide(item);
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadRaw(Seconds(5), Seconds(40), 0, false, id.c_str(), 0, &list), E_FAIL);
  EXPECT_EQ(list, nullptr);
}

// ---- Read at time ------------------------------------------------------------

struct AtTimeCase {
  const char* name;
  std::vector<int32_t> times;
  std::vector<int> deleted;
  // Parallel to expected: asked[i] is answered by expected[i], so both need the same length. The
  // answers keep the order of the question, which need not be sorted.
  std::vector<int64_t> asked;
  std::vector<int> expected;  // write index, or -1 for no data
};

void PrintTo(const AtTimeCase& c, std::ostream* os) { *os << c.name; }

class ReadAtTimeTable : public ::testing::TestWithParam<AtTimeCase> {};

// An answer is the newest readable record at or before the asked time, and a deleted record is
// passed over. For 10, 20, 30 and then 15, the last one hides 20 and 30, so both 25 and 35 are
// answered by index 3 and 12 by index 0.
TEST_P(ReadAtTimeTable, AnswersEachTimeWithTheValueThen) {
  const AtTimeCase& c = GetParam();
  const std::string item = NewItem();
  std::vector<Record> records = RecordsAt(c.times);
  for (int i : c.deleted) records[i].status = kQRVSStatusDeleted;
  WriteTrendFile(Base(), 1, item, VT_R8, 8, static_cast<uint32_t>(records.size() + 2), records);
  std::vector<FILETIME> asked;
  for (int64_t s : c.asked) asked.push_back(Seconds(s));
  const qrktest::WString id = Wide(item);
  ValueList* list = nullptr;
  ASSERT_EQ(QRKHDAReadRawAtTime(static_cast<DWORD>(asked.size()), asked.data(), id.c_str(), 0, &list), 0);
  ASSERT_EQ(list->count, asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    // The entry carries the time that was asked for, not the record's own: asking 25 of 10, 20, 30
    // gives the value stored at 20 stamped with 25.
    EXPECT_EQ(ToSeconds(list->timeStamps[i]), c.asked[i]);
    // A time before the first readable record still gets an entry, without a value, so the
    // positions in the list match those in the question.
    if (c.expected[i] < 0) {
      EXPECT_EQ(list->qualities[i], QRKHDA_QUALITY_NODATA);
      EXPECT_EQ(list->values[i].vt, VT_EMPTY);
    } else {
      EXPECT_EQ(list->qualities[i], 0xC0u);
      // The type is asserted first because dblVal means something only in a VT_R8 VARIANT.
      ASSERT_EQ(list->values[i].vt, VT_R8);
      EXPECT_EQ(list->values[i].dblVal, c.expected[i]);
    }
  }
  QRKHDAFreeValueList(list);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAtTimeTable,
    ::testing::Values(AtTimeCase{"ValueAtOrBefore", {10, 20, 30}, {}, {5, 10, 25, 40}, {-1, 0, 1, 2}},
                      AtTimeCase{"StepBackNewestWritten", {10, 20, 30, 15}, {}, {25, 12, 35}, {3, 0, 3}},
                      AtTimeCase{"EmptyFile", {}, {}, {5, 50}, {-1, -1}},
                      AtTimeCase{"OutOfOrderTimes", {10, 20, 30}, {}, {40, 5, 25, 10}, {2, -1, 1, 0}},
                      AtTimeCase{"DeletedNeverAnswers", {10, 20}, {1}, {25}, {0}}),
    [](const ::testing::TestParamInfo<AtTimeCase>& info) { return std::string(info.param.name); });

TEST(ReadAtTime, ResolutionCodesAndNoTimes) {
  const qrktest::WString missing = Wide("NOSUCH");
  ValueList* list = nullptr;
  FILETIME t = Seconds(10);
  EXPECT_EQ(QRKHDAReadRawAtTime(1, &t, missing.c_str(), 0, &list), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(QRKHDAReadRawAtTime(1, &t, missing.c_str(), 9, &list), QRKHDA_S_PERIOD_NOT_FOUND);
  EXPECT_EQ(list, nullptr);

  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 4, RecordsAt({10}));
  const qrktest::WString id = Wide(item);
  // No times is a valid question, even with a null array: the answer is a list of count 0, which
  // still has to be freed.
  ASSERT_EQ(QRKHDAReadRawAtTime(0, nullptr, id.c_str(), 0, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0u);
  QRKHDAFreeValueList(list);
}

TEST(ReadAtTime, CountAboveTheLimitIsRefusedFirst) {
  // The default limit is 2880: one more time is refused before the times,
  // the result pointer or the item are looked at.
  const qrktest::WString missing = Wide("NOSUCH");
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadRawAtTime(2881, nullptr, missing.c_str(), 0, nullptr), QRKHDA_S_TOO_MANY_VALUES);
  // The largest DWORD would be -1 if the count were compared as a signed number, and would then
  // pass a limit of 2880.
  EXPECT_EQ(QRKHDAReadRawAtTime(0xFFFFFFFFu, nullptr, missing.c_str(), 0, &list), QRKHDA_S_TOO_MANY_VALUES);
  EXPECT_EQ(list, nullptr);

  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 4, RecordsAt({10}));
  const qrktest::WString id = Wide(item);
  // Every asked time is later than the only record, at 10 s, so each of the answers is that record
  // with value 0. The same array serves the refused 2881 and the accepted 2880, so only the count
  // differs.
  std::vector<FILETIME> times(2881, Seconds(20));
  EXPECT_EQ(QRKHDAReadRawAtTime(2881, times.data(), id.c_str(), 0, &list), QRKHDA_S_TOO_MANY_VALUES);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(QRKHDAReadRawAtTime(2880, times.data(), id.c_str(), 0, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 2880u);
  EXPECT_EQ(list->values[2879].dblVal, 0.0);
  EXPECT_EQ(list->qualities[2879], 0xC0u);
  QRKHDAFreeValueList(list);
}

// ---- Item check and load entry ---------------------------------------------------

TEST(ValidateItemID, AnswersWhetherTheItemHasATrendFile) {
  const std::string item = NewItem();
  // The file holds no records: for the check it is enough that the item has a trend file.
  WriteTrendFile(Base(), 60, item, VT_R8, 8, 4, {});
  WriteTrendFile(Base(), 1, NewItem(), VT_R8, 8, 4, {});  // period 1 exists, without the item
  const qrktest::WString id = Wide(item);
  const qrktest::WString missing = Wide("NOSUCH");
  // Seen from the folder of period 1, this ID would lead to the period 60 file written above. The
  // answer must still be item not found, so an ID cannot reach into another period's folder.
  const qrktest::WString escaping = Wide("../Period0060/" + item);
  // Period 0 finds the item although it exists in period 60 only, while naming period 1 does not.
  EXPECT_EQ(QRKHDAValidateItemID(id.c_str(), 0), 0);
  EXPECT_EQ(QRKHDAValidateItemID(id.c_str(), 60), 0);
  EXPECT_EQ(QRKHDAValidateItemID(id.c_str(), 1), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(QRKHDAValidateItemID(id.c_str(), 30), QRKHDA_S_PERIOD_NOT_FOUND);
  EXPECT_EQ(QRKHDAValidateItemID(missing.c_str(), 0), QRKHDA_S_ITEM_NOT_FOUND);
  // A null ID is answered like an unknown item and not as an invalid argument.
  EXPECT_EQ(QRKHDAValidateItemID(nullptr, 60), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(QRKHDAValidateItemID(escaping.c_str(), 1), QRKHDA_S_ITEM_NOT_FOUND);
}

TEST(DllMain, AcceptsEveryNotification) {
#if defined(_WIN32)
  // Exported undecorated, as the loader and front ends find it.
  using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
  // Only looks up a module that is already loaded and adds no reference, so there is nothing to
  // free afterwards.
  const HMODULE library = GetModuleHandleA(QRKHDA_DLL_NAME);
  ASSERT_NE(library, nullptr);
  // The step through void (*)() avoids the compiler warning about casting between unrelated
  // function types.
  const auto entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(library, "DllMain")));
  ASSERT_NE(entry, nullptr);
  // The four values are the loader's process and thread attach and detach notifications. Later
  // tests go on using the library, so a detach sent from here must leave it working.
  for (DWORD reason : {0u, 1u, 2u, 3u}) EXPECT_EQ(entry(nullptr, reason, nullptr), TRUE);
#else
  for (DWORD reason : {0u, 1u, 2u, 3u}) EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE);
#endif
}

// ---- Trace records -------------------------------------------------------------

TEST(Trace, EveryCallWritesOneEntryAndOneExitWithItsCode) {
  const qrktest::WString missing = Wide("TRACE_NOSUCH_ITEM");
  ValueList* list = nullptr;
  // Earlier tests have already written to the same trace, so lines are addressed from this count:
  // the entry is at before and the exit follows it.
  const size_t before = LibraryEnvironment::instance->TraceLines().size();
  const HRESULT hr = QRKHDAReadRaw(Seconds(10), Seconds(20), 1, false, missing.c_str(), 0, &list);
  ASSERT_EQ(hr, QRKHDA_S_ITEM_NOT_FOUND);
  const std::vector<std::string> lines = LibraryEnvironment::instance->TraceLines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find("HDA OPC I/F -> Access Lib: QRKHDAReadRaw"), std::string::npos) << lines[before];
  // The exit line carries the returned code in hex, here the item-not-found code asserted above.
  EXPECT_NE(lines[before + 1].find("Access Lib -> HDA OPC I/F: QRKHDAReadRaw 0x27216001"), std::string::npos)
      << lines[before + 1];
  EXPECT_NE(lines[before + 1].find("lvl=3"), std::string::npos);
}

TEST(Trace, TimeConvertErrorNamesFileAndRecord) {
  const std::string item = NewItem();
  WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, RecordsAt({-1, 10, 20}));
  const qrktest::WString id = Wide(item);
  ValueList* list = nullptr;
  const size_t before = LibraryEnvironment::instance->TraceLines().size();
  // A backward walk reaches the record at slot 0 while collecting.
  EXPECT_EQ(QRKHDAReadRaw(Seconds(30), Seconds(1), 0, false, id.c_str(), 0, &list), E_FAIL);
  const std::vector<std::string> lines = LibraryEnvironment::instance->TraceLines();
  // The three lines are the entry, the text about the record and the exit. The text comes from
  // inside the call, so it stands between the other two.
  ASSERT_EQ(lines.size(), before + 3);
  EXPECT_NE(lines[before + 1].find("Time Convert Error File="), std::string::npos) << lines[before + 1];
  // The record is named by its slot, which is 0 because the unconvertible time was written first
  // into a ring that has not wrapped.
  EXPECT_NE(lines[before + 1].find(item + ", Rec:0"), std::string::npos) << lines[before + 1];
}

TEST(Trace, TimeThatDoesNotConvertDuringLocationWritesNoText) {
  // The record that does not convert is the newest, later than the range:
  // the walks fail while locating their start, which writes no text record.
  struct LocateCase {
    const char* name;
    int64_t start, end;
    bool modified;
  };
  const std::vector<LocateCase> cases = {
      {"backward", 30, 5, false}, {"forward", 5, 30, false}, {"modified backward", 30, 5, true},
      {"modified forward", 5, 30, true}};
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = NewItem();
    std::vector<Record> records = RecordsAt({10, 20, -1});
    if (c.modified) {
      // The modified cases mark all three records as deleted, so that the modified read, too,
      // meets the bad time.
      for (Record& r : records) r.status = kQRVSStatusDeleted;
    }
    WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, records);
    const qrktest::WString id = Wide(item);
    const size_t before = LibraryEnvironment::instance->TraceLines().size();
    if (c.modified) {
      ModifiedValueList* list = nullptr;
      EXPECT_EQ(QRKHDAReadModifiedRaw(Seconds(c.start), Seconds(c.end), 0, id.c_str(), 0, &list), E_FAIL);
      EXPECT_EQ(list, nullptr);
    } else {
      ValueList* list = nullptr;
      EXPECT_EQ(QRKHDAReadRaw(Seconds(c.start), Seconds(c.end), 0, false, id.c_str(), 0, &list), E_FAIL);
      EXPECT_EQ(list, nullptr);
    }
    const std::vector<std::string> lines = LibraryEnvironment::instance->TraceLines();
    // Entry and exit only, so the line after the entry must be the exit, with E_FAIL as its code.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before + 1].find("Time Convert Error"), std::string::npos) << lines[before + 1];
    EXPECT_NE(lines[before + 1].find("0x80004005"), std::string::npos) << lines[before + 1];
  }
}

// A delete reports a time that does not convert with a text record only
// when its walk meets it, not while it locates where to start.
TEST(Trace, DeleteWritesTheTextOnlyForARecordOfItsWalk) {
  struct DeleteTraceCase {
    const char* name;
    std::vector<int32_t> times;  // write order; -1 does not convert
    int64_t start, end;
    bool text;
  };
  // The same file can fail either way. With -1, 10, 20, a backward delete from 30 to 1 takes 20
  // and 10 and then meets the bad record in its walk, which writes the text; a forward one already
  // fails while looking for its start and writes none.
  const std::vector<DeleteTraceCase> cases = {
      {"newest bad, forward", {10, 20, -1}, 5, 30, false},
      {"newest bad, backward", {10, 20, -1}, 30, 5, false},
      {"oldest bad, forward", {-1, 10, 20}, 1, 30, false},
      {"oldest bad, backward walk reaches it", {-1, 10, 20}, 30, 1, true},
  };
  for (const DeleteTraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = NewItem();
    WriteTrendFile(Base(), 1, item, VT_R8, 8, 8, RecordsAt(c.times));
    const qrktest::WString id = Wide(item);
    const size_t before = LibraryEnvironment::instance->TraceLines().size();
    EXPECT_EQ(QRKHDADeleteRaw(Seconds(c.start), Seconds(c.end), id.c_str(), 0), E_FAIL);
    const std::vector<std::string> lines = LibraryEnvironment::instance->TraceLines();
    ASSERT_EQ(lines.size(), before + (c.text ? 3 : 2));
    // With a text record this line is the text, otherwise it is already the exit line, so the
    // index is valid in both cases.
    const bool hasText = lines[before + 1].find("Time Convert Error File=") != std::string::npos;
    EXPECT_EQ(hasText, c.text) << lines[before + 1];
  }
}

}  // namespace
}  // namespace trendtest

// The environment has to be registered before RUN_ALL_TESTS, which sets up the registered
// environments ahead of the first test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
