// import: values with their own times from a CSV file into an item, through
// the engine's intake (QRKHDAPutValue takes a time; the library's append
// stamps every value with the current time, so it cannot load history).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "QRKHDAHistorian.h"
#include "csv_import.h"
#include "qhda.h"

namespace qhda {

namespace {

// Loads a CSV file of past values into one configured item. RunImport works in a fixed order: it
// reads the text, starts the engine, settles the period through ImportPeriod, asks for the item's
// type in that period, and parses the text by that type. Then it looks for stored values the
// import would supersede, puts the values in one by one and flushes the cache. Everything up to
// the first put can refuse the import with the item unchanged; from then on a failure leaves the
// values already taken. Progress draws on stderr, apart from the result on standard output.
struct ImportOptions {
  std::string item;
  std::string file;
  DWORD period = 0;
  bool force = false;
};

// The periods the engine records the item in (Historian.conf).
std::vector<DWORD> ConfiguredPeriods(const std::string& item) {
  std::vector<DWORD> periods;
  DWORD rate_count = 0;
  DWORD* rates = nullptr;
  Check(QRKOQueryTrendUpdateRates(&rate_count, &rates), "listing the configured periods");
  const WString id = Wide(item);
  for (DWORD r = 0; r < rate_count; ++r) {
    DWORD count = 0;
    WCHAR** ids = nullptr;
    // A rate whose items cannot be listed adds nothing to the result, and the loop goes on with
    // the next.
    if (SUCCEEDED(QRKOQueryTrendItems(rates[r], &count, &ids))) {
      for (DWORD i = 0; i < count; ++i) {
        // The item ID has to match exactly, including case. Each string is freed on its own, and
        // then the array that held them.
        if (ids[i] != nullptr && WString(ids[i]) == id) periods.push_back(rates[r]);
        CoTaskMemFree(ids[i]);
      }
      CoTaskMemFree(ids);
    }
  }
  CoTaskMemFree(rates);
  return periods;
}

// Settles which period to import into; asked is 0 when the user gave none. For an item configured
// for 1 and 60, asking for 60 returns 60, asking for 5 fails, and asking for none is a usage error
// that lists "1, 60". An item with a single period needs no option.
DWORD ImportPeriod(const std::string& item, DWORD asked) {
  const std::vector<DWORD> periods = ConfiguredPeriods(item);
  std::string list;
  for (DWORD p : periods) list += (list.empty() ? "" : ", ") + std::to_string(p);
  if (periods.empty()) {
    throw Failure(QRKHDA_S_ITEM_NOT_FOUND,
                  "importing into " + item + ": the engine takes values only for items configured in Historian.conf, "
                  "and " + item + " is not: add an `item <period> " + item + " <type> <records>` line: " +
                  CodeName(QRKHDA_S_ITEM_NOT_FOUND));
  }
  if (asked != 0) {
    for (DWORD p : periods) {
      if (p == asked) return asked;
    }
    throw Failure(QRKHDA_S_ITEM_NOT_FOUND, "importing into " + item + ": not configured for period " +
                                               std::to_string(asked) + " (configured: " + list + "): " +
                                               CodeName(QRKHDA_S_ITEM_NOT_FOUND));
  }
  if (periods.size() > 1) {
    throw UsageError(item + " is configured for the periods " + list + ": choose one with --period");
  }
  // Just one period is left at this point: none and several were refused above.
  return periods.front();
}

// Returns the text whole, since the item's type, needed for parsing, is known only after the
// engine has started. An empty file gives an empty string.
std::string ReadWholeFile(const std::string& file) {
  std::ostringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("cannot read " + file + ": " + std::strerror(errno));
  text << in.rdbuf();
  return text.str();
}

// A bar on stderr when it is a terminal; nothing when piped or redirected.
class Progress {
 public:
  // Shown only for 100 values or more, which also means Update does not divide by a total of zero.
  explicit Progress(size_t total) : total_(total), shown_(isatty(fileno(stderr)) != 0 && total >= 100) {}
  // Wipes the bar when an exception leaves the import loop, so that the error text starts on an
  // empty line.
  ~Progress() { Done(); }
  void Update(size_t done) {
    if (!shown_) return;
    // Redraws only when the whole percentage changes, so a long import prints about a hundred
    // times. 50000 of 200000 is 25%, and 25 * 30 / 100 fills 7 of the 30 places.
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == last_) return;
    last_ = percent;
    const int filled = percent * 30 / 100;
    // The precision cuts the 30 marks down to filled, and the empty string padded to 30 - filled
    // makes up the rest, so the bar keeps its width. The carriage return draws over the previous
    // one.
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %zu/%zu", filled, "##############################", 30 - filled, "",
                 percent, done, total_);
    std::fflush(stderr);
  }
  void Done() {
    // last_ is still -1 if nothing was drawn, and then there is nothing to wipe. Clearing shown_
    // makes further calls do nothing, as when the destructor follows an explicit Done.
    if (shown_ && last_ >= 0) std::fprintf(stderr, "\r%60s\r", "");
    shown_ = false;
  }

 private:
  size_t total_;
  bool shown_;
  int last_ = -1;
};

// Cuts to whole seconds and moves the origin to 1970, the form QRKHDAPutValue takes. A value at
// 10:00:00.750 goes in at 10:00:00.
int32_t UnixOf(Ticks t) {
  return static_cast<int32_t>(t / kTicksPerSecond - kUnixEpochSeconds);
}

void RunImport(Context& ctx, const ImportOptions& o) {
  const std::string text = ReadWholeFile(o.file);
  ctx.Start();
  const DWORD period = ImportPeriod(o.item, o.period);
  const VARTYPE type = ItemType(o.item, period);
  if (type == VT_EMPTY) throw Failure(E_FAIL, "importing into " + o.item + ": its data type cannot be read");

  // The whole file is read before the first value goes in: a malformed line
  // imports nothing.
  const CsvParseResult parsed = ParseValueCsv(text, type);
  if (parsed.error) {
    throw UsageError(FormatCsvError(o.file == "-" ? "(stdin)" : o.file, *parsed.error) +
                     "; nothing was imported");
  }
  const std::vector<CsvValue>& values = parsed.values;
  // A file without values is no error: the command says so and returns normally.
  if (values.empty()) {
    std::fprintf(stderr, "qhda: %s holds no values: nothing was imported\n", o.file.c_str());
    return;
  }
  const WString id = Wide(o.item);
  // first and last stand for the file's range, which relies on the parsed values being in time
  // order.
  const Ticks first = values.front().entry.time;
  const Ticks last = values.back().entry.time;

  // Values written at a time the file already has values at or after
  // supersede those: a read returns, from that time on, only what was
  // written later. Say so before anything is hidden.
  if (!o.force) {
    ValueList* raw = nullptr;
    // One value from the file's first time on is enough to show that the import would hide
    // something, so the read asks for no more.
    const HRESULT hr = QRKHDAReadRaw(ToFileTime(first), FILETIME{0, 0}, 1, FALSE, id.c_str(), period, &raw);
    const Owned<ValueList> later(raw);
    if (hr == S_OK && later != nullptr && later->count > 0) {
      throw UsageError(o.item + " already holds values from " + FormatTime(ToTicks(later->timeStamps[0])) +
                       " on, at or after the file's first time " + FormatTime(first) +
                       ": imported values would supersede every stored value from " + FormatTime(first) +
                       " on (reads return only what was written later). Import into an empty item, or "
                       "give --force to do it anyway");
    }
  }

  size_t long_texts = 0;
  size_t imported = 0;
  Progress progress(values.size());
  for (const CsvValue& v : values) {
    VARIANT variant;
    ValueToVariant(v.entry.value, &variant);
    // Counted here and reported once after the loop, instead of a warning per value. The size is
    // in bytes of the text, not in characters.
    if (type == VT_BSTR && std::get<std::string>(v.entry.value.data).size() > 16) ++long_texts;
    const HRESULT hr = QRKHDAPutValue(period, id.c_str(), UnixOf(v.entry.time), v.entry.quality, &variant);
    // Cleared before hr is examined, so the refusing path below has nothing left to free.
    VariantClear(&variant);
    if (IsFailure(hr)) {
      progress.Done();
      // What was taken goes to the file; the refused value and the rest do not.
      const HRESULT flushed = QRKHDACacheFlush(period, id.c_str());
      std::string message = "importing into " + o.item + ": the engine refused the value of line " +
                            std::to_string(v.line) + " (" + FormatTime(v.entry.time) + "): " + CodeName(hr) + "; " +
                            std::to_string(imported) + " values before it were imported";
      if (FAILED(flushed)) message += ", but writing them out failed: " + CodeName(flushed);
      // Carries the code of the refused value even if the flush failed too; the flush failure is
      // added to the text.
      throw Failure(hr, message);
    }
    // S_FALSE: taken, but the full cache could not be written; the flush
    // at the end retries and reports.
    ++imported;
    // Counted only after the engine took the value, so in the message above imported is the number
    // of values before the refused one.
    progress.Update(imported);
  }
  progress.Done();
  // Success is reported only after this flush, because until then values may be in the engine's
  // cache and not yet in the trend file.
  const HRESULT flushed = QRKHDACacheFlush(period, id.c_str());
  if (FAILED(flushed)) {
    throw Failure(flushed, "importing into " + o.item + ": " + std::to_string(imported) +
                               " values were taken, but writing them to the trend file failed: " + CodeName(flushed));
  }

  if (long_texts > 0) {
    std::fprintf(stderr, "qhda: %zu texts are longer than 16 bytes: the store keeps at most the item's value size, "
                 "and reads return at most 16 bytes\n", long_texts);
  }
  // A sentence for people in table format; for the other formats the same facts go out as a table
  // of one row.
  if (ctx.format == Format::kTable) {
    std::printf("imported %zu values into %s (period %u s) from %s to %s\n", imported, o.item.c_str(),
                static_cast<unsigned>(period), FormatTime(first).c_str(), FormatTime(last).c_str());
  } else {
    Table table{{"item", "period", "imported", "first", "last"}, {}};
    table.Add({o.item, int64_t{period}, static_cast<int64_t>(imported), FormatTime(first), FormatTime(last)});
    Print(ctx, table);
  }
}

}  // namespace

void AddImportCommand(CLI::App& app, Context& ctx) {
  auto o = std::make_shared<ImportOptions>();
  CLI::App* cmd = app.add_subcommand(
      "import", "Load values with their own times from a CSV file into an item");
  cmd->footer(
      "Values go through the engine's intake. "
      "Lines are time,value[,quality]: time ISO 8601 UTC (2026-12-22T10:00:00Z) or seconds since 1970,\n"
      "the value in the item's type (texts with commas in double quotes), the quality by name (good,\n"
      "bad:comm-failure, uncertain) or number (0xC0; default good). A header line time,value,quality may\n"
      "name the columns in any order, so a file of `qhda export --format csv` loads as it is. Values go\n"
      "in time order; a malformed line is reported with its line and column and nothing is imported.\n"
      "The item must be configured in Historian.conf.");
  cmd->add_option("item", o->item, "Item ID (configured in Historian.conf)")->required();
  cmd->add_option("file", o->file, "CSV file (- for standard input)")->required();
  // The check accepts 0, which is also the initial value, so --period 0 acts as if the option were
  // left out.
  cmd->add_option("-p,--period", o->period,
                  "Update period in seconds (default: the one the item is configured for)")
      ->check(CLI::Range(0u, 3600u));
  cmd->add_flag("--force", o->force,
                "Import even where the item already holds values at or after the file's first time (the "
                "imported values then supersede the stored ones from that time on)");
  cmd->callback([&ctx, o] { RunImport(ctx, *o); });
}

}  // namespace qhda
