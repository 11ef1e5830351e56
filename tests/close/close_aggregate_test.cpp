// The close engine's arithmetic: periods of the close kinds and the
// aggregates of one period, value lists in, aggregates out.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CloseAggregate.h"
#include "QRVValueTypes.h"
#include "utc_time.h"

namespace {

// A stamp that does not parse is reported with its text but does not stop the test, because
// EXPECT_TRUE is not fatal. The result is then whatever t holds, 0 unless the parser wrote to it.
int64_t Utc(const char* stamp) {
  time_t t = 0;
  EXPECT_TRUE(qrktest::ParseUtcStamp(stamp, &t)) << stamp;
  return static_cast<int64_t>(t);
}

using qrkclose::CloseKind;
using qrkclose::ComputePeriodAggregates;
using qrkclose::PeriodAggregates;
using qrkclose::Sample;

// Qualities that the input samples carry. The quality of a computed close is compared with the
// qrkclose::kCloseQuality constants instead.
constexpr uint32_t kGood = 0xC0;
constexpr uint32_t kUncertain = 0x40;
constexpr uint32_t kBad = 0x00;

// The last field, true here, says that the value is a number. The row for a value that is no
// number builds its Sample directly to set it to false.
Sample S(int64_t time, double value, uint32_t quality = kGood) {
  return Sample{time, value, quality, true};
}

// One row's expected result. Quality and count are compared in every row; an empty optional leaves
// its field unchecked, except timeAverage, whose absence is itself an expectation.
struct Expected {
  uint32_t quality;
  int32_t count;
  std::optional<double> average, minimum, maximum, start, end, delta;
  std::optional<int64_t> minimumTime, maximumTime;
  std::optional<double> timeAverage, total;  // nullopt: no time average
};

struct Case {
  const char* name;
  // Last value before the period, empty when there is none. A good one is held from the period's
  // start until the first sample inside.
  std::optional<Sample> previous;
  std::vector<Sample> samples;
  Expected expected;
};

// Period [1000, 1100): 100 seconds.
constexpr int64_t kStart = 1000;
// The end is exclusive: a sample at 1000 counts, one at 1100 belongs to the next period.
constexpr int64_t kEnd = 1100;

// The average is the plain mean of the samples, while the time average weights each value by the
// seconds it holds and divides by the known seconds only. A lone 2.0 at 1050 without a previous
// value holds 50 seconds: total 100, time average 100 / 50 = 2.0.
const Case kCases[] = {
    {"empty period, nothing before", std::nullopt, {},
     {qrkclose::kCloseQualityNoData, 0, {}, {}, {}, {}, {}, {}, {}, {}, std::nullopt, {}}},
    {"empty period, previous value held throughout", S(900, 4.0), {},
     {qrkclose::kCloseQualityNoData, 0, {}, {}, {}, {}, {}, {}, {}, {}, 4.0, 400.0}},
    {"one value at the start", std::nullopt, {S(1000, 7.0)},
     {qrkclose::kCloseQualityGood, 1, 7.0, 7.0, 7.0, 7.0, 7.0, 0.0, 1000, 1000, 7.0, 700.0}},
    {"one value inside, no previous: only its own time counts", std::nullopt, {S(1050, 2.0)},
     {qrkclose::kCloseQualityGood, 1, 2.0, 2.0, 2.0, 2.0, 2.0, 0.0, 1050, 1050, 2.0, 100.0}},
    // previous 10 holds 1000..1020, 20 holds 1020..1060, 40 holds 1060..1100:
    // total 200 + 800 + 1600 = 2600 over 100 s.
    {"step with the held previous value", S(990, 10.0), {S(1020, 20.0), S(1060, 40.0)},
     {qrkclose::kCloseQualityGood, 2, 30.0, 20.0, 40.0, 20.0, 40.0, 20.0, 1020, 1060, 26.0,
      2600.0}},
    {"values outside the period are ignored", S(990, 10.0),
     {S(999, 99.0), S(1000, 1.0), S(1100, 50.0), S(1200, 60.0)},
     {qrkclose::kCloseQualityGood, 1, 1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 1000, 1000, 1.0, 100.0}},
    {"minimum and maximum keep their first time", std::nullopt,
     {S(1000, 5.0), S(1010, 1.0), S(1020, 9.0), S(1030, 1.0), S(1040, 9.0)},
     {qrkclose::kCloseQualityGood, 5, 5.0, 1.0, 9.0, 5.0, 9.0, 4.0, 1010, 1020,
      (50 + 10 + 90 + 10 + 9 * 60) / 100.0, 50.0 + 10 + 90 + 10 + 540}},
    // The bad value takes no part and leaves 1040..1070 unknown: known
    // seconds 40 (at 10) + 30 (at 30) = 70, total 400 + 900.
    {"a bad value: uncertain, excluded, holds unknown", std::nullopt,
     {S(1000, 10.0), S(1040, 1000.0, kBad), S(1070, 30.0)},
     {qrkclose::kCloseQualityUncertain, 2, 20.0, 10.0, 30.0, 10.0, 30.0, 20.0, 1000, 1070,
      1300.0 / 70.0, 1300.0}},
    {"an uncertain value takes part but the close is uncertain", std::nullopt,
     {S(1000, 2.0), S(1050, 4.0, kUncertain)},
     {qrkclose::kCloseQualityUncertain, 2, 3.0, 2.0, 4.0, 2.0, 4.0, 2.0, 1000, 1050, 3.0, 300.0}},
    {"only bad values: no data, nothing known", std::nullopt,
     {S(1000, 1.0, kBad), S(1050, 2.0, kBad)},
     {qrkclose::kCloseQualityNoData, 0, {}, {}, {}, {}, {}, {}, {}, {}, std::nullopt, {}}},
    {"a bad previous value is not held", S(900, 8.0, kBad), {S(1050, 2.0)},
     {qrkclose::kCloseQualityGood, 1, 2.0, 2.0, 2.0, 2.0, 2.0, 0.0, 1050, 1050, 2.0, 100.0}},
    {"a value that is no number is like a bad one", std::nullopt,
     {S(1000, 3.0), Sample{1050, 0, kGood, false}},
     {qrkclose::kCloseQualityUncertain, 1, 3.0, 3.0, 3.0, 3.0, 3.0, 0.0, 1000, 1000, 3.0,
      150.0}},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Case. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AggregateCases : public ::testing::TestWithParam<Case> {};

TEST_P(AggregateCases, MatchTable) {
  const Case& c = GetParam();
  // A null pointer stands for no earlier value. Otherwise it points into the parameter itself,
  // which outlives the call.
  const Sample* previous = c.previous ? &*c.previous : nullptr;
  const PeriodAggregates a = ComputePeriodAggregates(kStart, kEnd, previous, c.samples);
  const Expected& e = c.expected;
  EXPECT_EQ(a.quality, e.quality);
  EXPECT_EQ(a.count, e.count);
  // Skips a field the row leaves empty. The tolerance absorbs rounding in quotients such as 1300 /
  // 70.
  auto check = [](const char* what, std::optional<double> want, double got) {
    if (want) {
      EXPECT_NEAR(got, *want, 1e-9) << what;
    }
  };
  check("average", e.average, a.average);
  check("minimum", e.minimum, a.minimum);
  check("maximum", e.maximum, a.maximum);
  check("start", e.start, a.start);
  check("end", e.end, a.end);
  check("delta", e.delta, a.delta);
  if (e.minimumTime) {
    EXPECT_EQ(a.minimumTime, *e.minimumTime);
  }
  if (e.maximumTime) {
    EXPECT_EQ(a.maximumTime, *e.maximumTime);
  }
  // Compared even when the row has no time average, so a result that wrongly claims one fails. A
  // count of 0 does not imply absence: a held previous value of 4.0 alone gives 4.0 and a total of
  // 400.
  EXPECT_EQ(a.hasTimeAverage, e.timeAverage.has_value());
  check("time average", e.timeAverage, a.timeAverage);
  check("total", e.total, a.total);
}

INSTANTIATE_TEST_SUITE_P(Close, AggregateCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique, so two rows must not differ in punctuation
                             // alone. "empty period, nothing before" becomes
                             // "empty_period__nothing_before". The cast keeps a negative char out
                             // of isalnum, where it would be undefined.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

struct PeriodCase {
  CloseKind kind;
  const char* at;     // a time inside the period
  const char* start;  // its start
  const char* next;   // the next period's start
};

// The times sit on boundaries: the last second of a period still belongs to it, and a time equal
// to a start opens the new one. The months cover leap and common Februaries and the roll from
// December into the next year.
const PeriodCase kPeriods[] = {
    {CloseKind::kHour, "2024-03-05T10:59:59", "2024-03-05T10:00:00", "2024-03-05T11:00:00"},
    {CloseKind::kHour, "2024-03-05T11:00:00", "2024-03-05T11:00:00", "2024-03-05T12:00:00"},
    {CloseKind::kDay, "2024-02-28T23:59:59", "2024-02-28T00:00:00", "2024-02-29T00:00:00"},
    {CloseKind::kDay, "1970-01-01T00:00:00", "1970-01-01T00:00:00", "1970-01-02T00:00:00"},
    {CloseKind::kMonth, "2024-02-15T12:00:00", "2024-02-01T00:00:00", "2024-03-01T00:00:00"},
    {CloseKind::kMonth, "2023-02-28T23:59:59", "2023-02-01T00:00:00", "2023-03-01T00:00:00"},
    {CloseKind::kMonth, "2023-12-31T23:59:59", "2023-12-01T00:00:00", "2024-01-01T00:00:00"},
    {CloseKind::kMonth, "2000-03-01T00:00:00", "2000-03-01T00:00:00", "2000-04-01T00:00:00"},
    {CloseKind::kMonth, "2037-12-31T23:59:59", "2037-12-01T00:00:00", "2038-01-01T00:00:00"},
};

TEST(ClosePeriods, StartAndNextOfEachKind) {
  for (const PeriodCase& c : kPeriods) {
    const int64_t at = Utc(c.at);
    const int64_t start = qrkclose::PeriodStart(c.kind, at);
    EXPECT_EQ(start, Utc(c.start)) << c.at;
    // Takes the computed start rather than the table's, so a wrong start can make this check fail
    // as well.
    EXPECT_EQ(qrkclose::NextPeriodStart(c.kind, start), Utc(c.next)) << c.at;
  }
}

// The month of the last 32-bit time ends past it (the C run time of the
// 32-bit Windows build cannot make that time, so the numbers are given).
TEST(ClosePeriods, TheMonthOfTheLast32BitTime) {
  const int64_t last = 2147483647;  // 2038-01-19 03:14:07
  EXPECT_EQ(qrkclose::PeriodStart(CloseKind::kMonth, last), 2145916800);  // 2038-01-01
  // 31 days of 86400 seconds after the start, which is past 2147483647, so the result needs more
  // than 32 signed bits.
  EXPECT_EQ(qrkclose::NextPeriodStart(CloseKind::kMonth, 2145916800), 2148595200);  // 02-01
  // 03:14:07 is 847 seconds into its hour, and 2147483647 - 847 = 2147482800.
  EXPECT_EQ(qrkclose::PeriodStart(CloseKind::kHour, last), 2147482800);
}

// One VARIANT is reused throughout, so vt must be set together with the matching union member.
// Nothing stored in it owns memory, so no VariantClear is needed between steps.
TEST(CloseValues, NumbersOfEachTypeAndNoNumberForText) {
  VARIANT v;
  VariantInit(&v);
  double d = 0;
  v.vt = VT_I2;
  v.iVal = -7;
  EXPECT_TRUE(QRVValueAsDouble(v, &d));
  EXPECT_EQ(d, -7.0);
  v.vt = VT_R4;
  v.fltVal = 1.5f;
  EXPECT_TRUE(QRVValueAsDouble(v, &d));
  EXPECT_EQ(d, 1.5);
  v.vt = VT_UI4;
  // Above the signed 32-bit maximum: read as signed it would come out negative.
  v.ulVal = 4000000000u;
  EXPECT_TRUE(QRVValueAsDouble(v, &d));
  EXPECT_EQ(d, 4000000000.0);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is stored as -1, yet the number expected is 1.
  v.boolVal = VARIANT_TRUE;
  EXPECT_TRUE(QRVValueAsDouble(v, &d));
  EXPECT_EQ(d, 1.0);
  v.vt = VT_CY;
  // Currency is an integer count of ten-thousandths, so 12345 means 1.2345.
  v.cyVal.int64 = 12345;
  EXPECT_TRUE(QRVValueAsDouble(v, &d));
  EXPECT_DOUBLE_EQ(d, 1.2345);
  v.vt = VT_EMPTY;
  EXPECT_FALSE(QRVValueAsDouble(v, &d));
  v.vt = VT_BSTR;
  // A null BSTR is a valid empty string; it must be refused as a number without being
  // dereferenced.
  v.bstrVal = nullptr;
  EXPECT_FALSE(QRVValueAsDouble(v, &d));
}

}  // namespace
