// Periods and aggregates of the close engine (CloseAggregate.h).
#include "CloseAggregate.h"

namespace qrkclose {
namespace {

constexpr int64_t kHourSeconds = 3600;
constexpr int64_t kDaySeconds = 86400;

// Rounds toward minus infinity where plain division truncates toward zero, so times before 1970
// land in the period that holds them: FloorDiv(-1, 3600) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count to the year before, which puts the leap day at the end of the
  // counted year.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, the fraction gives the days before the month: 0 for March, 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int64_t* m) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of a 400-year cycle, 146096,
  // gives 145999 / 365 = 399 and so stays in the cycle.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

int64_t PeriodStart(CloseKind kind, int64_t t) {
  switch (kind) {
    case CloseKind::kHour:
      return FloorDiv(t, kHourSeconds) * kHourSeconds;
    case CloseKind::kDay:
      return FloorDiv(t, kDaySeconds) * kDaySeconds;
    case CloseKind::kMonth: {
      int64_t y = 0, m = 0;
      CivilFromDays(FloorDiv(t, kDaySeconds), &y, &m);
      return DaysFromCivil(y, m, 1) * kDaySeconds;
    }
  }
  return t;
}

// Hour and day just add their length, so `periodStart` must already be a period start; a month is
// worked out from the calendar because its length varies.
int64_t NextPeriodStart(CloseKind kind, int64_t periodStart) {
  switch (kind) {
    case CloseKind::kHour:
      return periodStart + kHourSeconds;
    case CloseKind::kDay:
      return periodStart + kDaySeconds;
    case CloseKind::kMonth: {
      int64_t y = 0, m = 0;
      CivilFromDays(FloorDiv(periodStart, kDaySeconds), &y, &m);
      return (m == 12 ? DaysFromCivil(y + 1, 1, 1) : DaysFromCivil(y, m + 1, 1)) * kDaySeconds;
    }
  }
  return periodStart;
}

int64_t PeriodsFromTo(CloseKind kind, int64_t first, int64_t last) {
  const int64_t a = PeriodStart(kind, first);
  const int64_t b = PeriodStart(kind, last);
  if (b < a) return 0;
  switch (kind) {
    case CloseKind::kHour:
      return (b - a) / kHourSeconds + 1;
    case CloseKind::kDay:
      return (b - a) / kDaySeconds + 1;
    case CloseKind::kMonth: {
      int64_t ya = 0, ma = 0, yb = 0, mb = 0;
      CivilFromDays(FloorDiv(a, kDaySeconds), &ya, &ma);
      CivilFromDays(FloorDiv(b, kDaySeconds), &yb, &mb);
      // November 2023 to February 2024 gives 12 + (2 - 11) + 1 = 4.
      return (yb - ya) * 12 + (mb - ma) + 1;
    }
  }
  return 0;
}

// Tests the top two bits of the low quality byte: 0x40 is usable but not good, 0x00 is neither.
bool IsUsable(const Sample& s) { return s.numeric && (s.quality & 0xC0u) != 0; }
bool IsGood(const Sample& s) { return s.numeric && (s.quality & 0xC0u) == 0xC0u; }

PeriodAggregates ComputePeriodAggregates(int64_t periodStart, int64_t periodEnd,
                                         const Sample* previous,
                                         std::span<const Sample> samples) {
  PeriodAggregates a;
  int32_t inPeriod = 0;
  bool allGood = true;
  double sum = 0;
  // The value in force and since when; none while unknown.
  bool holding = previous != nullptr && IsUsable(*previous);
  double held = holding ? previous->value : 0;
  int64_t heldSince = periodStart;
  int64_t knownSeconds = 0;

  // Adds the stretch the held value covered up to `until`. An unknown value adds neither total nor
  // seconds, so gaps don't pull the time average toward zero.
  auto closeStep = [&](int64_t until) {
    if (holding && until > heldSince) {
      a.total += held * static_cast<double>(until - heldSince);
      knownSeconds += until - heldSince;
    }
  };

  for (const Sample& s : samples) {
    if (s.time < periodStart || s.time >= periodEnd) continue;
    ++inPeriod;
    if (!IsGood(s)) allGood = false;
    // Must run before the held value is replaced, since the old value counts up to this sample's
    // time.
    closeStep(s.time);
    holding = IsUsable(s);
    held = s.value;
    heldSince = s.time;
    if (!holding) continue;
    if (a.count == 0) {
      a.minimum = a.maximum = a.start = s.value;
      a.minimumTime = a.maximumTime = s.time;
    } else {
      // Strict comparisons keep the earliest time when an extreme occurs again.
      if (s.value < a.minimum) {
        a.minimum = s.value;
        a.minimumTime = s.time;
      }
      if (s.value > a.maximum) {
        a.maximum = s.value;
        a.maximumTime = s.time;
      }
    }
    a.end = s.value;
    sum += s.value;
    ++a.count;
  }
  // The last value holds to the period's end. In an hour with 10 held from before and 20 arriving
  // after 1800 s, the total is 54000 and the time average 15, while the mean is 20.
  closeStep(periodEnd);

  // Without a usable value the quality stays at no data, even when the previous value still yields
  // a time average below.
  if (a.count > 0) {
    a.average = sum / a.count;
    a.delta = a.end - a.start;
    a.quality = allGood && inPeriod == a.count ? kCloseQualityGood : kCloseQualityUncertain;
  }
  if (knownSeconds > 0) {
    a.hasTimeAverage = true;
    a.timeAverage = a.total / static_cast<double>(knownSeconds);
  }
  return a;
}

}  // namespace qrkclose
