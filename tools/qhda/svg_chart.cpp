// The SVG line chart of a read (svg_chart.h).
#include "svg_chart.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qhda {

namespace {

constexpr double kLeft = 84;    // room for the value labels and the axis title
constexpr double kRight = 28;
constexpr double kTop = 74;     // title, subtitle and legend
constexpr double kBottom = 66;  // time labels (two lines) and the axis title
constexpr double kLegendY = 62;
// Time ticks at least this far apart leave room for the widest label
// ("2026-12"); never more than kMostTimeTicks of them.
constexpr double kTickSpacing = 80;
// This caps wide charts: a plot 1600 pixels across has room for 20 ticks at 80 pixels each, but
// gets at most 10.
constexpr int kMostTimeTicks = 10;
// 1601-01-01, the earliest time a store holds, in seconds since 1970.
constexpr double kEarliestSeconds = -static_cast<double>(kUnixEpochSeconds);

constexpr const char* kLineColour = "#1f5fa8";
constexpr const char* kUncertainColour = "#d97706";
constexpr const char* kEnvelopeColour = "#a8c3e3";
constexpr const char* kBadColour = "#e8a0a0";
constexpr const char* kNoDataColour = "#d0d0d0";

enum class Kind { kGood, kUncertain, kBad, kNoData };

// One entry of the read in chart terms. v is filled in only for good and uncertain points; for the
// other kinds it stays 0 and must not be read as a value.
struct Point {
  double t = 0;  // seconds since 1970
  double v = 0;
  Kind kind = Kind::kGood;
};

// Tells whether a point has a value to draw. Value span, gap search and line all ask this, so they
// agree on which points count.
bool Drawn(Kind kind) { return kind == Kind::kGood || kind == Kind::kUncertain; }

// One vertex of the line: a value, or in a dense chart the values of one
// pixel column.
struct Vertex {
  double x = 0;
  double v = 0;   // the value the line passes through
  double lo = 0;  // the least and greatest value of the column
  double hi = 0;
  bool uncertain = false;  // an uncertain value among them
  bool joined = false;     // the line comes here from the vertex before
};

// Formats an SVG coordinate or length. A tenth of a pixel is fine enough for the drawing and keeps
// the long point lists short.
std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", v);
  return text;
}

// An entry without a value counts as no data whatever its quality says, and a flagged one counts
// even if it carries a value.
bool IsNoData(const Entry& e) {
  // The HDA nobound and nodata flags, as the library sets them.
  return e.value.empty() || (static_cast<uint32_t>(e.quality) & 0x00300000u) != 0;
}

// The OPC quality bits: 11 good, 01 uncertain, 00 bad. The unused 10 is not
// known to be good, so it is drawn as uncertain.
Kind QualityKind(DWORD quality) {
  switch (static_cast<uint32_t>(quality) & 0xC0u) {
    case 0xC0u: return Kind::kGood;
    case 0x00u: return Kind::kBad;
    default: return Kind::kUncertain;
  }
}

// Labels one tick of the value axis. The step, not the value, sets the number of decimals, so the
// labels of an axis match: step 0.5 gives one decimal, 0.01 gives two, 20 gives none.
std::string ValueLabel(double v, double step) {
  char text[32];
  // A tick meant to be zero can come out as a tiny negative number, which would print with a minus
  // sign.
  if (std::abs(v) < step * 1e-9) v = 0;  // no "-0"
  const double magnitude = std::max(std::abs(v), step);
  // Very large values and very fine steps switch to four significant digits, as fixed decimals
  // would overrun the left margin. It also bounds the fixed form below, which then fits the
  // buffer.
  if (magnitude >= 1e7 || step < 1e-6) {
    std::snprintf(text, sizeof(text), "%.4g", v);
  } else {
    // The small subtraction absorbs rounding in log10: for step 0.01 a result a hair above 2 would
    // otherwise be rounded up to 3 decimals. Steps of 1 and more give zero or less, which max
    // turns into 0.
    const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    std::snprintf(text, sizeof(text), "%.*f", decimals, v);
  }
  return text;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- Calendar steps ----------------------------------------------------------

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kMondaySeconds = 4 * kDaySeconds;  // 1970-01-05, the first Monday

// Ordered from fine to coarse, because CalendarTimeTicks takes the first step that fits. A new
// step must go in at its place by length. Years are not listed; they are tried after the ladder.
constexpr TimeStep kLadder[] = {
    {TimeUnit::kSecond, 1}, {TimeUnit::kSecond, 2},  {TimeUnit::kSecond, 5},  {TimeUnit::kSecond, 10},
    {TimeUnit::kSecond, 15}, {TimeUnit::kSecond, 30}, {TimeUnit::kMinute, 1}, {TimeUnit::kMinute, 2},
    {TimeUnit::kMinute, 5}, {TimeUnit::kMinute, 10}, {TimeUnit::kMinute, 15}, {TimeUnit::kMinute, 30},
    {TimeUnit::kHour, 1},   {TimeUnit::kHour, 2},    {TimeUnit::kHour, 3},    {TimeUnit::kHour, 6},
    {TimeUnit::kHour, 12},  {TimeUnit::kDay, 1},     {TimeUnit::kDay, 2},     {TimeUnit::kWeek, 1},
    {TimeUnit::kWeek, 2},   {TimeUnit::kMonth, 1},   {TimeUnit::kMonth, 2},   {TimeUnit::kMonth, 3},
    {TimeUnit::kMonth, 6}};

// Division that rounds down also for negative numbers. C++ rounds towards zero, so one second
// before 1970 would land in day 0 instead of day -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The least multiple of m at or above a.
int64_t CeilToMultiple(int64_t a, int64_t m) { return -FloorDiv(-a, m) * m; }

// Months counted from January of year 0.
int64_t MonthIndex(int64_t seconds) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{FloorDiv(seconds, kDaySeconds)}}};
  // 1970-01 becomes 1970 * 12 + 0 = 23640. With months as plain integers, steps across a year's
  // end need no special case.
  return int64_t{static_cast<int>(date.year())} * 12 + static_cast<unsigned>(date.month()) - 1;
}

// The inverse of MonthIndex: takes a month count and gives the second at which that month begins.
// 23641 splits into year 1970 and month 2, so the result is 31 days, 2678400.
int64_t StartOfMonth(int64_t index) {
  const int64_t year = FloorDiv(index, 12);
  const std::chrono::year_month_day first{std::chrono::year{static_cast<int>(year)},
                                          std::chrono::month{static_cast<unsigned>(index - year * 12 + 1)},
                                          std::chrono::day{1}};
  return std::chrono::sys_days{first}.time_since_epoch().count() * kDaySeconds;
}

// The length of a step of fixed length (seconds up to weeks).
int64_t StepSeconds(TimeStep step) {
  int64_t unit = 1;
  switch (step.unit) {
    case TimeUnit::kSecond: unit = 1; break;
    case TimeUnit::kMinute: unit = 60; break;
    case TimeUnit::kHour: unit = 3600; break;
    case TimeUnit::kDay: unit = kDaySeconds; break;
    case TimeUnit::kWeek: unit = 7 * kDaySeconds; break;
    // Months and years would come out as plain seconds here, so FirstBoundary and NextBoundary
    // must handle these two units before they ask for a length.
    case TimeUnit::kMonth:
    case TimeUnit::kYear: break;  // no fixed length
  }
  return unit * step.count;
}

// The first whole step at or after t.
int64_t FirstBoundary(int64_t t, TimeStep step) {
  switch (step.unit) {
    case TimeUnit::kMonth: {
      // A t inside a month moves on to the next one before rounding to the step. With three-month
      // steps, 2026-02-10 has index 24313, moves to 24314 and rounds up to 24315, April 2026. The
      // month counts in the ladder divide 12, so their ticks fall on the same months each year.
      int64_t month = MonthIndex(t);
      if (StartOfMonth(month) < t) ++month;
      return StartOfMonth(CeilToMultiple(month, step.count));
    }
    case TimeUnit::kYear: {
      int64_t year = FloorDiv(MonthIndex(t), 12);
      if (StartOfMonth(year * 12) < t) ++year;
      return StartOfMonth(CeilToMultiple(year, step.count) * 12);
    }
    // Day 0 was a Thursday, so multiples of a week are counted from the first Monday instead;
    // without the shift the week ticks would fall on Thursdays.
    case TimeUnit::kWeek: return CeilToMultiple(t - kMondaySeconds, StepSeconds(step)) + kMondaySeconds;
    default: return CeilToMultiple(t, StepSeconds(step));
  }
}

// Expects a boundary that FirstBoundary or this function returned. Months and years go through the
// month index because their lengths differ; adding a fixed number of seconds would drift off the
// first of the month.
int64_t NextBoundary(int64_t boundary, TimeStep step) {
  switch (step.unit) {
    case TimeUnit::kMonth: return StartOfMonth(MonthIndex(boundary) + step.count);
    case TimeUnit::kYear: return StartOfMonth(MonthIndex(boundary) + int64_t{12} * step.count);
    default: return boundary + StepSeconds(step);
  }
}

}  // namespace

// Makes text fit for both XML content and quoted attributes. Bytes of 0x80 and above pass
// unchanged, so UTF-8 stays whole; the cast to unsigned char below matters for this, since a
// signed char would make them negative and turn them into question marks.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters other than tab and line breaks are not allowed
        // in XML 1.0 at all, escaped or not.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Picks a round step and returns its multiples from at or below lo to at or above hi. For 3 to 47
// with target 5 the raw step is 8.8, the power is 1, and the first of 1, 2, 5, 10 to reach 8.8 is
// 10, so the ticks run 0, 10, up to 50. The step goes to the caller, who needs it for ValueLabel.
std::vector<double> NiceValueTicks(double lo, double hi, int target, double* step) {
  // An empty or reversed span becomes one unit long, since log10 below needs a raw step above
  // zero.
  if (!(hi > lo)) hi = lo + 1;
  const double raw = (hi - lo) / std::max(1, target);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double s = power;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    s = m * power;
    if (s >= raw) break;
  }
  *step = s;
  std::vector<double> ticks;
  // The tolerance keeps a bound that lies on a tick from pulling in one more step: 0.3 / 0.1 comes
  // out just below 3 and would be floored to 2.
  const double first = std::floor(lo / s + 1e-9);
  const double last = std::ceil(hi / s - 1e-9);
  // Each tick is a multiple, not a running sum, so rounding errors do not add up. The cap of 100
  // also ends the loop when k is so large that adding 1 no longer changes it.
  for (double k = first; k <= last && ticks.size() < 100; k += 1) ticks.push_back(k * s);
  return ticks;
}

// Chooses the finest calendar step with at most max_ticks boundaries from start to end, both
// included and in seconds since 1970, then labels them. One day from midnight to midnight with a
// limit of 10 has 25 ticks by the hour, 13 by two hours and 9 by three, so it gets three-hour
// steps.
TimeAxis CalendarTimeTicks(int64_t start, int64_t end, int max_ticks) {
  max_ticks = std::max(2, max_ticks);
  if (end < start) std::swap(start, end);
  const auto fits = [&](TimeStep step) {
    int n = 0;
    for (int64_t t = FirstBoundary(start, step); t <= end; t = NextBoundary(t, step)) {
      // Counting stops at the first tick too many, so trying one-second steps on a span of many
      // years costs only a few rounds.
      if (++n > max_ticks) return false;
    }
    return true;
  };
  TimeAxis axis;
  bool found = false;
  for (const TimeStep& step : kLadder) {
    if (fits(step)) {
      axis.step = step;
      found = true;
      break;
    }
  }
  // Years: 1, 2, 5 times a power of ten; a store's times span less than
  // 30,000 years, so 10,000 always fits.
  for (int power = 1; !found && power <= 10000; power *= 10) {
    for (int m : {1, 2, 5}) {
      axis.step = TimeStep{TimeUnit::kYear, m * power};
      if (fits(axis.step)) {
        found = true;
        break;
      }
    }
  }
  // The context is the date or year printed under a label. It is kept only where it differs from
  // the tick before, so an hourly axis shows the date at its first tick and again after midnight.
  // Month and year labels contain the year and leave it empty.
  std::string previous_context;
  for (int64_t t = FirstBoundary(start, axis.step); t <= end; t = NextBoundary(t, axis.step)) {
    const std::string iso = FormatTime(TicksFromUnix(t));  // 2026-12-22T10:00:00Z
    TimeTick tick;
    tick.seconds = t;
    std::string context;
    switch (axis.step.unit) {
      case TimeUnit::kSecond:
        // The labels are cut from fixed positions of the ISO text: 11 begins the time of day, 5
        // the month and day, 0 the year. A change to the format of FormatTime would break them.
        tick.label = iso.substr(11, 8);
        context = iso.substr(0, 10);
        break;
      case TimeUnit::kMinute:
      case TimeUnit::kHour:
        tick.label = iso.substr(11, 5);
        context = iso.substr(0, 10);
        break;
      case TimeUnit::kDay:
      case TimeUnit::kWeek:
        tick.label = iso.substr(5, 5);
        context = iso.substr(0, 4);
        break;
      case TimeUnit::kMonth: tick.label = iso.substr(0, 7); break;
      case TimeUnit::kYear: tick.label = iso.substr(0, 4); break;
    }
    if (context != previous_context) tick.context = context;
    previous_context = context;
    axis.ticks.push_back(std::move(tick));
  }
  return axis;
}

// Uses the largest unit that divides the interval evenly, so nothing is rounded: 86400 gives 1 d,
// 5400 gives 90 min, and 90 stays 90 s. Zero divides by everything and is kept out of the larger
// units.
std::string IntervalText(uint32_t seconds) {
  if (seconds != 0 && seconds % 86400 == 0) return std::to_string(seconds / 86400) + " d";
  if (seconds != 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
  if (seconds != 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

// Turns the entries into points, settles time span, gap limit and value span, and then appends the
// SVG from back to front: bands, grid, frame, line, legend. Entries are expected in time order, as
// neighbours are compared and merged throughout. The summary may be null and is written only at
// the end, so a throw leaves it untouched.
std::string RenderSvgChart(const ChartRequest& request, ChartSummary* summary) {
  if (request.type == VT_BSTR) {
    throw UsageError(request.item + " holds texts (VT_BSTR), which have no place on a value axis: read them with "
                                    "`qhda read` or `qhda export`");
  }
  // The margins take 112 pixels of the width and 140 of the height, so the smallest chart still
  // has a plot area of 208 x 60.
  if (request.width < 320 || request.height < 200) {
    throw UsageError("the chart needs at least 320 x 200 pixels (--width, --height)");
  }
  const bool boolean = request.type == VT_BOOL;
  ChartSummary counts;

  std::vector<Point> points;
  points.reserve(request.entries.size());
  for (const Entry& e : request.entries) {
    if (e.time == 0) {  // a missing bound: no time to draw it at
      ++counts.without_data;
      continue;
    }
    Point p;
    p.t = UnixSeconds(e.time);
    // NaN and infinity have no place on the axis and would spoil the minimum and maximum, so they
    // count as missing. The order of the test matters: the number is asked for only when there is
    // a value.
    if (IsNoData(e) || !std::isfinite(e.value.number())) {
      p.kind = Kind::kNoData;
      ++counts.without_data;
    } else {
      p.kind = QualityKind(e.quality);
      if (p.kind == Kind::kBad) {
        ++counts.bad;
      } else {
        p.v = e.value.number();
        ++counts.drawn;
        // Adds 1 for an uncertain point and 0 otherwise. Uncertain points are thus also part of
        // drawn, which the subtitle and the legend rely on.
        counts.uncertain += p.kind == Kind::kUncertain;
      }
    }
    // Points that are not drawn are kept too: they break the line and shade their stretch.
    points.push_back(p);
  }

  // The time span.
  double t0 = request.start != 0 ? UnixSeconds(request.start) : (points.empty() ? 0 : points.front().t);
  // A bound of 0 means it was not given; the first or last point then stands in for it.
  double t1 = request.end != 0 ? UnixSeconds(request.end) : (points.empty() ? 0 : points.back().t);
  if (points.empty()) {  // nothing to fit: an hour before the end or after the start given, or the last hour
    if (request.start == 0 && request.end == 0) t1 = UnixSeconds(NowTicks());
    // The order matters when neither bound is given: t1 has just become the present, so t0 falls
    // an hour before it, and the next line leaves t1 where it is.
    if (request.start == 0) t0 = t1 - 3600;
    if (request.end == 0) t1 = t0 + 3600;
  }
  if (t0 > t1) std::swap(t0, t1);
  // A single value or a very short read is widened by half a minute on each side, so that X below
  // never divides by zero and the value does not sit on the frame.
  if (t1 - t0 < 1) {
    t0 -= 30;
    t1 += 30;
  }
  if (t0 < kEarliestSeconds) {  // no labels before the first time there is
    // The end moves by as much as the start, so the span keeps its length.
    t1 += kEarliestSeconds - t0;
    t0 = kEarliestSeconds;
  }

  // The gap limit.
  double max_gap = static_cast<double>(request.max_gap_seconds);
  // Without a limit from the caller, a gap is more than three times the median distance between
  // points, but at least a second. Distances of 10, 10, 10, 10 and 600 seconds have the median 10
  // and the limit 30, so only the last is a gap. The median keeps a few long gaps from raising the
  // limit, as a mean would.
  if (max_gap <= 0) {
    std::vector<double> distances;
    for (size_t i = 1; i < points.size(); ++i) distances.push_back(points[i].t - points[i - 1].t);
    if (distances.empty()) {
      max_gap = std::numeric_limits<double>::infinity();
    } else {
      std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
      max_gap = std::max(1.0, 3 * distances[distances.size() / 2]);
    }
  }

  // The value span.
  double lo = std::numeric_limits<double>::infinity();
  // Starting from reversed infinities leaves lo above hi when nothing is drawn, which the test
  // further down recognises.
  double hi = -std::numeric_limits<double>::infinity();
  for (const Point& p : points) {
    if (!Drawn(p.kind)) continue;
    lo = std::min(lo, p.v);
    hi = std::max(hi, p.v);
  }
  double step = 1;
  std::vector<double> value_ticks;
  double v0 = 0;
  double v1 = 1;
  if (boolean) {
    value_ticks = {0, 1};
    // A little room beyond 0 and 1 keeps the two levels clear of the frame.
    v0 = -0.15;
    v1 = 1.15;
  } else {
    if (!(lo <= hi)) {
      lo = 0;
      hi = 1;
    } else if (hi - lo < std::max(std::abs(hi), 1.0) * 1e-9) {
      // Values that are practically equal get a span of their own: a constant 100 is shown on 95
      // to 105, a constant 0 on -0.5 to 0.5. Otherwise Y would divide by almost nothing.
      const double pad = std::max(std::abs(hi) * 0.05, 0.5);
      lo -= pad;
      hi += pad;
    }
    // About one interval per 55 pixels: a height of 480 leaves 340 for the plot and gives a target
    // of 6.
    const int target = std::clamp(static_cast<int>((request.height - kTop - kBottom) / 55), 2, 10);
    value_ticks = NiceValueTicks(lo, hi, target, &step);
    // The axis ends on its outermost ticks, so the data lies within it and the top and bottom grid
    // lines meet the frame.
    v0 = value_ticks.front();
    v1 = value_ticks.back();
  }

  const double W = request.width;
  const double H = request.height;
  const double pw = W - kLeft - kRight;
  const double ph = H - kTop - kBottom;
  const int columns = std::max(1, static_cast<int>(pw));
  const auto X = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * pw; };
  // SVG counts y downwards, so the share of the value is taken off the bottom edge: v0 lands at
  // kTop + ph and v1 at kTop.
  const auto Y = [&](double v) { return kTop + ph - (v - v0) / (v1 - v0) * ph; };
  const auto XY = [&](double x, double v) { return Num(x) + "," + Num(Y(v)); };
  // With more values than pixel columns, single points could no longer be told apart. A chart 800
  // wide has 688 columns, so it turns dense from 689 drawn values.
  const bool dense = counts.drawn > static_cast<size_t>(columns);
  counts.dense = dense;

  std::string svg;
  svg.reserve(8192 + std::min(points.size(), static_cast<size_t>(columns)) * 48);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(request.width) + "\" height=\"" +
         std::to_string(request.height) + "\" viewBox=\"0 0 " + std::to_string(request.width) + " " +
         std::to_string(request.height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + XmlEscape(request.item) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

  // Rounded outwards to whole seconds, so the span in the subtitle covers all of the span drawn.
  const std::string span_text = FormatTime(TicksFromUnix(static_cast<int64_t>(std::floor(t0)))) + " to " +
                                FormatTime(TicksFromUnix(static_cast<int64_t>(std::ceil(t1))));
  svg += "<text class=\"title\" x=\"" + Num(kLeft) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
         XmlEscape(request.item) + "</text>\n";

  // Shaded stretches first, under the grid and the line. Those of a kind
  // less than a pixel apart are one, so their number is bounded by the
  // width, not by the number of values.
  struct Band {
    double from = 0;  // pixels
    double to = 0;
    // open marks a rectangle still growing and not yet written; any stays set after the first
    // shading and tells the legend that the colour occurs.
    bool open = false;
    bool any = false;
  };
  Band bands[2];  // bad quality, no data
  static constexpr const char* kBandClass[2] = {"gap-bad", "gap-nodata"};
  static constexpr const char* kBandColour[2] = {kBadColour, kNoDataColour};
  std::string band_rects;
  const auto close_band = [&](int k) {
    if (!bands[k].open) return;
    // At least a pixel wide, so that a stretch of no length can still be seen.
    band_rects += "<rect class=\"" + std::string(kBandClass[k]) + "\" x=\"" + Num(bands[k].from) + "\" y=\"" +
                  Num(kTop) + "\" width=\"" + Num(std::max(1.0, bands[k].to - bands[k].from)) + "\" height=\"" +
                  Num(ph) + "\" fill=\"" + kBandColour[k] + "\" fill-opacity=\"0.6\"/>\n";
    bands[k].open = false;
  };
  // Adds the stretch from a to b to the bands of kind k. It can only extend the latest band, so
  // calls must come in time order. If that band ends at pixel 200, a stretch from 200.8 extends
  // it, while one from 202 writes it out and opens another.
  const auto shade = [&](double a, double b, int k) {
    a = std::max(a, t0);
    b = std::min(b, t1);
    if (b < a) return;  // outside the span; a last value still gets a pixel
    Band& band = bands[k];
    if (band.open && X(a) <= band.to + 1) {
      band.to = std::max(band.to, X(b));
      return;
    }
    close_band(k);
    band = Band{X(a), X(b), true, true};
  };
  for (size_t i = 0; i < points.size(); ++i) {
    // A bad or missing value shades the time up to the next point; the last one shades up to the
    // end of the span.
    const double next = i + 1 < points.size() ? points[i + 1].t : t1;
    if (points[i].kind == Kind::kBad) {
      shade(points[i].t, next, 0);
    } else if (points[i].kind == Kind::kNoData) {
      shade(points[i].t, next, 1);
    } else if (i + 1 < points.size() && Drawn(points[i + 1].kind) && next - points[i].t > max_gap) {
      // A long silence between two drawn values looks like missing data and shares its band. It is
      // counted as a gap, not as an entry without data.
      shade(points[i].t, next, 1);
      ++counts.gaps;
    }
  }
  // The latest band of each kind is still open after the loop and would be lost without this.
  close_band(0);
  close_band(1);
  svg += "<g class=\"bands\">\n" + band_rects + "</g>\n";

  // Value axis with its grid.
  svg += "<g class=\"y-axis\" font-size=\"11\">\n";
  for (double v : value_ticks) {
    const double y = Y(v);
    const std::string label = boolean ? (v > 0.5 ? "true" : "false") : ValueLabel(v, step);
    svg += "<g class=\"tick\"><line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(y) + "\" x2=\"" + Num(kLeft + pw) +
           "\" y2=\"" + Num(y) + "\" stroke=\"#e4e4e4\"/><text x=\"" + Num(kLeft - 6) + "\" y=\"" + Num(y + 4) +
           "\" text-anchor=\"end\">" + XmlEscape(label) + "</text></g>\n";
  }
  const std::string units = request.units.empty() ? "value" : request.units;
  svg += "<text class=\"axis-title\" transform=\"translate(18," + Num(kTop + ph / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" font-size=\"12\">" + XmlEscape(units) + "</text>\n";
  svg += "</g>\n";

  // Time axis with its grid.
  const int max_ticks = std::clamp(static_cast<int>(pw / kTickSpacing), 2, kMostTimeTicks);
  // Rounded inwards, unlike the subtitle, so that no tick lies outside the frame.
  const TimeAxis axis =
      CalendarTimeTicks(static_cast<int64_t>(std::ceil(t0)), static_cast<int64_t>(std::floor(t1)), max_ticks);
  svg += "<g class=\"x-axis\" font-size=\"11\">\n";
  for (const TimeTick& tick : axis.ticks) {
    const double x = X(static_cast<double>(tick.seconds));
    svg += "<g class=\"tick\"><line x1=\"" + Num(x) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(x) + "\" y2=\"" +
           Num(kTop + ph + 5) + "\" stroke=\"#e4e4e4\"/><text x=\"" + Num(x) + "\" y=\"" + Num(kTop + ph + 18) +
           "\" text-anchor=\"middle\">" + tick.label + "</text>";
    if (!tick.context.empty()) {
      svg += "<text x=\"" + Num(x) + "\" y=\"" + Num(kTop + ph + 32) + "\" text-anchor=\"middle\" fill=\"#555\">" +
             tick.context + "</text>";
    }
    svg += "</g>\n";
  }
  svg += "<text class=\"axis-title\" x=\"" + Num(kLeft + pw / 2) + "\" y=\"" + Num(H - 10) +
         "\" text-anchor=\"middle\" font-size=\"12\">time (UTC)</text>\n";
  svg += "</g>\n";
  // The frame over the grid.
  svg += "<rect class=\"frame\" x=\"" + Num(kLeft) + "\" y=\"" + Num(kTop) + "\" width=\"" + Num(pw) +
         "\" height=\"" + Num(ph) + "\" fill=\"none\" stroke=\"#888\"/>\n";

  // The vertices of the line: every value, or in a dense chart one per
  // pixel column. A vertex joins the one before unless a value of bad
  // quality, one without data or a gap lies between.
  std::vector<Vertex> vertices;
  vertices.reserve(std::min(counts.drawn, static_cast<size_t>(columns)));
  // No column has the number -1, so the first drawn value always opens a vertex and
  // vertices.back() is never asked of an empty list.
  int column = -1;
  double column_sum = 0;
  size_t column_values = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    if (!Drawn(p.kind)) continue;
    // Compares with the point directly before, drawn or not, and with the same limit as the bands,
    // so the line breaks just where a stretch is shaded.
    const bool joined = i > 0 && Drawn(points[i - 1].kind) && p.t - points[i - 1].t <= max_gap;
    const bool uncertain = p.kind == Kind::kUncertain;
    if (!dense) {
      vertices.push_back(Vertex{X(p.t), p.v, p.v, p.v, uncertain, joined});
      continue;
    }
    // A value at the very end of the span would fall one past the last column; the clamp puts it
    // into the last one.
    const int c = std::clamp(static_cast<int>(std::floor(X(p.t) - kLeft)), 0, columns - 1);
    if (c == column) {
      // The column keeps the joined flag of its first value, so a break between two values of the
      // same column does not split the line. One uncertain value marks the whole column.
      Vertex& v = vertices.back();
      v.lo = std::min(v.lo, p.v);
      v.hi = std::max(v.hi, p.v);
      column_sum += p.v;
      ++column_values;
      // A boolean holds its last value; a number is drawn at its mean.
      v.v = boolean ? p.v : column_sum / static_cast<double>(column_values);
      v.uncertain = v.uncertain || uncertain;
      continue;
    }
    column = c;
    column_sum = p.v;
    column_values = 1;
    vertices.push_back(Vertex{kLeft + c + 0.5, p.v, p.v, p.v, uncertain, joined});
  }

  // The line in runs of joined vertices; within a run, the stretches to and
  // from an uncertain vertex apart from the good ones.
  std::string envelopes;
  std::string good_lines;
  std::string uncertain_lines;
  std::string dots;
  // Draws the vertices from begin up to but not including end, a run without breaks that holds at
  // least one vertex.
  const auto draw_run = [&](size_t begin, size_t end) {
    if (dense && (end - begin > 1 || vertices[begin].lo < vertices[begin].hi)) {
      std::string outline;
      // The envelope is one closed outline: the greatest values from left to right, then the least
      // values back from right to left.
      for (size_t i = begin; i < end; ++i) outline += (i > begin ? " " : "") + XY(vertices[i].x, vertices[i].hi);
      for (size_t i = end; i-- > begin;) outline += " " + XY(vertices[i].x, vertices[i].lo);
      envelopes += "<polygon points=\"" + outline + "\"/>\n";
    }
    // A polyline of one point shows nothing, so a lone vertex becomes a dot.
    if (end - begin == 1) {
      const Vertex& v = vertices[begin];
      dots += std::string("<circle class=\"") + (v.uncertain ? "uncertain" : "good") + "\" cx=\"" + Num(v.x) +
              "\" cy=\"" + Num(Y(v.v)) + "\" r=\"2.5\" fill=\"" + (v.uncertain ? kUncertainColour : kLineColour) +
              "\"/>\n";
      return;
    }
    // The stretch from vertex k - 1 to k.
    const auto uncertain_to = [&](size_t k) { return vertices[k - 1].uncertain || vertices[k].uncertain; };
    // Each round takes the longest stretch of one kind and starts at the vertex where the last one
    // ended, so the pieces meet. Good, good, uncertain, good gives a solid line over the first two
    // vertices and a dashed one from the second to the fourth.
    for (size_t k = begin + 1; k < end;) {
      const bool uncertain = uncertain_to(k);
      std::string line = XY(vertices[k - 1].x, vertices[k - 1].v);
      for (; k < end && uncertain_to(k) == uncertain; ++k) {
        // This extra corner at the old value turns the line into steps: a boolean jumps at the new
        // vertex instead of sloping towards it.
        if (boolean) line += " " + XY(vertices[k].x, vertices[k - 1].v);  // hold until this one
        line += " " + XY(vertices[k].x, vertices[k].v);
      }
      (uncertain ? uncertain_lines : good_lines) += "<polyline points=\"" + line + "\"/>\n";
    }
  };
  // A vertex that is not joined ends the run before it, and the round with i equal to the size
  // ends the last run. Without vertices the loop does not start.
  for (size_t begin = 0, i = 1; i <= vertices.size(); ++i) {
    if (i == vertices.size() || !vertices[i].joined) {
      draw_run(begin, i);
      begin = i;
    }
  }
  // The attribute gives the number of values, which in a dense chart is greater than the number of
  // vertices.
  svg += "<g class=\"series\" data-points=\"" + std::to_string(counts.drawn) + "\">\n";
  if (dense) {
    svg += "<g class=\"envelope\" fill=\"" + std::string(kEnvelopeColour) + "\" stroke=\"" + kEnvelopeColour +
           "\" stroke-width=\"1\" stroke-linejoin=\"round\">\n" + envelopes + "</g>\n";
  }
  svg += "<g class=\"line-good\" fill=\"none\" stroke=\"" + std::string(kLineColour) +
         "\" stroke-width=\"1.5\" stroke-linejoin=\"round\">\n" + good_lines + "</g>\n";
  svg += "<g class=\"line-uncertain\" fill=\"none\" stroke=\"" + std::string(kUncertainColour) +
         "\" stroke-width=\"1.5\" stroke-linejoin=\"round\" stroke-dasharray=\"5 3\">\n" + uncertain_lines + "</g>\n";
  svg += "<g class=\"dots\">\n" + dots + "</g>\n</g>\n";

  // Subtitle and legend.
  std::string subtitle = span_text;
  if (request.interval_seconds != 0) {
    subtitle += " \xC2\xB7 resampled every " + IntervalText(request.interval_seconds);
    if (request.grid_start != 0) subtitle += " from " + FormatTime(request.grid_start);
  }
  if (counts.drawn == 0) {
    subtitle += " \xC2\xB7 no values in this range";
  } else {
    subtitle += " \xC2\xB7 " + Plural(counts.drawn, "value", "values") + " drawn";
    if (counts.uncertain > 0) subtitle += " (" + std::to_string(counts.uncertain) + " uncertain)";
    subtitle += " \xC2\xB7 " + VtName(request.type);
  }
  svg += "<text class=\"subtitle\" x=\"" + Num(kLeft) + "\" y=\"42\" fill=\"#555\">" + XmlEscape(subtitle) +
         "</text>\n";
  std::string legend;
  double lx = kLeft;
  const auto legend_entry = [&](const char* kind, const std::string& label, const std::string& sample) {
    legend += "<g class=\"legend-entry\" data-kind=\"" + std::string(kind) + "\" transform=\"translate(" + Num(lx) +
              "," + Num(kLegendY) + ")\">" + sample + "<text x=\"26\" y=\"4\">" + XmlEscape(label) + "</text></g>\n";
    // Moves on by the sample with its space, an estimated 6.5 pixels per character and a margin.
    // After "good" that is 26 + 26 + 18 = 70, so the next entry starts at 154.
    lx += 26 + 6.5 * static_cast<double>(label.size()) + 18;
  };
  const auto line_sample = [](const char* colour, bool dashed) {
    return std::string("<line x1=\"0\" y1=\"0\" x2=\"20\" y2=\"0\" stroke=\"") + colour + "\" stroke-width=\"1.5\"" +
           (dashed ? " stroke-dasharray=\"5 3\"" : "") + "/>";
  };
  const auto box_sample = [](const char* colour) {
    return std::string("<rect x=\"4\" y=\"-6\" width=\"12\" height=\"12\" fill=\"") + colour + "\"/>";
  };
  // A chart with nothing but a plain good line needs no key. Once something else appears, the good
  // line is named as well, provided a good value was drawn.
  const bool marks = counts.uncertain > 0 || bands[0].any || bands[1].any || dense;
  if (marks && counts.drawn > counts.uncertain) legend_entry("good", "good", line_sample(kLineColour, false));
  if (counts.uncertain > 0) legend_entry("uncertain", "uncertain", line_sample(kUncertainColour, true));
  if (bands[0].any) legend_entry("bad", "bad quality", box_sample(kBadColour));
  if (bands[1].any) legend_entry("nodata", "no data", box_sample(kNoDataColour));
  if (dense) legend_entry("envelope", "min-max per pixel column", box_sample(kEnvelopeColour));
  if (!legend.empty()) svg += "<g class=\"legend\" font-size=\"11\">\n" + legend + "</g>\n";
  svg += "</svg>\n";
  if (summary != nullptr) *summary = counts;
  return svg;
}

}  // namespace qhda
