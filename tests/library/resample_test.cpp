// Values at fixed intervals resampled from raw trend data: the grid, the
// hold-last-value pass, the limit of the close historian, the codes.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "QRVRegistryFile.h"
#include "library_env.h"
#include "trend_fixture.h"
#include "wide.h"

namespace trendtest {
namespace {

constexpr HRESULT kMoreData = QRKHDA_S_MORE_DATA;
constexpr DWORD kGood = 0xC0;
constexpr int kNoData = -2;  // an entry of quality "no data" with an empty value

// 2023-11-14 22:13:20 UTC, well in the past.
constexpr int32_t T = 1700000000;

std::string NewItem() {
  static std::atomic<int> next{0};
  return "RESAMPLE" + std::to_string(next++);
}

const std::string& Base() { return LibraryEnvironment::instance->base(); }

// Writes the registry's record limit and starts the close historian (whose
// limit sizes the result) and, when asked, the trend historian again.
void Restart(DWORD limit, bool trendToo) {
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", Base().c_str(), "NumRec", "Trend", limit), S_OK);
  if (trendToo) {
    QRKHDAStopHistorian();
    ASSERT_EQ(QRKHDAStartHistorian(Base().c_str()), S_OK);
  }
  // A stop before the first start would leave the close log never created
  // (and no later start creates it).
  static bool closeStarted = false;
  if (closeStarted) QRKHDAStopClose();
  ASSERT_EQ(QRKHDAStartCloseHistorian(Base().c_str()), S_OK);
  closeStarted = true;
}

// What a resampled read gave: per entry the grid time and the write index of
// the raw value it holds (kNoBound, kNoData for the library's own entries).
struct Resampled {
  HRESULT code = E_FAIL;
  bool handedOver = false;
  std::vector<int64_t> times;
  std::vector<int> entries;
  std::vector<DWORD> qualities;
};

Resampled ReadResampled(const std::string& item, int64_t start, int64_t end, DWORD interval) {
  Resampled out;
  ValueList* list = nullptr;
  const qrktest::WString id = Wide(item);
  out.code = QRKHDAReadProcessedTrend(Seconds(start), Seconds(end), interval, id.c_str(), 0, &list);
  if (list == nullptr) return out;
  out.handedOver = true;
  for (DWORD i = 0; i < list->count; ++i) {
    out.times.push_back(ToSeconds(list->timeStamps[i]));
    out.qualities.push_back(list->qualities[i]);
    if (list->qualities[i] == QRKHDA_QUALITY_NOBOUND || list->qualities[i] == QRKHDA_QUALITY_NODATA) {
      EXPECT_EQ(list->values[i].vt, VT_EMPTY);
      out.entries.push_back(list->qualities[i] == QRKHDA_QUALITY_NOBOUND ? kNoBound : kNoData);
    } else {
      EXPECT_EQ(list->values[i].vt, VT_R8);
      out.entries.push_back(static_cast<int>(list->values[i].dblVal));
    }
  }
  QRKHDAFreeValueList(list);
  return out;
}

class Resample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Restart(2880, false); }

  std::string Write(const std::vector<int32_t>& times) {
    const std::string item = NewItem();
    WriteTrendFile(Base(), 1, item, VT_R8, 8, static_cast<uint32_t>(times.size() + 4), RecordsAt(times));
    return item;
  }
};

struct GridCase {
  const char* name;
  std::vector<int32_t> raw;  // record times in write order
  int64_t start, end;
  DWORD interval;
  std::vector<int64_t> grid;  // expected times, in the caller's direction
  std::vector<int> entries;   // expected write indices (kNoBound, kNoData)
};
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class ResampleGrid : public Resample, public ::testing::WithParamInterface<GridCase> {};

TEST_P(ResampleGrid, EachGridTimeHoldsTheLatestValueAtOrBeforeIt) {
  const GridCase& c = GetParam();
  const Resampled r = ReadResampled(Write(c.raw), c.start, c.end, c.interval);
  ASSERT_EQ(r.code, S_OK) << std::hex << r.code;
  EXPECT_EQ(r.times, c.grid);
  EXPECT_EQ(r.entries, c.entries);
  for (size_t i = 0; i < r.entries.size(); ++i) {
    if (r.entries[i] >= 0) {
      EXPECT_EQ(r.qualities[i], kGood);
    }
  }
}

// X at T-2, A at T+3, B at T+12, C at T+40 (an end bound past the range).
const std::vector<int32_t> kXABC = {T - 2, T + 3, T + 12, T + 40};

INSTANTIATE_TEST_SUITE_P(
    Cases, ResampleGrid,
    ::testing::Values(
        GridCase{"Forward", kXABC, T, T + 25, 10, {T, T + 10, T + 20}, {0, 1, 2}},
        // Backward: the grid starts at the caller's start and steps down;
        // its earliest time lies the remainder (5 s) above the earlier end.
        GridCase{"Backward", kXABC, T + 25, T, 10, {T + 25, T + 15, T + 5}, {2, 2, 1}},
        GridCase{"StartEqualsEnd", kXABC, T + 12, T + 12, 10, {T + 12}, {2}},
        GridCase{"IntervalLongerThanRange", kXABC, T, T + 25, 3600, {T}, {0}},
        GridCase{"ExactMultipleEndsOnTheEnd", kXABC, T, T + 40, 20, {T, T + 20, T + 40}, {0, 2, 3}},
        // Grid times before every value in the range get the bound before it,
        // and when there is none, the no-bound entry.
        GridCase{"NoBoundBeforeTheRange", {T + 3, T + 12, T + 40}, T, T + 25, 10, {T, T + 10, T + 20},
                 {kNoBound, 0, 1}},
        GridCase{"NoBoundBackward", {T + 13, T + 40}, T + 25, T + 5, 10, {T + 25, T + 15, T + 5},
                 {0, 0, kNoBound}},
        // Records written after the clock went back supersede the older ones.
        GridCase{"SupersededValuesAreNotHeld", {T - 2, T + 8, T + 30, T + 5, T + 40}, T, T + 20, 10,
                 {T, T + 10, T + 20}, {0, 3, 3}}));

TEST_F(Resample, RangePastNowEndsInNoData) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string item = Write({static_cast<int32_t>(now - 200), static_cast<int32_t>(now - 100)});
  const Resampled r = ReadResampled(item, now - 90, now + 90, 60);
  ASSERT_EQ(r.code, S_OK) << std::hex << r.code;
  EXPECT_EQ(r.times, (std::vector<int64_t>{now - 90, now - 30, now + 30, now + 90}));
  EXPECT_EQ(r.entries, (std::vector<int>{1, 1, kNoData, kNoData}));
  EXPECT_EQ(r.qualities[3], QRKHDA_QUALITY_NODATA);
}

// An item whose values carry future times: a grid time at or after such a
// value holds it; only times past the last value get no data.
TEST_F(Resample, ValueLaterThanNowIsHeld) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t future = now + 1000;
  const std::string item = Write({static_cast<int32_t>(now - 100), static_cast<int32_t>(future)});
  const Resampled r = ReadResampled(item, now - 100, now + 1550, 550);
  ASSERT_EQ(r.code, S_OK) << std::hex << r.code;
  EXPECT_EQ(r.times, (std::vector<int64_t>{now - 100, now + 450, future, now + 1550}));
  EXPECT_EQ(r.entries, (std::vector<int>{0, 0, 1, kNoData}));
}

TEST_F(Resample, RefusedArguments) {
  const std::string item = Write(kXABC);
  struct Case {
    const char* name;
    int64_t start, end;
    DWORD interval;
  };
  // An absent time is the zero FILETIME, which lies before 1970 and does not
  // convert to seconds.
  for (const Case& c : {Case{"no times", 0, 0, 10}, Case{"interval 0", T, T + 25, 0},
                        Case{"start only", T, 0, 10}, Case{"end only", 0, T, 10}}) {
    EXPECT_EQ(ReadResampled(item, c.start, c.end, c.interval).code, E_INVALIDARG) << c.name;
  }
  ValueList* const sentinel = reinterpret_cast<ValueList*>(0x5A5A);
  ValueList* list = sentinel;
  const qrktest::WString id = Wide(item);
  EXPECT_EQ(QRKHDAReadProcessedTrend(Seconds(T), Seconds(0), 10, id.c_str(), 0, &list), E_INVALIDARG);
  EXPECT_EQ(list, sentinel);
  EXPECT_EQ(QRKHDAReadProcessedTrend(Seconds(T), Seconds(T + 25), 10, id.c_str(), 0, nullptr), E_INVALIDARG);
}

TEST_F(Resample, RawReadCodesArePassedOnWithoutARecord) {
  const Resampled missing = ReadResampled("RESAMPLE_NO_SUCH_ITEM", T, T + 25, 10);
  EXPECT_EQ(missing.code, QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_FALSE(missing.handedOver);

  // More raw values than the trend limit: the raw read says "more data",
  // and the resampling cannot hold what it did not get.
  const std::string item = Write({T, T + 1, T + 2, T + 3, T + 4, T + 5});
  Restart(3, true);
  const Resampled cut = ReadResampled(item, T, T + 5, 5);
  Restart(2880, true);
  EXPECT_EQ(cut.code, kMoreData);
  EXPECT_FALSE(cut.handedOver);
}

// A grid of more times than the result arrays hold keeps the first ones in
// the caller's direction and says so.
TEST_F(Resample, GridLargerThanTheLimitKeepsTheFirstTimes) {
  const std::string item = Write({T, T + 10, T + 20, T + 30, T + 40, T + 50});
  Restart(2, false);
  const Resampled forward = ReadResampled(item, T, T + 50, 10);
  const Resampled backward = ReadResampled(item, T + 55, T, 10);
  Restart(0, false);
  const Resampled none = ReadResampled(item, T, T + 50, 10);
  Restart(2880, false);
  EXPECT_EQ(forward.code, kMoreData);
  EXPECT_EQ(forward.times, (std::vector<int64_t>{T, T + 10}));
  EXPECT_EQ(forward.entries, (std::vector<int>{0, 1}));
  EXPECT_EQ(backward.code, kMoreData);
  EXPECT_EQ(backward.times, (std::vector<int64_t>{T + 55, T + 45}));
  EXPECT_EQ(backward.entries, (std::vector<int>{5, 4}));
  EXPECT_EQ(none.code, kMoreData);
  EXPECT_TRUE(none.handedOver);
  EXPECT_TRUE(none.times.empty());
}

TEST_F(Resample, TracesToTheCloseLogAndItsRawReadToTheTrendLog) {
  const std::string item = Write(kXABC);
  auto named = [](const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : LibraryEnvironment::instance->TraceLines()) {
      const size_t at = line.find(": " + name);
      if (at == std::string::npos) continue;
      const size_t after = at + 2 + name.size();
      if (after == line.size() || line[after] == ' ') out.push_back(line);
    }
    return out;
  };
  const size_t before = named("QRKHDAReadProcessedTrend").size();
  ASSERT_EQ(ReadResampled(item, T, T + 25, 0).code, E_INVALIDARG);
  const std::vector<std::string> lines = named("QRKHDAReadProcessedTrend");
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find("HDA OPC I/F -> Access Lib: QRKHDAReadProcessedTrend"), std::string::npos)
      << lines[before];
  EXPECT_NE(lines[before + 1].find("Access Lib -> HDA OPC I/F: QRKHDAReadProcessedTrend 0x80070057"),
            std::string::npos)
      << lines[before + 1];

  // The raw read a resampling makes is traced as one, beside the
  // resampling's own records.
  const size_t rawBefore = named("QRKHDAReadRaw").size();
  const size_t resampledBefore = named("QRKHDAReadProcessedTrend").size();
  ASSERT_EQ(ReadResampled(item, T, T + 25, 10).code, S_OK);
  const std::vector<std::string> raw = named("QRKHDAReadRaw");
  ASSERT_EQ(raw.size(), rawBefore + 2);
  EXPECT_NE(raw[rawBefore].find("QRKHDAReadRaw"), std::string::npos) << raw[rawBefore];
  EXPECT_NE(raw[rawBefore + 1].find("QRKHDAReadRaw 0x00000000"), std::string::npos) << raw[rawBefore + 1];
  EXPECT_EQ(named("QRKHDAReadProcessedTrend").size(), resampledBefore + 2);

  const size_t general = named("QRKHDAReadProcessed").size();
  EXPECT_EQ(QRKHDAReadProcessed(), E_NOTIMPL);
  const std::vector<std::string> after = named("QRKHDAReadProcessed");
  ASSERT_EQ(after.size(), general + 2);
  EXPECT_NE(after[general + 1].find("QRKHDAReadProcessed 0x80004001"), std::string::npos) << after[general + 1];
}

}  // namespace
}  // namespace trendtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  trendtest::AddLibraryEnvironment();
  return RUN_ALL_TESTS();
}
