// The SVG line chart of a read (svg_chart.h).
#include "svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qhda {

namespace {

// Draws the entries of a read as one SVG text. RenderSvgChart sorts the entries that have a time
// into drawn, bad and no data, then settles the time span, the gap limit and the value span, since
// the X and Y scales depend on the spans. SVG paints in document order, so the order of appending
// is the layering: bands, grid and axes, frame, line, then subtitle and legend. Counts collected
// on the way feed the subtitle and the caller's summary. The helpers choose round axis steps and
// word the labels.
constexpr double kLeft = 84;    // room for the value labels and the axis title
constexpr double kRight = 28;
constexpr double kTop = 58;     // title and subtitle
constexpr double kBottom = 66;  // time labels (two lines) and the axis title

constexpr const char* kLineColour = "#1f5fa8";
constexpr const char* kBadColour = "#e8a0a0";
constexpr const char* kNoDataColour = "#d0d0d0";

// Decides what a point does: kDrawn joins the line and stretches the value axis, while the other
// two break the line and colour a band up to the next point.
enum class Kind { kDrawn, kBad, kNoData };

struct Point {
  double t = 0;  // seconds since 1970
  // Stays 0 unless kind is kDrawn, so check the kind before using it.
  double v = 0;
  Kind kind = Kind::kDrawn;
};

// Coordinates are written to a tenth of a pixel, which keeps the text short.
std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", v);
  return text;
}

bool IsNoData(const Entry& e) {
  // The HDA nobound and nodata flags, as the library sets them.
  return e.value.empty() || (static_cast<uint32_t>(e.quality) & 0x00300000u) != 0;
}

std::string ValueLabel(double v, double step) {
  char text[32];
  if (std::abs(v) < step * 1e-9) v = 0;  // no "-0"
  const double magnitude = std::max(std::abs(v), step);
  // Very large values and very fine steps would need too many digits, so they go to the short
  // form: 12000000 becomes "1.2e+07".
  if (magnitude >= 1e7 || step < 1e-6) {
    std::snprintf(text, sizeof(text), "%.4g", v);
  } else {
    // Gives just the decimals the step needs: 0.5 gives 1, 0.01 gives 2, 20 gives 0. The small
    // subtraction stops rounding noise in log10 from lifting an exact 2 to 3.
    const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    std::snprintf(text, sizeof(text), "%.*f", decimals, v);
  }
  return text;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Escapes both kinds of quote, so the result fits attributes as well as element text. Bytes of
// multi-byte UTF-8 characters pass unchanged.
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

std::vector<double> NiceValueTicks(double lo, double hi, int target, double* step) {
  // An empty or reversed span would put zero or a negative number into log10.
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
  // The slack absorbs division noise: a bound that lies on a tick but computes as 2.9999999999
  // would otherwise add a needless tick outside the data.
  const double first = std::floor(lo / s + 1e-9);
  const double last = std::ceil(hi / s - 1e-9);
  // Multiplying a counter avoids the drift of adding s repeatedly, and the cap guarantees that the
  // loop ends.
  for (double k = first; k <= last && ticks.size() < 100; k += 1) ticks.push_back(k * s);
  return ticks;
}

// Picks the first step that divides the span into at most max_ticks parts. An hour with 8 allowed
// fails at 300 s (12 parts) and takes 600 s (6 parts).
int64_t NiceTimeStep(int64_t span_seconds, int max_ticks) {
  static constexpr int64_t kSteps[] = {1,     2,     5,     10,    15,     30,     60,     120,     300,
                                       600,   900,   1800,  3600,  7200,   10800,  21600,  43200,   86400,
                                       172800, 604800, 1209600, 2419200};
  max_ticks = std::max(2, max_ticks);
  for (int64_t s : kSteps) {
    if (span_seconds / s <= max_ticks) return s;
  }
  // Longer than the table: whole multiples of four weeks.
  const int64_t weeks4 = 2419200;
  // Two years with 8 allowed: 63072000 / 8 is 7884000, which holds three four-week units, so the
  // step is four of them. The added 1 rounds up and rules out a step of zero.
  return ((span_seconds / max_ticks) / weeks4 + 1) * weeks4;
}

// Expects entries in ascending time, because the gap limit, the bands and the line breaks all look
// at the distance to the neighbouring point.
std::string RenderSvgChart(const ChartRequest& request, ChartSummary* summary) {
  if (request.type == VT_BSTR) {
    throw UsageError(request.item + " holds texts (VT_BSTR), which have no place on a value axis: read them with "
                                    "`qhda read` or `qhda export`");
  }
  // The margins take 112 pixels across and 124 down, so this minimum leaves a plot area of 208 x
  // 76.
  if (request.width < 320 || request.height < 200) {
    throw UsageError("the chart needs at least 320 x 200 pixels (--width, --height)");
  }
  const bool boolean = request.type == VT_BOOL;
  // Filled locally and copied out at the very end, so a refused request leaves the caller's
  // summary untouched.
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
    // Tested before the quality, because no-bound and no-data entries have zero OPC bits and would
    // otherwise count as bad. Values that are NaN or infinite have no place on the axis and land
    // here too.
    if (IsNoData(e) || !std::isfinite(e.value.number())) {
      p.kind = Kind::kNoData;
      ++counts.without_data;
    } else if ((static_cast<uint32_t>(e.quality) & 0xC0u) == 0) {
      // Only quality bits 00 are bad; an uncertain value (0x40) is drawn like a good one.
      p.kind = Kind::kBad;
      ++counts.bad;
    } else {
      p.v = e.value.number();
    }
    points.push_back(p);
  }

  // The time span.
  double t0 = request.start != 0 ? UnixSeconds(request.start) : (points.empty() ? 0 : points.front().t);
  double t1 = request.end != 0 ? UnixSeconds(request.end) : (points.empty() ? 0 : points.back().t);
  // A backward read has its start later than its end, while the axis runs from left to right.
  if (t0 > t1) std::swap(t0, t1);
  // With neither points nor a requested range, the chart shows the last hour instead of a moment
  // in 1970.
  if (points.empty() && request.start == 0 && request.end == 0) {
    t1 = UnixSeconds(NowTicks());
    t0 = t1 - 3600;
  }
  // X divides by this span. A single value without a range gets an axis one minute wide with the
  // value in the middle.
  if (t1 - t0 < 1) {
    t0 -= 30;
    t1 += 30;
  }

  // The gap limit.
  double max_gap = static_cast<double>(request.max_gap_seconds);
  // Without a given limit, three times the median distance counts as a gap. Distances of 10, 10,
  // 10 and 60 s give 30, so the 60 is a gap; three times their mean would be 67.5 and hide it.
  if (max_gap <= 0) {
    std::vector<double> distances;
    for (size_t i = 1; i < points.size(); ++i) distances.push_back(points[i].t - points[i - 1].t);
    if (distances.empty()) {
      // Fewer than two points have no distance to judge, so nothing can be a gap.
      max_gap = std::numeric_limits<double>::infinity();
    } else {
      std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
      max_gap = std::max(1.0, 3 * distances[distances.size() / 2]);
    }
  }

  // The value span.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const Point& p : points) {
    // If no point is drawn, lo stays above hi, and the test further down recognises that.
    if (p.kind != Kind::kDrawn) continue;
    lo = std::min(lo, p.v);
    hi = std::max(hi, p.v);
  }
  double step = 1;
  std::vector<double> value_ticks;
  double v0 = 0;
  double v1 = 1;
  if (boolean) {
    // The margin of 0.15 keeps the lines for false and true off the frame.
    value_ticks = {0, 1};
    v0 = -0.15;
    v1 = 1.15;
  } else {
    if (!(lo <= hi)) {
      lo = 0;
      hi = 1;
    } else if (hi - lo < std::max(std::abs(hi), 1.0) * 1e-9) {
      // A flat line needs some height, or Y would have next to nothing to scale by. A constant 100
      // gets 95 to 105, a constant 0 gets -0.5 to 0.5.
      const double pad = std::max(std::abs(hi) * 0.05, 0.5);
      lo -= pad;
      hi += pad;
    }
    // Aims at one tick per 55 pixels: a height of 400 leaves 276 for the plot, which gives 5.
    const int target = std::clamp(static_cast<int>((request.height - kTop - kBottom) / 55), 2, 10);
    value_ticks = NiceValueTicks(lo, hi, target, &step);
    // The axis ends on its outer ticks, which enclose the data, so the line stays inside the frame
    // vertically.
    v0 = value_ticks.front();
    v1 = value_ticks.back();
  }

  const double W = request.width;
  const double H = request.height;
  const double pw = W - kLeft - kRight;
  const double ph = H - kTop - kBottom;
  const auto X = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * pw; };
  // SVG counts y downwards, hence the subtraction: v0 lies on the bottom edge and v1 on the top.
  const auto Y = [&](double v) { return kTop + ph - (v - v0) / (v1 - v0) * ph; };

  std::string svg;
  svg.reserve(4096 + points.size() * 16);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(request.width) + "\" height=\"" +
         std::to_string(request.height) + "\" viewBox=\"0 0 " + std::to_string(request.width) + " " +
         std::to_string(request.height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + XmlEscape(request.item) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

  // Rounded outwards to whole seconds, so the printed range is never shorter than the drawn one.
  const std::string span_text = FormatTime(TicksFromUnix(static_cast<int64_t>(std::floor(t0)))) + " to " +
                                FormatTime(TicksFromUnix(static_cast<int64_t>(std::ceil(t1))));
  svg += "<text class=\"title\" x=\"" + Num(kLeft) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
         XmlEscape(request.item) + "</text>\n";

  // Gap bands first, under the grid and the line.
  std::string bands;
  // Clips the band to the visible span and drops what lies outside. The minimum width of one pixel
  // keeps a very short outage visible.
  const auto band = [&](double a, double b, const char* cls, const char* colour) {
    a = std::max(a, t0);
    b = std::min(b, t1);
    if (b <= a) return;
    const double w = std::max(1.0, X(b) - X(a));
    bands += "<rect class=\"" + std::string(cls) + "\" x=\"" + Num(X(a)) + "\" y=\"" + Num(kTop) + "\" width=\"" +
             Num(w) + "\" height=\"" + Num(ph) + "\" fill=\"" + colour + "\" fill-opacity=\"0.6\"/>\n";
  };
  bool any_bad_band = false;
  bool any_nodata_band = false;
  for (size_t i = 0; i < points.size(); ++i) {
    // The last point has no successor, so its band reaches to the end of the span.
    const double next = i + 1 < points.size() ? points[i + 1].t : t1;
    if (points[i].kind == Kind::kBad) {
      band(points[i].t, next, "gap-bad", kBadColour);
      any_bad_band = true;
    } else if (points[i].kind == Kind::kNoData) {
      band(points[i].t, next, "gap-nodata", kNoDataColour);
      any_nodata_band = true;
    } else if (i + 1 < points.size() && points[i + 1].kind == Kind::kDrawn && next - points[i].t > max_gap) {
      band(points[i].t, next, "gap-nodata", kNoDataColour);
      any_nodata_band = true;
      ++counts.gaps;
    }
  }
  svg += "<g class=\"bands\">\n" + bands + "</g>\n";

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
  const int max_ticks = std::max(2, static_cast<int>(pw / 90));
  const int64_t span = static_cast<int64_t>(std::ceil(t1 - t0));
  const int64_t tstep = NiceTimeStep(span, max_ticks);
  // Week steps start on Mondays (1970-01-05 was one); others at whole
  // multiples of the step since 1970, so days start at midnight UTC.
  const int64_t align = tstep % 604800 == 0 ? 4 * 86400 : 0;
  // The first aligned tick at or after t0: with t0 = 1000 and a step of 600, 1.67 is rounded up to
  // 2 and the tick is 1200.
  int64_t tick = static_cast<int64_t>(std::ceil((t0 - static_cast<double>(align)) / static_cast<double>(tstep))) *
                     tstep + align;
  svg += "<g class=\"x-axis\" font-size=\"11\">\n";
  std::string previous_date;
  // The tolerance keeps a tick that falls exactly on the right edge.
  for (; static_cast<double>(tick) <= t1 + 1e-6; tick += tstep) {
    const double x = X(static_cast<double>(tick));
    const std::string iso = FormatTime(TicksFromUnix(tick));  // 2026-12-22T10:00:00Z
    // The cuts rely on the fixed ISO layout: HH:MM:SS for steps under a minute, HH:MM under a day,
    // MM-DD from there on.
    std::string label = tstep < 60 ? iso.substr(11, 8) : tstep < 86400 ? iso.substr(11, 5) : iso.substr(5, 5);
    const std::string date = iso.substr(0, 10);
    std::string date_line;
    // The second line appears on the first tick and when the day changes. From day steps on it is
    // the year instead, since the label already has month and day.
    if (tstep < 86400 && date != previous_date) date_line = date;
    if (tstep >= 86400 && previous_date.substr(0, 4) != date.substr(0, 4)) date_line = date.substr(0, 4);
    previous_date = date;
    svg += "<g class=\"tick\"><line x1=\"" + Num(x) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(x) + "\" y2=\"" +
           Num(kTop + ph + 5) + "\" stroke=\"#e4e4e4\"/><text x=\"" + Num(x) + "\" y=\"" + Num(kTop + ph + 18) +
           "\" text-anchor=\"middle\">" + label + "</text>";
    if (!date_line.empty()) {
      svg += "<text x=\"" + Num(x) + "\" y=\"" + Num(kTop + ph + 32) + "\" text-anchor=\"middle\" fill=\"#555\">" +
             date_line + "</text>";
    }
    svg += "</g>\n";
  }
  svg += "<text class=\"axis-title\" x=\"" + Num(kLeft + pw / 2) + "\" y=\"" + Num(H - 10) +
         "\" text-anchor=\"middle\" font-size=\"12\">time (UTC)</text>\n";
  svg += "</g>\n";
  // The frame over the grid.
  svg += "<rect class=\"frame\" x=\"" + Num(kLeft) + "\" y=\"" + Num(kTop) + "\" width=\"" + Num(pw) +
         "\" height=\"" + Num(ph) + "\" fill=\"none\" stroke=\"#888\"/>\n";

  // The line, in runs between gaps.
  std::string lines;  // polylines, unfilled
  std::string dots;   // runs of one value, filled
  // Points into the points vector, which must not grow from here on.
  std::vector<const Point*> run;
  // Closes the current run; an empty one adds nothing. A polyline with a single point would show
  // nothing, so a lone value becomes a dot.
  const auto flush = [&] {
    if (run.size() == 1) {
      dots += "<circle cx=\"" + Num(X(run[0]->t)) + "\" cy=\"" + Num(Y(run[0]->v)) + "\" r=\"2.5\"/>\n";
    } else if (run.size() > 1) {
      lines += "<polyline points=\"";
      for (size_t i = 0; i < run.size(); ++i) {
        if (i > 0) lines += ' ';
        // Gives stairs instead of slopes. From false at x 100 to true at x 200 the line first runs
        // level to 200, then goes straight up.
        if (boolean && i > 0) {  // hold the previous value until this one
          lines += Num(X(run[i]->t)) + "," + Num(Y(run[i - 1]->v)) + ' ';
        }
        lines += Num(X(run[i]->t)) + "," + Num(Y(run[i]->v));
      }
      lines += "\"/>\n";
    }
    counts.drawn += run.size();
    run.clear();
  };
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    if (p.kind != Kind::kDrawn) {
      flush();
      continue;
    }
    if (!run.empty() && p.t - run.back()->t > max_gap) flush();
    run.push_back(&p);
  }
  // Writes the last run. This must come before counts.drawn is used below, or its values would be
  // missing there.
  flush();
  svg += "<g class=\"series\" data-points=\"" + std::to_string(counts.drawn) + "\" fill=\"" + kLineColour +
         "\" stroke=\"" + kLineColour + "\">\n<g fill=\"none\" stroke-width=\"1.5\" stroke-linejoin=\"round\">\n";
  svg += lines + "</g>\n" + dots + "</g>\n";

  // Subtitle and legend.
  std::string subtitle = span_text + " \xC2\xB7 " + Plural(counts.drawn, "value", "values") + " drawn \xC2\xB7 " +
                         VtName(request.type);
  if (counts.drawn == 0) subtitle = span_text + " \xC2\xB7 no values in this range";
  svg += "<text class=\"subtitle\" x=\"" + Num(kLeft) + "\" y=\"42\" fill=\"#555\">" + XmlEscape(subtitle) +
         "</text>\n";
  // The legend grows leftwards from the right margin, so the item added first stands furthest
  // right.
  double lx = W - kRight;
  std::string legend;
  const auto legend_item = [&](const std::string& label, const char* colour) {
    // Text width is estimated at 7 pixels per character plus 18 for the colour box: "no data"
    // takes 67.
    const double width = 18 + 7.0 * static_cast<double>(label.size());
    lx -= width + 12;
    legend += "<rect x=\"" + Num(lx) + "\" y=\"32\" width=\"12\" height=\"12\" fill=\"" + colour +
              "\"/><text x=\"" + Num(lx + 16) + "\" y=\"42\">" + XmlEscape(label) + "</text>\n";
  };
  if (any_nodata_band) legend_item("no data", kNoDataColour);
  if (any_bad_band) legend_item("bad quality", kBadColour);
  if (!legend.empty()) svg += "<g class=\"legend\" font-size=\"11\">\n" + legend + "</g>\n";
  svg += "</svg>\n";
  if (summary != nullptr) *summary = counts;
  return svg;
}

}  // namespace qhda
