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
  request.start = o.start.empty() ? ParseTime("1970-01-01T00:00:00Z", "--start") : ParseTime(o.start, "--start");
  // The fallbacks are zero and the largest value of a signed 32-bit Unix time, so without options
  // the read asks for that whole span.
  request.end = o.end.empty() ? ParseTime("2038-01-19T03:14:07Z", "--end") : ParseTime(o.end, "--end");
  if (request.start > request.end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end + ": give the range in time order");
  }
  // Only a limit the user gave is fixed on the axis. Copying the fallbacks too would stretch the
  // axis from 1970 to 2038 around a few hours of data.
  if (!o.start.empty()) chart.start = request.start;
  if (!o.end.empty()) chart.end = request.end;
  const std::string output = o.output.empty() ? o.item + ".svg" : o.output;

  ctx.Start();
  // The type is asked for before the values, so a text item is refused without reading its range.
  chart.type = ItemType(o.item, o.period);
  if (chart.type == VT_BSTR) {
    throw UsageError(o.item + " holds texts (VT_BSTR), which have no place on a value axis: read them with "
                              "`qhda read` or `qhda export`");
  }
  chart.units = ItemUnits(o.item, o.period);
  HRESULT hr;
  if (o.interval == 0) {
    hr = Check(ReadRange(request, &chart.entries), "reading " + o.item);
  } else {
    // Tests the option texts, because request.start and request.end are filled by now in either
    // case. At --interval 60 the fallback span would come to about 35.8 million grid times.
    if (o.start.empty() || o.end.empty()) {
      throw UsageError("--interval needs --start and --end: the grid is laid from the start to the end");
    }
    const CloseHistorian close(ctx);
    hr = Check(ResampleRange(o.item, o.period, request.start, request.end, o.interval, &chart.entries),
               "resampling " + o.item);
    // Grid times without a value (before the first, after the present)
    // are no points of the line.
    std::erase_if(chart.entries, [](const Entry& e) {
      // Entries of other qualities stay, so bad values still reach the renderer.
      return e.quality == QRKHDA_QUALITY_NOBOUND || e.quality == QRKHDA_QUALITY_NODATA;
    });
  }
  ChartSummary summary;
  const std::string svg = RenderSvgChart(chart, &summary);

  if (output == "-") {
    std::cout << svg;
  } else {
    // Opened only after rendering, so a failed read leaves an existing file untouched. Binary mode
    // keeps line ends from being translated on Windows.
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    if (!file) throw UsageError("cannot write " + output + ": " + std::strerror(errno));
    file << svg;
    // Forces buffered bytes out so that a late write error, such as a full disk, shows in the test
    // below; the destructor would not report it.
    file.flush();
    if (!file) throw Failure(E_FAIL, "writing " + output + " failed");
  }
  // For example "wrote T1.svg: 120 values of T1 drawn, 3 of bad quality, 1 stretch without data".
  std::string line = "wrote " + (output == "-" ? std::string("the chart") : output) + ": " +
                     std::to_string(summary.drawn) + " values of " + o.item + " drawn";
  if (summary.bad > 0) line += ", " + std::to_string(summary.bad) + " of bad quality";
  if (summary.gaps > 0) {
    line += ", " + std::to_string(summary.gaps) + (summary.gaps == 1 ? " stretch" : " stretches") + " without data";
  }
  // When the chart goes to standard output, this line goes to stderr so that it doesn't end up
  // inside the SVG.
  std::fprintf(output == "-" ? stderr : stdout, "%s\n", line.c_str());
  Note(hr, "reading " + o.item);
}

}  // namespace

void AddPlotCommand(CLI::App& app, Context& ctx) {
  // Shared with the callback, which keeps the options alive after this function returns; the
  // option bindings point into the same object.
  auto o = std::make_shared<PlotOptions>();
  CLI::App* cmd = app.add_subcommand(
      "plot", "Draw an item's values of a range as an SVG line chart");
  cmd->footer(
      "The chart opens in any browser: time axis in UTC,\n"
      "value axis with the item's units; bad-quality values and stretches without data break the line\n"
      "(shaded). Booleans are drawn as steps between false and true; text items cannot be plotted.\n"
      "Default range: all stored values, the axis fitted to them.");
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
  // The range starts at 1, which leaves 0 free to mean that the stored values are drawn.
  cmd->add_option("-i,--interval", o->interval,
                  "Draw the values resampled every so many seconds (as `qhda resample`) instead of the stored ones")
      ->check(CLI::Range(uint32_t{1}, uint32_t{0xFFFFFFFFu}));
  cmd->callback([&ctx, o] { RunPlot(ctx, *o); });
}

}  // namespace qhda
