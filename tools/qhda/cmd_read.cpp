// read, read-at, modified: an item's values.
#include <string>
#include <vector>

#include "qhda.h"

namespace qhda {

namespace {

// Prints an item's values as tables, for a time range, for single given times, or for the modified
// values of a range. Each command parses its time texts before ctx.Start(), so a bad time is
// reported before anything is started. The range read goes through ReadRange, while the other two
// call the QRKHDA functions directly and put the returned list in an Owned. All three check the
// result, print the table, and then pass the same result to Note.
struct RangeOptions {
  std::string item;
  DWORD period = 0;
  std::string start = "-1h";
  std::string end = "now";
  DWORD max = 0;
  bool bounds = false;
  bool backward = false;
};

// Shared by read and read-at, so both print the same columns. No entries give a table with
// headings and no rows.
Table EntryTable(const std::vector<Entry>& entries) {
  Table table{{"time", "quality", "value"}, {}};
  for (const Entry& e : entries) table.Add({FormatTime(e.time), QualityName(e.quality), ToCell(e.value)});
  return table;
}

// The options are bound by pointer and filled when the command line is parsed, so o must live
// until then.
void AddRangeOptions(CLI::App* cmd, RangeOptions* o, bool bounds) {
  AddItemOption(cmd, &o->item);
  AddPeriodOption(cmd, &o->period);
  cmd->add_option("-s,--start", o->start, "Start of the range, ISO 8601 UTC or relative (default -1h)");
  cmd->add_option("-e,--end", o->end, "End of the range (default now)");
  cmd->add_option("-n,--max", o->max, "At most this many values (default 0: all)");
  // Without this flag o->bounds keeps its default of false.
  if (bounds) cmd->add_flag("-b,--bounds", o->bounds, "Also the values just outside the range (nobound when none)");
  cmd->add_flag("--backward", o->backward, "From the end towards the start");
}

ReadRequest MakeRequest(const RangeOptions& o) {
  ReadRequest r;
  r.item = o.item;
  r.period = o.period;
  r.start = ParseTime(o.start, "--start");
  r.end = ParseTime(o.end, "--end");
  // Equal times pass. The test must come before the swap below, or a backward read of any longer
  // range would be refused.
  if (r.start > r.end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end +
                     ": give the range in time order (--backward reads it from the end)");
  }
  // The order of the two times carries the direction: 08:00 to 10:00 with --backward becomes start
  // 10:00, end 08:00.
  if (o.backward) std::swap(r.start, r.end);
  r.max_values = o.max;
  r.bounds = o.bounds;
  return r;
}

void RunRead(Context& ctx, const RangeOptions& o) {
  const ReadRequest request = MakeRequest(o);
  ctx.Start();
  std::vector<Entry> entries;
  const HRESULT hr = Check(ReadRange(request, &entries), "reading " + o.item);
  Print(ctx, EntryTable(entries));
  // The result is a success code, so the values that fit have been printed already; the note tells
  // the user that the limit cut the range short.
  if (hr == QRKHDA_S_MORE_DATA) {
    Note(hr, "reading " + o.item + ": the range holds more than --max " + std::to_string(o.max) + " values");
  } else {
    // Shows the parsed times, so "-1h" appears as an actual time. After --backward the later one
    // comes first.
    Note(hr, "reading " + o.item + " from " + FormatTime(request.start) + " to " + FormatTime(request.end));
  }
}

void RunReadAt(Context& ctx, const std::string& item, DWORD period, const std::vector<std::string>& texts) {
  std::vector<FILETIME> times;
  // Keeps the times in the order typed, duplicates included.
  for (const std::string& t : texts) times.push_back(ToFileTime(ParseTime(t, "time")));
  ctx.Start();
  const WString id = Wide(item);
  ValueList* raw = nullptr;
  const HRESULT hr = QRKHDAReadRawAtTime(static_cast<DWORD>(times.size()), times.data(), id.c_str(), period, &raw);
  // Takes ownership before Check, which may throw.
  const Owned<ValueList> list(raw);
  Check(hr, "reading " + item);
  std::vector<Entry> entries;
  for (DWORD i = 0; list != nullptr && i < list->count; ++i) {
    // The list holds parallel arrays: index i picks the time, quality and value of one entry. A
    // null list skips the loop and leaves the table empty.
    entries.push_back({ToTicks(list->timeStamps[i]), list->qualities[i], FromVariant(list->values[i])});
  }
  Print(ctx, EntryTable(entries));
  Note(hr, "reading " + item);
}

void RunModified(Context& ctx, const RangeOptions& o) {
  const ReadRequest request = MakeRequest(o);
  ctx.Start();
  const WString id = Wide(o.item);
  ModifiedValueList* raw = nullptr;
  // Gets the times as MakeRequest left them, so --backward passes the later one first here too.
  const HRESULT hr = QRKHDAReadModifiedRaw(ToFileTime(request.start), ToFileTime(request.end), o.max, id.c_str(),
                                           o.period, &raw);
  const Owned<ModifiedValueList> list(raw);
  Check(hr, "reading the modified values of " + o.item);
  Table table{{"time", "quality", "value", "modified", "edit"}, {}};
  for (DWORD i = 0; list != nullptr && i < list->count; ++i) {
    const DWORD edit = list->editTypes[i];
    table.Add({FormatTime(ToTicks(list->timeStamps[i])), QualityName(list->qualities[i]),
               ToCell(FromVariant(list->values[i])), FormatTime(ToTicks(list->modificationTimes[i])),
               edit == QRKHDA_EDITTYPE_DELETE ? Cell{std::string("delete")} : Cell{int64_t{edit}}});
  }
  Print(ctx, table);
  Note(hr, "reading the modified values of " + o.item);
}

}  // namespace

void AddReadCommands(CLI::App& app, Context& ctx) {
  auto range = std::make_shared<RangeOptions>();
  CLI::App* read = app.add_subcommand("read", "Read an item's stored values in a time range (default: the last hour)");
  AddRangeOptions(read, range.get(), true);
  read->callback([&ctx, range] { RunRead(ctx, *range); });

  // The callback copies the shared pointer, so the options outlive this function. ctx is captured
  // by reference and must itself last until the command has run.
  struct AtOptions {
    std::string item;
    DWORD period = 0;
    std::vector<std::string> times;
  };
  auto at = std::make_shared<AtOptions>();
  CLI::App* read_at = app.add_subcommand("read-at", "Read the value an item had at each given time");
  AddItemOption(read_at, &at->item);
  // Being required, it makes sure RunReadAt gets at least one time.
  read_at->add_option("times", at->times, "Times, ISO 8601 UTC or relative (-1h, now)")->required();
  AddPeriodOption(read_at, &at->period);
  read_at->callback([&ctx, at] { RunReadAt(ctx, at->item, at->period, at->times); });

  // A separate object from the one read uses, so the two commands' options don't mix.
  auto modified_range = std::make_shared<RangeOptions>();
  CLI::App* modified = app.add_subcommand("modified", "Read an item's deleted values in a time range (default: the last hour)");
  AddRangeOptions(modified, modified_range.get(), false);
  modified->callback([&ctx, modified_range] { RunModified(ctx, *modified_range); });
}

}  // namespace qhda
