// export: a range of an item as CSV, JSON or InfluxDB line protocol
// (export_formats.h), read through the library in pages of its per-read
// limit.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "export_formats.h"
#include "qhda.h"

namespace qhda {

namespace {

// The whole span the store can hold: the default range of export and plot.
constexpr const char* kFirstStoreTime = "1970-01-01T00:00:00Z";
// This is 2^31-1 seconds after 1970, the largest time a signed 32-bit count of seconds can hold.
constexpr const char* kLastStoreTime = "2038-01-19T03:14:07Z";

// Texts stay as typed until RunExport parses them, so its errors can quote the user's own words.
struct ExportOptions {
  std::string item;
  DWORD period = 0;
  std::string start = kFirstStoreTime;
  std::string end = kLastStoreTime;
  // Empty leaves the choice to RunExport: json if the context's format is JSON, else csv.
  std::string format;
  std::string output;
  std::string precision = "ns";
  std::string measurement;  // InfluxDB: the lines' name (default: the item ID)
};

// Checks the options before ctx.Start(), so a mistyped one is refused without starting the engine.
// The range is then read whole into memory, and the output is opened, which empties an existing
// file, after the read has passed Check.
void RunExport(Context& ctx, const ExportOptions& o) {
  std::string format_text = o.format;
  if (format_text.empty()) format_text = ctx.format == Format::kJson ? "json" : "csv";
  const std::optional<ExportFormat> format = ParseExportFormat(format_text);
  if (!format) throw UsageError("--format " + format_text + ": unknown format; use csv, json or influx");
  const std::optional<InfluxPrecision> precision = ParseInfluxPrecision(o.precision);
  if (!precision) throw UsageError("--precision " + o.precision + ": use ns, us, ms or s");
  // Tested on the parsed format, so --measurement without --format is refused too: the default is
  // csv or json.
  if (!o.measurement.empty() && *format != ExportFormat::kInflux) {
    throw UsageError("--measurement names the lines of the influx format only");
  }
  const std::string name = o.measurement.empty() ? o.item : o.measurement;
  // Without --measurement the item ID is the name, so an ID can be refused here as well.
  if (*format == ExportFormat::kInflux) CheckInfluxMeasurement(name);
  ReadRequest request;
  request.item = o.item;
  request.period = o.period;
  request.start = ParseTime(o.start, "--start");
  request.end = ParseTime(o.end, "--end");
  // Equal bounds pass: a range may be a single instant.
  if (request.start > request.end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end + ": give the range in time order");
  }
  ctx.Start();
  std::vector<Entry> entries;
  const HRESULT hr = Check(ReadRange(request, &entries), "reading " + o.item);

  std::ofstream file;
  const bool to_stdout = o.output.empty() || o.output == "-";
  if (!to_stdout) {
    file.open(o.output, std::ios::binary | std::ios::trunc);
    if (!file) throw UsageError("cannot write " + o.output + ": " + std::strerror(errno));
  }
  std::ostream& out = to_stdout ? std::cout : file;
  BeginExport(out, *format);
  const size_t left_out = WriteExportEntries(out, *format, name, entries, *precision, true);
  // With 100 entries of which 3 have no form in the format, written is 97. If all are left out it
  // is 0, and EndExport is told that nothing was written although entries is not empty.
  const size_t written = entries.size() - left_out;
  EndExport(out, *format, written > 0);
  // Buffered output can fail as late as the flush, on a full disk for example, so the stream is
  // tested after it.
  out.flush();
  if (!out) throw Failure(E_FAIL, "writing " + (to_stdout ? std::string("the export") : o.output) + " failed");

  const std::string where = to_stdout ? "" : " to " + o.output;
  std::string line = "exported " + std::to_string(written) + " values of " + o.item + where;
  // Also guards front() and back(): a written count above 0 means entries is not empty.
  if (written > 0) {
    line += " from " + FormatTime(entries.front().time) + " to " + FormatTime(entries.back().time);
  }
  if (*format == ExportFormat::kInflux) {
    line += " (timestamps in " + std::string(InfluxPrecisionName(*precision)) + ": write them with precision=" +
            std::string(InfluxPrecisionName(*precision)) + ")";
  }
  if (left_out > 0) {
    line += "; " + std::to_string(left_out) +
            " values left out (reals that are not finite and unsigned integers above 2^63-1 have no form there)";
  }
  // The summary goes to stderr, as stdout may be carrying the exported data.
  std::fprintf(stderr, "qhda: %s\n", line.c_str());
  Note(hr, "reading " + o.item + " from " + FormatTime(request.start) + " to " + FormatTime(request.end));
}

}  // namespace

// The callback holds a share of the options, which therefore outlive this function; ctx is held by
// reference and must still exist when the command runs.
void AddExportCommand(CLI::App& app, Context& ctx) {
  auto o = std::make_shared<ExportOptions>();
  CLI::App* cmd = app.add_subcommand(
      "export", "Write an item's values of a range as CSV, JSON or InfluxDB line protocol");
  cmd->footer(
      "Formats: CSV (time,quality,value; `qhda import` reads it back), JSON\n"
      "(an array of {time, quality, value}) or InfluxDB 1.x line protocol (measurement = item ID or\n"
      "--measurement, tag quality, field value, timestamp in --precision; a name InfluxDB would not read\n"
      "back, such as one that begins with '#', is refused). Default range: everything the store holds.");
  AddItemOption(cmd, &o->item);
  AddPeriodOption(cmd, &o->period);
  cmd->add_option("-s,--start", o->start, "Start of the range, ISO 8601 UTC or relative (default: the beginning)");
  cmd->add_option("-e,--end", o->end, "End of the range (default: the end of what the store can hold)");
  cmd->add_option("-f,--format", o->format, "csv, json or influx (default csv; json with --json)");
  cmd->add_option("-o,--output", o->output, "Output file (default: standard output)");
  cmd->add_option("--precision", o->precision, "InfluxDB timestamps: ns (default), us, ms or s");
  cmd->add_option("--measurement", o->measurement, "InfluxDB measurement name (default: the item ID)");
  cmd->callback([&ctx, o] { RunExport(ctx, *o); });
}

}  // namespace qhda
