// The SVG line chart `qhda plot` draws of a read: one file with no scripts
// and no outside references, so any browser shows it.
//
// - Title: the item ID; below it the span, how the values were taken (a
//   resampled chart names its interval and where its grid starts), the
//   number of values drawn and the data type; below that the legend.
// - Time axis: ticks on calendar boundaries in UTC (CalendarTimeTicks): the
//   finest step of a ladder from seconds to years that leaves room for the
//   labels. Times are labelled HH:MM (HH:MM:SS below a minute) with the date
//   under the first tick and wherever it changes; days and weeks MM-DD with
//   the year under the first tick and wherever it changes; months YYYY-MM;
//   years YYYY.
// - Value axis: ticks at 1, 2 or 5 times a power of ten; its title is the
//   item's units (or "value" when it has none).
// - Numbers are drawn as a line through the values. Booleans as a step line
//   between 0 (false) and 1 (true): a boolean holds until the next value.
//   Texts have no place on a value axis: they are refused (UsageError).
// - Quality: good values are drawn as a solid line; uncertain ones are drawn
//   too, but the stretches to and from them are dashed in another colour.
//   The line is broken at every value of bad quality (shaded red from that
//   value to the next one), at values without data (the library's nodata or
//   nobound entries, empty values), and where two values lie further apart
//   than the gap limit (shaded grey: no data). Neighbouring shaded stretches
//   of one kind less than a pixel apart are one. A run of one value is drawn
//   as a dot.
// - Dense data: with more values to draw than the plot has pixel columns,
//   each column is drawn as the band from its least to its greatest value
//   with the line through the columns' means (a boolean's last value) inside
//   it, so the document's size depends on the width, not on the number of
//   values. The line then breaks only between columns.
//
// Element classes a reader (or a test) may rely on: "x-axis" and "y-axis"
// groups with one "tick" group per tick (the label its first text, the date
// or year line, where there is one, its second); one "series" group with
// data-points="<values drawn>" holding the groups "envelope" (polygons, in
// a dense chart), "line-good" and "line-uncertain" (polylines) and "dots"
// (circles of class "good" or "uncertain"); rects of class "gap-bad" and
// "gap-nodata"; a "legend" group of "legend-entry" groups, each with a
// data-kind of good, uncertain, bad, nodata or envelope.
#ifndef TOOLS_QHDA_SVG_CHART_H_
#define TOOLS_QHDA_SVG_CHART_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qhda.h"

namespace qhda {

struct ChartRequest {
  std::string item;   // title
  std::string units;  // value axis title; "" for "value"
  VARTYPE type = VT_R8;
  std::vector<Entry> entries;  // in time order (a forward read)
  Ticks start = 0;  // the time axis' span; 0: the first value's time
  Ticks end = 0;    // 0: the last value's time
  int width = 960;  // pixels, at least 320 x 200
  int height = 420;
  // Two values further apart than this break the line. 0: three times the
  // median distance between neighbouring values.
  int64_t max_gap_seconds = 0;
  // Values resampled every so many seconds on a grid from grid_start (the
  // subtitle says so); 0: the stored values.
  uint32_t interval_seconds = 0;
  Ticks grid_start = 0;
};

struct ChartSummary {
  size_t drawn = 0;        // values on the line, uncertain ones included
  size_t uncertain = 0;    // of those, values of uncertain quality
  size_t bad = 0;          // values of bad quality (gaps)
  size_t without_data = 0; // values without data (gaps)
  size_t gaps = 0;         // stretches of no data between values
  bool dense = false;      // drawn per pixel column (min-max bands)
};

// The chart as an SVG document (UTF-8, well-formed XML). Throws UsageError
// for a text item and for a width or height below the least.
std::string RenderSvgChart(const ChartRequest& request, ChartSummary* summary);

// Ticks of a value axis from lo to hi: about `target` ticks at 1, 2 or 5
// times a power of ten; *step receives the step.
std::vector<double> NiceValueTicks(double lo, double hi, int target, double* step);

// ---- Time axis -------------------------------------------------------------
enum class TimeUnit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kYear };

// A step of the time axis: `count` of `unit`.
struct TimeStep {
  TimeUnit unit = TimeUnit::kSecond;
  int count = 1;
};

struct TimeTick {
  int64_t seconds = 0;  // since 1970, UTC
  std::string label;    // "10:30", "10:30:15", "12-22", "2026-12", "2026"
  // The line under the label: the date (2026-12-22) under time labels, the
  // year under day labels, at the first tick and wherever it changes; "".
  std::string context;
};

struct TimeAxis {
  TimeStep step;
  std::vector<TimeTick> ticks;
};

// The ticks of a time axis from `start` to `end` (seconds since 1970, not
// before 1601; both ends included): the finest step of the ladder
//   1 2 5 10 15 30 s, 1 2 5 10 15 30 min, 1 2 3 6 12 h, 1 2 days,
//   1 2 weeks, 1 2 3 6 months, 1 2 5 10 20 50 ... years
// that puts at most `max_ticks` ticks (at least 2) in the span. Each tick
// lies on a whole step of UTC time: minutes, hours and days counted from
// 1970 (so hours start at midnight), weeks on Mondays, months on the first
// day of a month counted from January (every 3 months: January, April, July,
// October), years on the first of January of years the count divides.
TimeAxis CalendarTimeTicks(int64_t start, int64_t end, int max_ticks);

// A resampling interval as a reader says it: "90 s", "15 min", "1 h", "2 d".
std::string IntervalText(uint32_t seconds);

// Text made safe for XML character data and attribute values.
std::string XmlEscape(std::string_view text);

}  // namespace qhda

#endif  // TOOLS_QHDA_SVG_CHART_H_
