// close, close-append, close-replace, close-delete, close-run: an item's
// close (aggregated) data by hour, day or month, and one pass of the close
// engine. These commands run the close historian on the store beside the
// trend historian, and stop it again before they return.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "qhda.h"

namespace qhda {

CloseHistorian::CloseHistorian(Context& ctx) {
  ctx.Start();
  const HRESULT hr = QRKHDAStartCloseHistorian(ctx.store.c_str());
  Check(hr, "starting the close historian on " + ctx.store);
  if (hr == S_FALSE) {
    std::fprintf(stderr, "qhda: %s/Close.conf: some lines were skipped or close files not made (see the logs)\n",
                 ctx.store.c_str());
  }
}

CloseHistorian::~CloseHistorian() {
  const HRESULT hr = QRKHDAStopClose();
  if (FAILED(hr)) std::fprintf(stderr, "qhda: stopping the close historian: %s\n", CodeName(hr).c_str());
}

HRESULT ClosePeriodsNow(Context& ctx, DWORD* closed) {
  const CloseHistorian close(ctx);
  *closed = 0;
  return QRKHDACloseRunPass(static_cast<int32_t>(std::time(nullptr)), closed);
}

namespace {

struct Kind {
  const char* name;
  DWORD id;
};
constexpr Kind kKinds[] = {{"hour", kQRKCloseKindHour}, {"day", kQRKCloseKindDay}, {"month", kQRKCloseKindMonth}};

struct Aggregate {
  const char* name;
  DWORD id;
};
constexpr Aggregate kAggregates[] = {
    {"average", kQRKAggAverage}, {"timeaverage", kQRKAggTimeAverage}, {"minimum", kQRKAggMinimum},
    {"minimumtime", kQRKAggMinimumActualTime}, {"maximum", kQRKAggMaximum},
    {"maximumtime", kQRKAggMaximumActualTime}, {"total", kQRKAggTotal}, {"count", kQRKAggCount},
    {"start", kQRKAggStart}, {"end", kQRKAggEnd}, {"delta", kQRKAggDelta}, {"range", kQRKAggRange}};

std::string AggregateNames() {
  std::string names;
  for (const Aggregate& a : kAggregates) names += (names.empty() ? "" : ", ") + std::string(a.name);
  return names;
}

DWORD ParseKind(const std::string& text) {
  for (const Kind& k : kKinds) {
    if (text == k.name) return k.id;
  }
  throw UsageError("--kind: unknown close kind '" + text + "': use hour, day or month");
}

const Aggregate& ParseAggregate(const std::string& text) {
  for (const Aggregate& a : kAggregates) {
    if (text == a.name) return a;
  }
  throw UsageError("--aggregate: unknown aggregate '" + text + "': use " + AggregateNames());
}

// The value type the close-data library stores an aggregate in.
VARTYPE AggregateType(DWORD id) {
  if (id == kQRKAggCount) return VT_I4;
  if (id == kQRKAggMinimumActualTime || id == kQRKAggMaximumActualTime) return VT_DATE;
  return VT_R8;
}

// The actual times of minimum and maximum are OLE dates; shown as times.
Cell AggregateCell(const VARIANT& v) {
  if (v.vt == VT_DATE) {
    // A double of days carries about a microsecond near today: milliseconds
    // are what it holds exactly enough.
    const long long ms = std::llround((v.date - kQRKCloseOleDateOf1970) * 86400.0 * 1e3);
    return FormatTime(TicksFromUnix(0) + static_cast<Ticks>(ms) * (kTicksPerSecond / 1000));
  }
  return ToCell(FromVariant(v));
}


// "no close data" for an item: the engine does not keep it.
HRESULT CheckClose(HRESULT hr, const std::string& what, const std::string& item) {
  if (hr == QRKHDA_S_NO_CLOSE_DATA) {
    throw Failure(hr, what + ": " + CodeName(hr) + ": " + item +
                          " has no close data of that kind (configure it in Close.conf of the store)");
  }
  return Check(hr, what);
}

void AddKindOption(CLI::App* cmd, std::string* kind) {
  cmd->add_option("-k,--kind", *kind, "Close kind: hour, day or month")->required();
}

struct CloseReadOptions {
  std::string item;
  DWORD period = 0;
  std::string kind;
  std::vector<std::string> aggregates;
  std::string start = "-1d";
  std::string end = "now";
  bool backward = false;
  bool modified = false;
};

void RunCloseRead(Context& ctx, const CloseReadOptions& o) {
  const DWORD kind = ParseKind(o.kind);
  std::vector<const Aggregate*> aggregates;
  for (const std::string& name : o.aggregates) aggregates.push_back(&ParseAggregate(name));
  Ticks start = ParseTime(o.start, "--start");
  Ticks end = ParseTime(o.end, "--end");
  if (start > end) {
    throw UsageError("--start " + o.start + " is later than --end " + o.end +
                     ": give the range in time order (--backward reads it from the end)");
  }
  if (o.backward) std::swap(start, end);
  if (o.modified && aggregates.size() != 1) {
    throw UsageError("--modified reads one aggregate: give --aggregate NAME once");
  }
  const CloseHistorian close(ctx);
  const WString id = Wide(o.item);
  const std::string what = "reading the close data of " + o.item;

  if (o.modified) {
    ModifiedValueList* raw = nullptr;
    const HRESULT hr = QRKHDAReadModifiedClose(ToFileTime(start), ToFileTime(end), id.c_str(), o.period, kind,
                                               aggregates[0]->id, &raw);
    const Owned<ModifiedValueList> list(raw);
    CheckClose(hr, what, o.item);
    Table table{{"time", "quality", aggregates[0]->name, "modified", "edit"}, {}};
    for (DWORD i = 0; list != nullptr && i < list->count; ++i) {
      const DWORD edit = list->editTypes[i];
      table.Add({FormatTime(ToTicks(list->timeStamps[i])), QualityName(list->qualities[i]),
                 AggregateCell(list->values[i]), FormatTime(ToTicks(list->modificationTimes[i])),
                 edit == QRKHDA_EDITTYPE_DELETE ? Cell{std::string("delete")} : Cell{int64_t{edit}}});
    }
    Print(ctx, table);
    Note(hr, what);
    return;
  }

  std::vector<DWORD> ids;
  for (const Aggregate* a : aggregates) ids.push_back(a->id);
  ValueList* results = nullptr;
  HRESULT* errors = nullptr;
  const HRESULT hr = QRKHDAReadProcessedClose2(ToFileTime(start), ToFileTime(end), id.c_str(), o.period, kind,
                                               static_cast<DWORD>(ids.size()), ids.data(), &results, &errors);
  // The array of records and the codes are blocks of the task allocator;
  // every record's arrays are freed as a single read's are.
  struct Release {
    ValueList* results;
    HRESULT* errors;
    size_t count;
    ~Release() {
      for (size_t i = 0; results != nullptr && i < count; ++i) {
        for (DWORD k = 0; results[i].values != nullptr && k < results[i].count; ++k) VariantClear(&results[i].values[k]);
        CoTaskMemFree(results[i].timeStamps);
        CoTaskMemFree(results[i].qualities);
        CoTaskMemFree(results[i].values);
      }
      CoTaskMemFree(results);
      CoTaskMemFree(errors);
    }
  } release{results, errors, ids.size()};
  CheckClose(hr, what, o.item);

  // One row per close time, in walk order; an aggregate that failed leaves
  // its column empty.
  Table table{{"time", "quality"}, {}};
  for (const Aggregate* a : aggregates) table.columns.push_back(a->name);
  std::map<Ticks, size_t> row_of;
  size_t failed = 0;
  for (size_t a = 0; results != nullptr && a < ids.size(); ++a) {
    if (errors != nullptr && errors[a] != 0) {
      ++failed;
      std::fprintf(stderr, "qhda: %s: %s: %s\n", what.c_str(), aggregates[a]->name, CodeName(errors[a]).c_str());
      continue;
    }
    const ValueList& list = results[a];
    for (DWORD i = 0; i < list.count; ++i) {
      const Ticks t = ToTicks(list.timeStamps[i]);
      auto [it, added] = row_of.emplace(t, table.rows.size());
      if (added) {
        std::vector<Cell> row(2 + ids.size());
        row[0] = FormatTime(t);
        row[1] = QualityName(list.qualities[i]);
        table.rows.push_back(std::move(row));
      }
      table.rows[it->second][2 + a] = AggregateCell(list.values[i]);
    }
  }
  Print(ctx, table);
  if (failed == ids.size() && errors != nullptr) {
    throw Failure(errors[0], what + ": no aggregate could be read (" + std::string(aggregates[0]->name) + ": " +
                                 CodeName(errors[0]) + ")");
  }
  Note(hr, what);
}

DWORD QualityOption(const std::string& text) {
  const std::optional<DWORD> q = ParseQuality(text);
  if (!q) {
    throw UsageError("--quality: unknown quality '" + text +
                     "': use good, uncertain, bad, a sub-status such as bad:comm-failure, or a number (0xC0)");
  }
  return *q;
}

// An aggregate value from its text: a number, or a time for the actual
// times of minimum and maximum.
void AggregateValue(const std::string& text, DWORD aggregate, VARIANT* out) {
  const VARTYPE type = AggregateType(aggregate);
  if (type == VT_DATE) {
    const Ticks t = ParseTime(text, "value");
    out->vt = VT_DATE;
    out->date = kQRKCloseOleDateOf1970 + (UnixSeconds(t)) / 86400.0;
    return;
  }
  ToVariant(text, type, out);
}

struct CloseWriteOptions {
  std::string item;
  DWORD period = 0;
  std::string kind;
  std::string aggregate;
  std::string time;
  std::string value;
  std::string quality = "good";
};

// One value as a list, owning its VARIANT.
struct OneValue {
  FILETIME time{0, 0};
  DWORD quality = 0xC0;
  VARIANT value;
  OneValue() { VariantInit(&value); }
  ~OneValue() { VariantClear(&value); }
  OneValue(const OneValue&) = delete;
  OneValue& operator=(const OneValue&) = delete;
  ValueList list() { return ValueList{1, &time, &quality, &value}; }
};

void RunCloseWrite(Context& ctx, const CloseWriteOptions& o, bool replace) {
  const DWORD kind = ParseKind(o.kind);
  const Aggregate& aggregate = ParseAggregate(o.aggregate);
  if (aggregate.id == kQRKAggRange) throw UsageError("--aggregate range is computed on read (maximum - minimum) and cannot be written");
  OneValue one;
  one.quality = QualityOption(o.quality);
  Ticks time = 0;
  if (replace) {
    time = ParseTime(o.time, "time");
    one.time = ToFileTime(time);
  }
  AggregateValue(o.value, aggregate.id, &one.value);
  const CloseHistorian close(ctx);
  const ValueList list = one.list();
  const WString id = Wide(o.item);
  if (!replace) {
    const std::string what = "appending close data to " + o.item;
    Note(CheckClose(QRKHDAAppendClose(id.c_str(), o.period, kind, aggregate.id, &list), what, o.item), what);
    return;
  }
  const std::string what = "replacing close data of " + o.item;
  const HRESULT hr = CheckClose(QRKHDAReplaceClose(id.c_str(), o.period, kind, aggregate.id, &list), what, o.item);
  Note(hr, what + ": no close record at exactly " + FormatTime(time) + " (qhda close shows the stored times)");
}

struct CloseDeleteOptions {
  std::string item;
  DWORD period = 0;
  std::string kind;
  std::string start;
  std::string end;
  std::string at;
};

void RunCloseDelete(Context& ctx, const CloseDeleteOptions& o) {
  const DWORD kind = ParseKind(o.kind);
  const WString id = Wide(o.item);
  const std::string what = "deleting close data of " + o.item;
  if (!o.at.empty()) {
    if (!o.start.empty() || !o.end.empty()) throw UsageError("give either --at TIME or --start/--end, not both");
    const Ticks at = ParseTime(o.at, "--at");
    const CloseHistorian close(ctx);
    const HRESULT hr = CheckClose(QRKHDADeleteCloseAtTime(ToFileTime(at), id.c_str(), o.period, kind), what, o.item);
    Note(hr, what + ": no close record at exactly " + FormatTime(at));
    return;
  }
  if (o.start.empty() || o.end.empty()) {
    throw UsageError("name what to delete: --start TIME --end TIME (a range), or --at TIME (one close record)");
  }
  const Ticks start = ParseTime(o.start, "--start");
  const Ticks end = ParseTime(o.end, "--end");
  const CloseHistorian close(ctx);
  const HRESULT hr = CheckClose(QRKHDADeleteClose(ToFileTime(start), ToFileTime(end), id.c_str(), o.period, kind),
                                what, o.item);
  Note(hr, what + ": no close record from " + FormatTime(start) + " to " + FormatTime(end));
}

void RunClosePass(Context& ctx) {
  DWORD closed = 0;
  const HRESULT hr = ClosePeriodsNow(ctx, &closed);
  // The periods closed before a failed item count all the same.
  if (ctx.format == Format::kTable) {
    std::printf("closed %u period%s\n", static_cast<unsigned>(closed), closed == 1 ? "" : "s");
  } else {
    Print(ctx, Table{{"closed"}, {{int64_t{closed}}}});
  }
  Note(Check(hr, "closing periods"), "closing periods");
}

}  // namespace

void AddCloseCommands(CLI::App& app, Context& ctx) {
  const std::string aggregates = "Aggregates by name, comma-separated: " + AggregateNames();

  auto read = std::make_shared<CloseReadOptions>();
  CLI::App* close = app.add_subcommand(
      "close", "Read an item's close data (hour, day or month aggregates) in a time range (default: the last day)");
  AddItemOption(close, &read->item);
  AddKindOption(close, &read->kind);
  close->add_option("-a,--aggregate", read->aggregates, aggregates)->required()->delimiter(',');
  close->add_option("-s,--start", read->start, "Start of the range, ISO 8601 UTC or relative (default -1d)");
  close->add_option("-e,--end", read->end, "End of the range (default now)");
  close->add_flag("--backward", read->backward, "From the end towards the start");
  close->add_flag("--modified", read->modified, "The deleted close records instead (one aggregate)");
  AddPeriodOption(close, &read->period);
  close->footer("A close record has the time of its period's start (UTC). Reads at most the store's close value\n"
                "limit of records (NumRec/Trend of Historian.conf, default 2880).");
  close->callback([&ctx, read] { RunCloseRead(ctx, *read); });

  auto append = std::make_shared<CloseWriteOptions>();
  CLI::App* close_append =
      app.add_subcommand("close-append", "Store one aggregate value as close data, stamped with the current time");
  AddItemOption(close_append, &append->item);
  AddKindOption(close_append, &append->kind);
  close_append->add_option("-a,--aggregate", append->aggregate, aggregates)->required();
  close_append->add_option("value", append->value, "The value (a number; a time for minimumtime, maximumtime)")
      ->required();
  close_append->add_option("-q,--quality", append->quality, "OPC quality: good (default), uncertain, bad, 0xC0...");
  AddPeriodOption(close_append, &append->period);
  close_append->callback([&ctx, append] { RunCloseWrite(ctx, *append, false); });

  auto replace = std::make_shared<CloseWriteOptions>();
  CLI::App* close_replace =
      app.add_subcommand("close-replace", "Replace one aggregate of the close record at exactly the given time");
  AddItemOption(close_replace, &replace->item);
  AddKindOption(close_replace, &replace->kind);
  close_replace->add_option("-a,--aggregate", replace->aggregate, aggregates)->required();
  close_replace->add_option("time", replace->time, "Time of the close record, ISO 8601 UTC")->required();
  close_replace->add_option("value", replace->value, "The new value")->required();
  close_replace->add_option("-q,--quality", replace->quality, "OPC quality of the record (default good)");
  AddPeriodOption(close_replace, &replace->period);
  close_replace->callback([&ctx, replace] { RunCloseWrite(ctx, *replace, true); });

  auto del = std::make_shared<CloseDeleteOptions>();
  CLI::App* close_delete =
      app.add_subcommand("close-delete", "Delete an item's close records in a range, or the one at a time");
  AddItemOption(close_delete, &del->item);
  AddKindOption(close_delete, &del->kind);
  close_delete->add_option("-s,--start", del->start, "Start of the range, ISO 8601 UTC or relative");
  close_delete->add_option("-e,--end", del->end, "End of the range");
  close_delete->add_option("--at", del->at, "Delete the close record at exactly this time");
  AddPeriodOption(close_delete, &del->period);
  close_delete->callback([&ctx, del] { RunCloseDelete(ctx, *del); });

  CLI::App* close_run = app.add_subcommand(
      "close-run", "Close every completed hour, day and month of the items in Close.conf now (one engine pass)");
  close_run->callback([&ctx] { RunClosePass(ctx); });
}

}  // namespace qhda
