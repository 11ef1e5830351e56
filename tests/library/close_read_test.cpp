// Reads of close files through the close entry points: where a walk
// begins and what it returns when the clock went back, the value limit,
// several aggregates at once, the deleted records, and the item check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "close_fixture.h"

namespace {

using closetest::CloseStore;
using closetest::Seconds;
using closetest::ToSeconds;
using closetest::Wide;

// Checks reads of close files by writing records in a chosen order and comparing the averages that
// come back, which equal the write indices in the hourly files, so a result names the exact
// records read. The fixture starts the historian on a fresh temporary base path before each test
// and stops it afterwards. A time of 0 stands for an absent bound, and a start later than the end
// asks for a backward walk. Most tests go through the entry points; the location and item checks
// also call the inner functions directly.
constexpr HRESULT kMoreData = QRKHDA_S_MORE_DATA;
constexpr HRESULT kNoData = QRKHDA_S_NO_DATA;

// One read and its expected outcome. The position in `times` decides which record supersedes
// which, so sorting the list would change the case.
struct WalkCase {
  const char* name;
  std::vector<int32_t> times;  // write order
  int64_t start, end;          // seconds; 0 for none
  HRESULT result;
  std::vector<int> indices;    // write indices returned, in order
};

class CloseWalk : public CloseStore, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(CloseWalk, ReturnsTheReadableRecordsOfTheRangeInWalkOrder) {
  const WalkCase& c = GetParam();
  WriteHourly("A", c.times);
  std::vector<int> indices;
  EXPECT_EQ(Read("A", c.start, c.end, &indices), c.result);
  EXPECT_EQ(indices, c.indices);
}

// A record is hidden by one written after it whose time is equal or earlier. In
// LaterRecordsFallBackIntoTheRange the times 5, 12, 8, 11 are read from 1 to 10: 12 is hidden by
// 8, 11 lies past the end, and indices 0 and 2 remain. A forward walk therefore cannot stop at the
// first time past the end, here 12. With only a start the walk runs forward to the newest record;
// with only an end it runs backward from that end.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseWalk,
    ::testing::Values(
        // 3 and 4 written after 6 supersede 3..6 written before them.
        WalkCase{"StepBackForward", {1, 2, 3, 4, 5, 6, 3, 4}, 2, 5, S_OK, {1, 6, 7}},
        WalkCase{"StepBackBackward", {1, 2, 3, 4, 5, 6, 3, 4}, 5, 2, S_OK, {7, 6, 1}},
        WalkCase{"StepBackForwardNoEnd", {1, 2, 3, 4, 5, 6, 3, 4}, 5, 0, kNoData, {}},
        // The step-back at 5 lies behind the start; the walk ends at 6.
        WalkCase{"StepBackBehindTheStart", {8, 5, 6}, 2, 5, S_OK, {1}},
        WalkCase{"SameTimeTwice", {20, 20, 30}, 15, 25, S_OK, {1}},
        WalkCase{"OnlySupersededRecordsInRange", {10, 20, 5}, 15, 25, kNoData, {}},
        WalkCase{"ExactStartAndEndIncluded", {10, 20, 30, 40}, 20, 30, S_OK, {1, 2}},
        WalkCase{"BackwardDescending", {10, 20, 30}, 30, 10, S_OK, {2, 1, 0}},
        WalkCase{"BackwardFromBetween", {10, 20, 30}, 25, 5, S_OK, {1, 0}},
        WalkCase{"StartOnly", {10, 20, 30}, 15, 0, S_OK, {1, 2}},
        WalkCase{"EndOnlyWalksBack", {10, 20, 30}, 0, 25, S_OK, {1, 0}},
        WalkCase{"LaterRecordsFallBackIntoTheRange", {5, 12, 8, 11}, 0 + 1, 10, S_OK, {0, 2}},
        WalkCase{"NothingInRange", {10, 20, 30}, 21, 29, kNoData, {}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// Calls the locating step directly, because a read does not show the count of step-backs, the
// places where a record's time is earlier than the one written before it. For 8, 5, 6 from 2 the
// walk begins at 5, with the drop already behind it, so the count is 0. For 5, 7, 6 from 5 the
// drop from 7 to 6 is still ahead, which gives 1.
TEST_F(CloseStore, LocationHandsAForwardWalkOnlyTheStepBacksItPasses) {
  struct Case {
    std::vector<int32_t> times;
    int64_t from, to;
    bool forward;
    LONG stepBacks;
  };
  const Case cases[] = {
      {{8, 5, 6}, 2, 5, true, 0},
      {{20, 20, 30}, 15, 25, true, 0},
      {{1, 2, 3, 4, 5, 6, 3, 4}, 2, 5, true, 1},
      {{1, 2, 3, 4, 5, 6, 3, 4}, 5, 2, false, 0},
      {{5, 7, 6}, 5, 10, true, 1},
  };
  for (const Case& c : cases) {
    const std::string path = WriteHourly("u", c.times);
    CQRKHDACloseDataFile file;
    ASSERT_EQ(file.Open(path.c_str(), kQRKCloseGenericRead, kQRKCloseOpenExisting, fakeclose::kFileTypeHour), S_OK);
    qrkhda::WalkStart start;
    ASSERT_EQ(qrkhda::LocateWalkStart(file.Ring(), qrkhda::FileTimeValue(Seconds(c.from)),
                                      qrkhda::DirectionOf(c.forward), kQRKCloseStatusValid, &start),
              S_OK);
    EXPECT_EQ(static_cast<LONG>(start.stepBacks), c.stepBacks) << c.times.size() << " records, from " << c.from;
  }
}

TEST_F(CloseStore, ReadIsCutToTheLimitInWalkOrder) {
  WriteHourly("A", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
  // Set after the fixture's start, which reads the limit again and would overwrite an earlier
  // value. The next test's start resets it in the same way.
  qrkhda::g_numRecClose = 4;
  std::vector<int> indices;
  EXPECT_EQ(Read("A", 10, 100, &indices), kMoreData);
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3}));
  // Backward, the cut keeps the four newest records: the limit counts from where the walk begins,
  // not from the earliest time.
  EXPECT_EQ(Read("A", 100, 10, &indices), kMoreData);
  EXPECT_EQ(indices, (std::vector<int>{9, 8, 7, 6}));
  // Exactly the limit: no more data.
  EXPECT_EQ(Read("A", 70, 100, &indices), S_OK);
  EXPECT_EQ(indices, (std::vector<int>{6, 7, 8, 9}));
}

TEST_F(CloseStore, SupersededRecordLeftOverDoesNotSayMoreData) {
  WriteHourly("A", {20, 20, 30});
  // Both records at 20 lie in the range, but the second hides the first. It fills the limit of 1,
  // and the hidden one left over must not count as more data, or a caller would ask again for a
  // value no read returns.
  qrkhda::g_numRecClose = 1;
  std::vector<int> indices;
  EXPECT_EQ(Read("A", 15, 25, &indices), S_OK);
  EXPECT_EQ(indices, std::vector<int>{1});
}

TEST_F(CloseStore, ReadReturnsTimesQualitiesAndTheAggregateAsked) {
  const std::string path = fakeclose::ClosePath(base_, fakeclose::kKindDay, "D");
  fakeclose::WriteCloseFile(path, kQRKCloseFileTypeDay, 4, {{86400, 2.5, 0xC0}, {2 * 86400, 4.0, 0x40}});
  ValueList* list = nullptr;
  ASSERT_EQ(QRKHDAReadProcessedClose(Seconds(86400), Seconds(2 * 86400), u"D", 0, fakeclose::kKindDay,
                                     fakeclose::kMaximum, &list),
            S_OK);
  ASSERT_EQ(list->count, 2u);
  EXPECT_EQ(ToSeconds(list->timeStamps[1]), 2 * 86400);
  EXPECT_EQ(list->qualities[0], 0xC0u);
  EXPECT_EQ(list->qualities[1], 0x40u);
  EXPECT_DOUBLE_EQ(list->values[0].dblVal, 3.5);  // maximum = average + 1 in the stand-in
  QRKHDAFreeValueList(list);
}

// Item A has readable records at 10 and 20, so E_INVALIDARG can only come from the arguments, not
// from an absent file or an empty range. Each call spoils one thing: both times, the kind or the
// result pointer.
TEST_F(CloseStore, ArgumentsAndKindAreCheckedBeforeAnyFile) {
  WriteHourly("A", {10, 20});
  ValueList* list = nullptr;
  ModifiedValueList* modified = nullptr;
  EXPECT_EQ(QRKHDAReadProcessedClose(Seconds(0), Seconds(0), u"A", 0, fakeclose::kKindHour,
                                     fakeclose::kAverage, &list),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadModifiedClose(Seconds(0), Seconds(0), u"A", 0, fakeclose::kKindHour,
                                    fakeclose::kAverage, &modified),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadProcessedClose(Seconds(10), Seconds(20), u"A", 0, 77, fakeclose::kAverage, &list),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadModifiedClose(Seconds(10), Seconds(20), u"A", 0, 77, fakeclose::kAverage, &modified),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadProcessedClose(Seconds(10), Seconds(20), u"A", 0, fakeclose::kKindHour,
                                     fakeclose::kAverage, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(modified, nullptr);
  CQRKCloseDataRec* records = nullptr;
  DWORD count = 0;
  EXPECT_EQ(QRKHDAReadProcessedCloseAll(Seconds(0), Seconds(0), u"A", 0, fakeclose::kKindHour,
                                        kQRKCloseStatusValid, &records, &count),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadProcessedCloseAll(Seconds(10), Seconds(20), u"A", 0, 0, kQRKCloseStatusValid, &records,
                                        &count),
            E_INVALIDARG);
}

TEST_F(CloseStore, ReadAllReturnsTheStoredRecords) {
  WriteHourly("A", {10, 20, 30});
  CQRKCloseDataRec* records = nullptr;
  DWORD count = 0;
  // The range runs down from 30 to 10, so the newest record comes first. The records arrive as one
  // block, which a single CoTaskMemFree releases.
  ASSERT_EQ(QRKHDAReadProcessedCloseAll(Seconds(30), Seconds(10), u"A", 0, fakeclose::kKindHour,
                                        kQRKCloseStatusValid, &records, &count),
            S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(records[0].closeTime, 30);
  EXPECT_EQ(records[2].closeTime, 10);
  EXPECT_EQ(records[1].status, kQRKCloseStatusValid);
  CoTaskMemFree(records);
}

TEST_F(CloseStore, RecordTimeThatDoesNotConvertFailsTheRead) {
  // Met where the start is located: no text record.
  WriteHourly("A", {10, -5, 30});
  std::vector<int> indices;
  EXPECT_EQ(Read("A", 1, 40, &indices), E_FAIL);
  EXPECT_TRUE(indices.empty());
  // Met by the walk from the start: the text record goes to the trend log.
  const std::string path = WriteHourly("B", {-5, 10, 20});
  // The log must be open before the read that writes the error text, and it is closed before its
  // file is searched.
  ASSERT_EQ(g_qrvsLogDefault.Create("TrendLog", 11, qrkhda::g_historianLayerTable), S_OK);
  // Walking back from 20, the read passes indices 2 and 1 and then meets -5 at index 0. The two
  // values already passed are given up with the error.
  EXPECT_EQ(Read("B", 20, 5, &indices), E_FAIL);
  EXPECT_TRUE(indices.empty());
  g_qrvsLogDefault.LogClose();
  const std::string wanted = "Time Convert Error File=" + path + ", Rec:0";
  size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/log")) {
    if (entry.path().filename().string().rfind("TrendLog", 0) != 0) continue;  // the close log has its own
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) found += line.find(wanted) != std::string::npos;
  }
  EXPECT_EQ(found, 1u);
}

// Several aggregates of the same records.
TEST_F(CloseStore, Close2ReportsAnUnavailableAggregateOnItsOwn) {
  WriteHourly("A", {10, 20, 30});
  // Aggregate 99 is not held, and its failure stays in its own slot: the call returns S_FALSE
  // while the averages come back in full. S_FALSE passes a SUCCEEDED test, so a caller has to look
  // at `errors` before using a list.
  const DWORD ids[] = {fakeclose::kAverage, 99};
  ValueList* results = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(QRKHDAReadProcessedClose2(Seconds(10), Seconds(30), u"A", 0, fakeclose::kKindHour, 2, ids,
                                      &results, &errors),
            S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(closetest::Indices(&results[0]), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ToSeconds(results[0].timeStamps[2]), 30);
  EXPECT_EQ(errors[1], fakeclose::kNotHeld);
  EXPECT_EQ(results[1].count, 0u);
  EXPECT_EQ(results[1].timeStamps, nullptr);
  EXPECT_EQ(results[1].qualities, nullptr);
  EXPECT_EQ(results[1].values, nullptr);
  // Both lists sit in one array, so their inner arrays are freed here before the array itself. The
  // failed slot needs no special case: its count is 0 and CoTaskMemFree accepts null.
  for (int k = 0; k < 2; ++k) {
    for (DWORD i = 0; i < results[k].count; ++i) VariantClear(&results[k].values[i]);
    CoTaskMemFree(results[k].timeStamps);
    CoTaskMemFree(results[k].qualities);
    CoTaskMemFree(results[k].values);
  }
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
}

TEST_F(CloseStore, Close2WithNoAggregatesAndItsArgumentChecks) {
  WriteHourly("A", {10, 20, 30});
  ValueList* results = nullptr;
  HRESULT* errors = nullptr;
  // Zero aggregates are a valid request, and the id pointer may then be null. Both result arrays
  // are still allocated and have to be freed.
  ASSERT_EQ(QRKHDAReadProcessedClose2(Seconds(10), Seconds(30), u"A", 0, fakeclose::kKindHour, 0, nullptr,
                                      &results, &errors),
            S_OK);
  EXPECT_NE(results, nullptr);
  EXPECT_NE(errors, nullptr);
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  results = nullptr;
  errors = nullptr;
  const DWORD ids[] = {fakeclose::kAverage};
  EXPECT_EQ(QRKHDAReadProcessedClose2(Seconds(10), Seconds(30), u"A", 0, fakeclose::kKindHour, 2, nullptr,
                                      &results, &errors),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadProcessedClose2(Seconds(10), Seconds(30), u"A", 0, fakeclose::kKindHour, 1, ids,
                                      nullptr, &errors),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadProcessedClose2(Seconds(10), Seconds(30), u"A", 0, fakeclose::kKindHour, 1, ids,
                                      &results, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(QRKHDAReadProcessedClose2(Seconds(0), Seconds(0), u"A", 0, fakeclose::kKindHour, 1, ids,
                                      &results, &errors),
            E_INVALIDARG);
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(errors, nullptr);
}

TEST_F(CloseStore, ModifiedReadBeforeAnyDeleteHasNoData) {
  WriteHourly("A", {10, 20, 30});
  ModifiedValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadModifiedClose(Seconds(10), Seconds(30), u"A", 0, fakeclose::kKindHour,
                                    fakeclose::kAverage, &list),
            kNoData);
  EXPECT_EQ(list, nullptr);
}

// Whether the item has close data, before any close file is opened.
TEST_F(CloseStore, ItemCheckWithoutACloseFile) {
  trendtest::WriteTrendFile(base_, 60, "Kept", VT_R8, 8, 4, {});
  trendtest::WriteTrendFile(base_, 60, "NotKept", VT_R8, 8, 4, {});
  fakeclose::EngineState().keptItems.insert({fakeclose::kFileTypeHour, "Kept"});
  struct Case {
    const char* item;
    HRESULT result;
  };
  // Without a close file there are three answers: an item with no trend file is not found, one the
  // engine keeps merely has no data, and one it does not keep has no close data. The read has to
  // return the same code as the check.
  const Case cases[] = {{"NoTrendItem", QRKHDA_S_ITEM_NOT_FOUND},
                        {"Kept", kNoData},
                        {"NotKept", QRKHDA_S_NO_CLOSE_DATA}};
  for (const Case& c : cases) {
    EXPECT_EQ(qrkhda::CheckCloseItem(c.item, fakeclose::kFileTypeHour), c.result) << c.item;
    std::vector<int> indices;
    EXPECT_EQ(Read(c.item, 10, 20, &indices), c.result) << c.item;
  }
  // With its file there, the item check passes.
  WriteHourly("NotKept", {10});
  // The engine's kept items still lack NotKept, so this S_OK comes from the close file alone.
  EXPECT_EQ(qrkhda::CheckCloseItem("NotKept", fakeclose::kFileTypeHour), S_OK);
}

}  // namespace
