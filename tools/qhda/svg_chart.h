// The SVG line chart `qhda plot` draws of a read: one file with no scripts
// and no outside references, so any browser shows it.
//
// - Title: the item ID; below it the span, the number of values and the
//   data type.
// - Time axis: ticks at whole steps of UTC time (1 s up to 4 weeks, chosen
//   from the span so labels do not crowd), labelled HH:MM:SS, HH:MM or
//   MM-DD, with the date under the first tick and wherever it changes.
// - Value axis: ticks at 1, 2 or 5 times a power of ten; its title is the
//   item's units (or "value" when it has none).
// - Numbers are drawn as a line through the values. Booleans as a step line
//   between 0 (false) and 1 (true): a boolean holds until the next value.
//   Texts have no place on a value axis: they are refused (UsageError).
// - Gaps: the line is broken at every value of bad quality (shaded red from
//   that value to the next one), at values without data (the library's
//   nodata or nobound entries, empty values), and where two values lie
//   further apart than the gap limit (shaded grey: no data). A run of one
//   value is drawn as a dot. Uncertain values are drawn like good ones.
//
// Element classes a reader (or a test) may rely on: "x-axis" and "y-axis"
// groups with one "tick" group per tick; one "series" group with
// data-points="<values drawn>" holding polylines and circles; rects of class
// "gap-bad" and "gap-nodata".
#ifndef TOOLS_QHDA_SVG_CHART_H_
#define TOOLS_QHDA_SVG_CHART_H_

#include <cstddef>
#include <cstdint>
#include <string>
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
};

struct ChartSummary {
  size_t drawn = 0;        // values on the line
  size_t bad = 0;          // values of bad quality (gaps)
  size_t without_data = 0; // values without data (gaps)
  size_t gaps = 0;         // stretches of no data between values
};

// The chart as an SVG document (UTF-8, well-formed XML). Throws UsageError
// for a text item and for a width or height below the least.
std::string RenderSvgChart(const ChartRequest& request, ChartSummary* summary);

// Ticks of a value axis from lo to hi: about `target` ticks at 1, 2 or 5
// times a power of ten; *step receives the step. Exposed for the tests.
std::vector<double> NiceValueTicks(double lo, double hi, int target, double* step);
// The step in seconds of a time axis over `span_seconds` with at most
// `max_ticks` ticks. Exposed for the tests.
int64_t NiceTimeStep(int64_t span_seconds, int max_ticks);

// Text made safe for XML character data and attribute values.
std::string XmlEscape(std::string_view text);

}  // namespace qhda

#endif  // TOOLS_QHDA_SVG_CHART_H_
