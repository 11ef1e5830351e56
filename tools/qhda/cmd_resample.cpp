// resample: an item's values at fixed intervals, each grid time holding the
// latest stored value at or before it.
#include <string>
#include <vector>

#include "qhda.h"

namespace qhda {

namespace {

// Registers the resample subcommand and runs it. AddResampleCommand binds the command-line options
// to one ResampleOptions object. When the subcommand is chosen, its callback passes that object to
// RunResample, which parses both times, fetches the grid entries in a single ResampleRange call
// and prints them as a table. Times are checked before the historian is used, so a bad range fails
// without a query.
struct ResampleOptions {
  std::string item;
  DWORD period = 0;
  std::string start = "-1h";
  std::string end = "now";
  uint32_t interval = 60;
  bool backward = false;
};

void RunResample(Context& ctx, const ResampleOptions& o) {
  Ticks start = ParseTime(o.start, "--start");
  Ticks end = ParseTime(o.end, "--end");
  if (start > end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end +
                     ": give the range in time order (--backward lays the grid from the end)");
  }
  // Direction is carried by the order of the two times alone: after the swap, start is the later
  // one. The note at the end therefore names them in grid order too.
  if (o.backward) std::swap(start, end);
  const CloseHistorian close(ctx);
  std::vector<Entry> entries;
  const HRESULT hr = Check(ResampleRange(o.item, o.period, start, end, o.interval, &entries), "resampling " + o.item);
  Table table{{"time", "quality", "value"}, {}};
  for (const Entry& e : entries) table.Add({FormatTime(e.time), QualityName(e.quality), ToCell(e.value)});
  Print(ctx, table);
  Note(hr, "resampling " + o.item + " from " + FormatTime(start) + " to " + FormatTime(end));
}

}  // namespace

void AddResampleCommand(CLI::App& app, Context& ctx) {
  auto o = std::make_shared<ResampleOptions>();
  CLI::App* cmd = app.add_subcommand(
      "resample", "An item's values at fixed intervals: each time of the grid holds the latest value at or before it");
  cmd->footer(
      "The grid starts at --start (whole seconds) and steps by --interval towards --end. Times before the\n"
      "item's first value hold the bounding value before the range (nobound when there is none); times\n"
      "after the present hold nodata.");
  AddItemOption(cmd, &o->item);
  AddPeriodOption(cmd, &o->period);
  cmd->add_option("-s,--start", o->start, "Start of the grid, ISO 8601 UTC or relative (default -1h)");
  cmd->add_option("-e,--end", o->end, "End of the grid (default now)");
  cmd->add_option("-i,--interval", o->interval, "Seconds between grid times (default 60)")
      ->check(CLI::Range(uint32_t{1}, uint32_t{0xFFFFFFFFu}));
  cmd->add_flag("--backward", o->backward, "Lay the grid from the end towards the start");
  // The lambda shares ownership of the options, because parsing fills them after this function has
  // returned. ctx is held by reference and must outlive app.
  cmd->callback([&ctx, o] { RunResample(ctx, *o); });
}

}  // namespace qhda
