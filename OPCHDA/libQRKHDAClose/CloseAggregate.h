// The arithmetic of the close engine, apart from files and threads: the
// periods of the close kinds and the aggregates of one period's raw values.
#ifndef OPCHDA_LIBQRKHDACLOSE_CLOSEAGGREGATE_H_
#define OPCHDA_LIBQRKHDACLOSE_CLOSEAGGREGATE_H_

#include <cstdint>
#include <span>

#include "qrkplatform/win32.h"

namespace qrkclose {

// The periods the engine closes, in UTC.
enum class CloseKind { kHour = 0, kDay = 1, kMonth = 2 };
inline constexpr int kCloseKindCount = 3;

// Start of the period of `kind` that holds `t` (seconds since 1970, UTC).
int64_t PeriodStart(CloseKind kind, int64_t t);
// Start of the period after the one that starts at `periodStart`.
int64_t NextPeriodStart(CloseKind kind, int64_t periodStart);
// The number of periods of `kind` from the one that holds `first` to the
// one that holds `last`, both counted (0 when `last` is earlier).
int64_t PeriodsFromTo(CloseKind kind, int64_t first, int64_t last);

// Qualities of a close record (OPC DA quality in the low byte, OPC HDA flags
// above): computed from good values only; from values of which some were not
// good; from no usable value at all.
inline constexpr uint32_t kCloseQualityGood = 0x000800C0u;       // CALCULATED, good
inline constexpr uint32_t kCloseQualityUncertain = 0x00080040u;  // CALCULATED, uncertain
inline constexpr uint32_t kCloseQualityNoData = 0x00280000u;     // NODATA | CALCULATED, bad

// One raw value as the aggregation sees it.
struct Sample {
  int64_t time = 0;      // seconds since 1970
  double value = 0;
  uint32_t quality = 0;  // OPC quality as stored
  bool numeric = false;  // the value converted to a number
};

// A sample takes part in the aggregates when it is a number and its quality
// is not bad; it counts as good when its quality is good.
bool IsUsable(const Sample& s);
bool IsGood(const Sample& s);

struct PeriodAggregates {
  uint32_t quality = kCloseQualityNoData;
  int32_t count = 0;            // usable values in the period
  // Meaningful when count > 0: the values of the period itself.
  double average = 0;           // arithmetic mean
  double minimum = 0;
  int64_t minimumTime = 0;      // first time the minimum was taken
  double maximum = 0;
  int64_t maximumTime = 0;
  double start = 0;             // first usable value of the period
  double end = 0;               // last usable value of the period
  double delta = 0;             // end - start
  // Meaningful when hasTimeAverage: each usable value (the held previous one
  // included) holds until the next value; a bad value holds "unknown".
  bool hasTimeAverage = false;
  double timeAverage = 0;       // total / seconds with a known value
  double total = 0;             // time integral, value x seconds
};

// The aggregates of [periodStart, periodEnd). `previous` is the last value
// before periodStart, or null when there is none; `samples` are in time
// order. Samples outside the period are not looked at.
PeriodAggregates ComputePeriodAggregates(int64_t periodStart, int64_t periodEnd,
                                         const Sample* previous,
                                         std::span<const Sample> samples);

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSE_CLOSEAGGREGATE_H_
