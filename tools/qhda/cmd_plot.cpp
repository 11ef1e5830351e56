// plot: an SVG line chart of a read (svg_chart.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "QRKHDAHistorian.h"
#include "qhda.h"
#include "svg_chart.h"

namespace qhda {

namespace {

// Draws one item's values as an SVG line chart and writes it to a file or to standard output.
// AddPlotCommand binds the command-line options to a PlotOptions, which its callback hands to
// RunPlot. RunPlot settles the time range before it calls ctx.Start(), then asks for the item's
// type and units, fills the chart's entries from the stored or the resampled values, renders and
// writes. Usage errors and failures leave by exception, so the closing summary line comes only
// after the output step.
struct PlotOptions {
  std::string item;
  DWORD period = 0;
  std::string start;
  std::string end;
  std::string output;
  int width = 960;
  int height = 420;
  // 0 means --gap was not given, since the option itself accepts only 1 and up.
  int64_t gap = 0;
  uint32_t interval = 0;  // 0: the stored values; else resampled every so many seconds
};

// The item's units (its engineering-units attribute); "" when it has none.
std::string ItemUnits(const std::string& item, DWORD period) {
  const WString id = Wide(item);
  AttributeValues* raw = nullptr;
  const HRESULT hr =
      QRKHDAReadAttribute(FILETIME{0, 0}, FILETIME{0, 0}, id.c_str(), period, QRKHDA_ATTR_ENG_UNITS, &raw);
  // Owned takes the pointer before the result is tested, so the early return below needs no
  // release of its own.
  const Owned<AttributeValues> attr(raw);
  // A failed read is not an error here: the chart is then drawn without units. The type is tested
  // before bstrVal is read because a VARIANT's members share storage.
  if (IsFailure(hr) || attr == nullptr || attr->values == nullptr || attr->values[0].vt != VT_BSTR) return "";
  return Narrow(attr->values[0].bstrVal);
}

// The read's range when none is given: every time a store holds that the
// tool writes.
constexpr const char* kEarliest = "1970-01-01T00:00:00Z";
constexpr const char* kLatest = "2038-01-19T03:14:07Z";
// A grid of more times than this is no chart (it would not fit in memory
// sooner than on a screen).
constexpr uint64_t kMostGridTimes = 5000000;

// The time of the item's first (or last) stored value in [from, to]; 0 when
// there is none.
Ticks StoredValueTime(const std::string& item, DWORD period, Ticks from, Ticks to, bool last) {
  ReadRequest request;
  request.item = item;
  request.period = period;
  request.start = last ? to : from;  // a backward read finds the last first
  request.end = last ? from : to;
  request.max_values = 1;
  std::vector<Entry> entries;
  Check(ReadRange(request, &entries), "reading " + item);
  return entries.empty() ? 0 : entries.front().time;
}

void RunPlot(Context& ctx, const PlotOptions& o) {
  ChartRequest chart;
  chart.item = o.item;
  chart.width = o.width;
  chart.height = o.height;
  chart.max_gap_seconds = o.gap;
  ReadRequest request;
  request.item = o.item;
  request.period = o.period;
  // Without a start or an end the axis fits the values found.
  request.start = ParseTime(o.start.empty() ? kEarliest : o.start, "--start");
  request.end = ParseTime(o.end.empty() ? kLatest : o.end, "--end");
  if (request.start > request.end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end + ": give the range in time order");
  }
  if (!o.start.empty()) chart.start = request.start;
  if (!o.end.empty()) chart.end = request.end;
  const std::string output = o.output.empty() ? o.item + ".svg" : o.output;

  ctx.Start();
  chart.type = ItemType(o.item, o.period);
  if (chart.type == VT_BSTR) {
    throw UsageError(o.item + " holds texts (VT_BSTR), which have no place on a value axis: read them with "
                              "`qhda read` or `qhda export`");
  }
  chart.units = ItemUnits(o.item, o.period);
  HRESULT hr = S_OK;
  if (o.interval == 0) {
    hr = Check(ReadRange(request, &chart.entries), "reading " + o.item);
  } else {
    // The grid spans the range given; an end not given is the first or the
    // last stored value, as a plain plot's axis fits them.
    Ticks grid_start = request.start;
    Ticks grid_end = request.end;
    if (o.start.empty()) grid_start = StoredValueTime(o.item, o.period, request.start, request.end, false);
    if (o.end.empty()) grid_end = StoredValueTime(o.item, o.period, request.start, request.end, true);
    // Whole seconds, as the grid is laid.
    grid_start = grid_start / kTicksPerSecond * kTicksPerSecond;
    chart.interval_seconds = o.interval;
    if (grid_start == 0 || grid_end == 0 || grid_start > grid_end) {
      hr = QRKHDA_S_NO_DATA;  // no stored value to lay a grid over
    } else {
      const uint64_t grid_times = (grid_end - grid_start) / kTicksPerSecond / o.interval + 1;
      if (grid_times > kMostGridTimes) {
        throw UsageError("--interval " + std::to_string(o.interval) + " lays " + std::to_string(grid_times) +
                         " grid times from " + FormatTime(grid_start) + " to " + FormatTime(grid_end) +
                         "; a chart takes at most " + std::to_string(kMostGridTimes) +
                         ": give a longer interval or a shorter range (--start, --end)");
      }
      chart.grid_start = grid_start;
      chart.start = grid_start;
      chart.end = grid_end;
      const CloseHistorian close(ctx);
      hr = Check(ResampleRange(o.item, o.period, grid_start, grid_end, o.interval, &chart.entries),
                 "resampling " + o.item);
    }
    // Grid times without a value (before the first, after the present)
    // are no points of the line.
    std::erase_if(chart.entries, [](const Entry& e) {
      return e.quality == QRKHDA_QUALITY_NOBOUND || e.quality == QRKHDA_QUALITY_NODATA;
    });
  }
  ChartSummary summary;
  const std::string svg = RenderSvgChart(chart, &summary);

  if (output == "-") {
    std::cout << svg;
  } else {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    if (!file) throw UsageError("cannot write " + output + ": " + std::strerror(errno));
    file << svg;
    file.flush();
    if (!file) throw Failure(E_FAIL, "writing " + output + " failed");
  }
  std::string line = "wrote " + (output == "-" ? std::string("the chart") : output) + ": " +
                     std::to_string(summary.drawn) + " values of " + o.item + " drawn";
  if (o.interval != 0) line += " (resampled every " + IntervalText(o.interval) + ")";
  if (summary.uncertain > 0) line += ", " + std::to_string(summary.uncertain) + " of them uncertain";
  if (summary.bad > 0) line += ", " + std::to_string(summary.bad) + " of bad quality";
  if (summary.without_data > 0) line += ", " + std::to_string(summary.without_data) + " without data";
  if (summary.gaps > 0) {
    line += ", " + std::to_string(summary.gaps) + (summary.gaps == 1 ? " stretch" : " stretches") + " without data";
  }
  std::fprintf(output == "-" ? stderr : stdout, "%s\n", line.c_str());
  Note(hr, (o.interval == 0 ? "reading " : "resampling ") + o.item);
}

}  // namespace

void AddPlotCommand(CLI::App& app, Context& ctx) {
  auto o = std::make_shared<PlotOptions>();
  CLI::App* cmd = app.add_subcommand(
      "plot", "Draw an item's values of a range as an SVG line chart");
  cmd->footer(
      "The chart opens in any browser: time axis in UTC with ticks on whole minutes, hours, days, months or\n"
      "years, value axis with the item's units. Uncertain values are drawn dashed in another colour;\n"
      "bad-quality values and stretches without data break the line (shaded). With more values than\n"
      "pixel columns each column is drawn as the band from its least to its greatest value, the line\n"
      "inside it. Booleans are drawn as steps between false and true; text items cannot be plotted.\n"
      "Default range: all stored values, the axis fitted to them (with --interval, the grid laid from\n"
      "the first stored value to the last).");
  AddItemOption(cmd, &o->item);
  AddPeriodOption(cmd, &o->period);
  cmd->add_option("-s,--start", o->start, "Start of the range, ISO 8601 UTC or relative (default: the first value)");
  cmd->add_option("-e,--end", o->end, "End of the range (default: the last value)");
  cmd->add_option("-o,--output", o->output, "SVG file to write (default: ITEM.svg; - for standard output)");
  cmd->add_option("--width", o->width, "Width in pixels (default 960)")->check(CLI::Range(320, 20000));
  cmd->add_option("--height", o->height, "Height in pixels (default 420)")->check(CLI::Range(200, 20000));
  cmd->add_option("--gap", o->gap,
                  "Values further apart than this many seconds break the line (default: three times the usual "
                  "distance between values)")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  cmd->add_option("-i,--interval", o->interval,
                  "Draw the values resampled every so many seconds (as `qhda resample`) instead of the stored ones; "
                  "the subtitle names the interval and the grid's start")
      ->check(CLI::Range(uint32_t{1}, uint32_t{0xFFFFFFFFu}));
  cmd->callback([&ctx, o] { RunPlot(ctx, *o); });
}

}  // namespace qhda
