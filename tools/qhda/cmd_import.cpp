// import: values with their own times from a CSV file into one item or
// several, through the engine's intake (QRKHDAPutValue takes a time; the
// library's append stamps every value with the current time, so it cannot
// load history).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QRKHDAHistorian.h"
#include "csv_import.h"
#include "qhda.h"

namespace qhda {

namespace {

// The periods the engine records the item in (Historian.conf).
std::vector<DWORD> ConfiguredPeriods(const std::string& item) {
  std::vector<DWORD> periods;
  DWORD rate_count = 0;
  DWORD* rates = nullptr;
  // The library allocates the rates, each ID and each array of IDs; this function frees them with
  // CoTaskMemFree.
  Check(QRKOQueryTrendUpdateRates(&rate_count, &rates), "listing the configured periods");
  const WString id = Wide(item);
  for (DWORD r = 0; r < rate_count; ++r) {
    DWORD count = 0;
    WCHAR** ids = nullptr;
    if (SUCCEEDED(QRKOQueryTrendItems(rates[r], &count, &ids))) {
      for (DWORD i = 0; i < count; ++i) {
        if (ids[i] != nullptr && WString(ids[i]) == id) periods.push_back(rates[r]);
        CoTaskMemFree(ids[i]);
      }
      CoTaskMemFree(ids);
    }
  }
  CoTaskMemFree(rates);
  return periods;
}

// Picks the period to import into; asked == 0 means none was given. For an item configured for 10
// and 60, asked 60 gives 60, asked 30 is a Failure and 0 is a UsageError that lists "10, 60"; for
// one configured for 60 alone, 0 gives 60.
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
  return periods.front();
}

// A bar on stderr when it is a terminal; nothing when piped or redirected.
class Progress {
 public:
  // The bound of 100 spares small imports the bar and also keeps total_ from being 0 in Update's
  // division.
  explicit Progress(size_t total) : total_(total), shown_(isatty(fileno(stderr)) != 0 && total >= 100) {}
  // Takes the bar off the terminal when an exception leaves the import early; after an explicit
  // Done() it does nothing.
  ~Progress() { Done(); }
  void Update(size_t done) {
    if (!shown_) return;
    const int percent = static_cast<int>(done * 100 / total_);
    // Redraws when the whole percent changes, so a million values cost about a hundred writes.
    // last_ starts at -1 so that 0% is drawn too.
    if (percent == last_) return;
    last_ = percent;
    const int filled = percent * 30 / 100;
    // At 50% filled is 15: the precision cuts the row of # to 15 characters and the width pads an
    // empty string to 15 blanks. The carriage return goes back to the start of the line, so each
    // bar overwrites the last.
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %zu/%zu", filled, "##############################", 30 - filled, "",
                 percent, done, total_);
    std::fflush(stderr);
  }
  void Done() {
    if (shown_ && last_ >= 0) std::fprintf(stderr, "\r%60s\r", "");
    shown_ = false;
  }

 private:
  size_t total_;
  bool shown_;
  int last_ = -1;
};

// Integer division drops the part below a second, so a value at 10:00:00.750 goes in at 10:00:00.
// The engine's intake is given 32-bit seconds since 1970.
int32_t UnixOf(Ticks t) {
  return static_cast<int32_t>(t / kTicksPerSecond - kUnixEpochSeconds);
}

// The file's bytes, read where they lie. A pipe (standard input, mostly) is
// copied into an unnamed temporary file first, as the import reads its
// input twice.
class FileSource : public CsvSource {
 public:
  explicit FileSource(const std::string& file) : name_(file == "-" ? "(stdin)" : file) {
    // Standard input is duplicated because this class closes fd_ itself, and must not close the
    // process's own descriptor.
    fd_ = file == "-" ? dup(STDIN_FILENO) : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw UsageError("cannot read " + file + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd_, &st) != 0) throw UsageError("cannot read " + name_ + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw UsageError("cannot read " + name_ + ": it is a directory");
    // pread and st_size, on which the methods below rely, need a regular file; Spool swaps fd_ for
    // one.
    if (!S_ISREG(st.st_mode)) Spool();
  }
  ~FileSource() override {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  const std::string& name() const { return name_; }

  // All of the bytes, as they are now.
  std::string ReadAll() {
    struct stat st;
    if (fstat(fd_, &st) != 0) throw Failure(E_FAIL, "reading " + name_ + ": " + std::strerror(errno));
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    bytes.resize(ReadAt(0, bytes.data(), bytes.size()));
    return bytes;
  }
  uint64_t size() const {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // Reads on until size bytes are there, because pread may return fewer; a result below size thus
  // means the end of the file. The offset is explicit, so calls may come in any order.
  size_t ReadAt(uint64_t offset, char* out, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(E_FAIL, "reading " + name_ + ": " + std::strerror(errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  void Spool() {
    std::string path = (std::filesystem::temp_directory_path() / "qhda-import-XXXXXX").string();
    const int copy = mkstemp(path.data());
    if (copy < 0) throw Failure(E_FAIL, "making a temporary copy of " + name_ + ": " + std::strerror(errno));
    // The name is removed at once: the data live as long as the descriptor, and no file stays
    // behind even if the process is killed later.
    unlink(path.c_str());
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close() may change errno, so it is saved for the message.
        const int error = errno;
        close(copy);
        throw Failure(E_FAIL, "reading " + name_ + ": " + std::strerror(error));
      }
      if (n == 0) break;
      // write may take part of a block: of 65536 bytes it could take 40000, and the next round
      // starts at that offset.
      for (ssize_t written = 0; written < n;) {
        const ssize_t w = write(copy, buffer.data() + written, static_cast<size_t>(n - written));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          const int error = errno;
          close(copy);
          throw Failure(E_FAIL, "making a temporary copy of " + name_ + ": " + std::strerror(error));
        }
        written += w;
      }
    }
    close(fd_);
    fd_ = copy;
  }

  std::string name_;
  int fd_ = -1;
};

// One item the file's values go into.
struct Target {
  std::string item;
  WString id;
  DWORD period = 0;
  size_t imported = 0;
};

// --map COLUMN=ITEM,...: each list a CSV record of pairs (a pair that holds
// a comma goes in quotes).
std::vector<std::pair<std::string, std::string>> MapPairs(const std::vector<std::string>& lists) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& list : lists) {
    std::string why;
    const auto fields = SplitCsvRecord(list, &why);
    if (!fields) throw UsageError("--map '" + list + "': " + why);
    for (const std::string& pair : *fields) {
      const size_t equals = pair.find('=');
      // The first = divides the pair, so a=b=c means column a and item b=c; an empty side is
      // refused.
      if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
        throw UsageError("--map: '" + pair + "' is not COLUMN=ITEM (e.g. --map temperature=Site.Temperature)");
      }
      pairs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    }
  }
  // Items must differ but columns need not: a=X,a=Y puts one column into two items.
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (pairs[k].second == pairs[i].second) {
        throw UsageError("--map names item " + pairs[i].second + " twice (for columns " + pairs[k].first + " and " +
                         pairs[i].first + "): one column goes into an item");
      }
    }
  }
  return pairs;
}

// item and file are the command's two arguments in order, so with --map the file name arrives in
// item.
struct ImportOptions {
  std::string item;
  std::string file;
  std::string time_column;
  std::string value_column;
  std::string quality_column;
  std::vector<std::string> maps;
  bool skip_empty = false;
  DWORD period = 0;
  bool force = false;
};

// The work runs in a fixed order: settle the options, open the input, start the engine, scan the
// whole file, look for stored values that would be superseded, write, flush, report. The checks of
// the file as a whole come before the first QRKHDAPutValue and must stay there. The options come
// by value because the --map case rearranges them.
void RunImport(Context& ctx, ImportOptions o) {
  // With --map the items are in the map and the one argument is the file.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!o.maps.empty()) {
    if (!o.value_column.empty()) throw UsageError("give either --value COLUMN with an item, or --map, not both");
    if (!o.file.empty()) {
      throw UsageError("with --map the items are named in the map: give the file alone (qhda import FILE --map ...)");
    }
    o.file = o.item;
    o.item.clear();
    pairs = MapPairs(o.maps);
  } else {
    if (o.file.empty()) {
      throw UsageError("name the item and the file (qhda import ITEM FILE), or map columns to items with --map");
    }
    pairs.emplace_back(o.value_column, o.item);
  }
  CsvLayout layout;
  layout.by_name = !o.maps.empty() || !o.value_column.empty() || !o.time_column.empty() || !o.quality_column.empty();
  // With --time date alone the one pair has an empty column name, which becomes value; pairs from
  // --map have no empty names.
  if (layout.by_name && pairs.front().first.empty()) pairs.front().first = "value";
  layout.time_column = o.time_column;
  layout.quality_column = o.quality_column;
  layout.skip_empty = o.skip_empty;

  // Opened before the engine starts, so an unreadable file is refused without it.
  FileSource source(o.file);
  ctx.Start();
  std::vector<Target> targets;
  for (const auto& [column, item] : pairs) {
    // --period applies to each item of a map; without it each item must have a single configured
    // period, which may differ between items.
    Target target{item, Wide(item), ImportPeriod(item, o.period), 0};
    const VARTYPE type = ItemType(item, target.period);
    if (type == VT_EMPTY) throw Failure(E_FAIL, "importing into " + item + ": its data type cannot be read");
    // One entry goes into layout.values and one into targets per pair, so index i means the same
    // column in both, in scan.summaries and in row.values. Keep them in step. The size is asked
    // for texts alone.
    layout.values.push_back(ValueColumn{column, type, type == VT_BSTR ? ItemValueSize(item, target.period) : 0});
    targets.push_back(std::move(target));
  }

  // The whole file is checked before the first value goes in: a malformed
  // line imports nothing.
  const CsvScan scan = ScanCsv(source, layout);
  if (scan.error) throw UsageError(FormatCsvError(source.name(), *scan.error) + "; nothing was imported");
  // Counts values, not lines: 100 lines that fill two columns give 200.
  size_t total = 0;
  for (const CsvScan::ColumnSummary& s : scan.summaries) total += s.count;
  if (total == 0) {
    std::fprintf(stderr, "qhda: %s holds no values: nothing was imported\n", source.name().c_str());
    return;
  }

  // Values written at a time the item already has values at or after
  // supersede those: a read returns, from that time on, only what was
  // written later. Say so before anything is hidden.
  for (size_t i = 0; i < targets.size() && !o.force; ++i) {
    if (scan.summaries[i].count == 0) continue;
    const Ticks first = scan.summaries[i].first;
    ValueList* raw = nullptr;
    const HRESULT hr =
        QRKHDAReadRaw(ToFileTime(first), FILETIME{0, 0}, 1, FALSE, targets[i].id.c_str(), targets[i].period, &raw);
    const Owned<ValueList> later(raw);
    // One value at or after first is enough to refuse, hence the read's limit of 1. The check
    // covers each target before any is written, so a conflict in the last one leaves the others
    // untouched.
    if (hr == S_OK && later != nullptr && later->count > 0) {
      throw UsageError(targets[i].item + " already holds values from " + FormatTime(ToTicks(later->timeStamps[0])) +
                       " on, at or after the file's first time " + FormatTime(first) +
                       ": imported values would supersede every stored value from " + FormatTime(first) +
                       " on (reads return only what was written later). Import into an empty item, or "
                       "give --force to do it anyway; nothing was imported");
    }
  }

  // What was taken goes to the files; nothing after a refusal does.
  const auto flush_all = [&]() {
    // Goes on after a failed flush so that the other items still get theirs; an empty result means
    // that none failed.
    std::string failures;
    for (const Target& t : targets) {
      const HRESULT flushed = QRKHDACacheFlush(t.period, t.id.c_str());
      if (FAILED(flushed)) failures += (failures.empty() ? "" : "; ") + t.item + ": " + CodeName(flushed);
    }
    return failures;
  };
  // For 3 values into A and 2 into B the text is "5 values before it were imported (3 into A, 2
  // into B)". With one target the part in brackets is left out.
  const auto imported_so_far = [&]() {
    std::string text;
    size_t count = 0;
    for (const Target& t : targets) count += t.imported;
    text = std::to_string(count) + " values before it were imported";
    if (targets.size() > 1) {
      std::string each;
      for (const Target& t : targets) {
        each += (each.empty() ? "" : ", ") + std::to_string(t.imported) + " into " + t.item;
      }
      text += " (" + each + ")";
    }
    return text;
  };

  Progress progress(total);
  size_t done = 0;
  // Set by the row callback in place of throwing, so that the values already taken are flushed
  // before the Failure goes out.
  std::optional<Failure> refused;
  // Lines out of time order are fetched one by one where they lie. A file of
  // moderate size is held in memory for that instead: it costs about what
  // the order kept for its lines does, and spares a read a line.
  constexpr uint64_t kHeldInMemory = 256 << 20;
  std::string held;
  if (!scan.in_time_order && source.size() <= kHeldInMemory) held = source.ReadAll();
  TextSource held_source(held);
  // An empty held means the input is read from its own place: either the lines are in time order
  // or the file is too big to hold.
  CsvSource& second_pass = held.empty() ? static_cast<CsvSource&>(source) : held_source;
  const std::optional<CsvError> changed = ReadCsvRows(second_pass, layout, scan, [&](CsvRow& row) {
    for (size_t i = 0; i < targets.size(); ++i) {
      Target& t = targets[i];
      // The line has no value for this column; its other columns still go in.
      if (row.values[i].v.vt == VT_EMPTY) continue;
      const HRESULT hr = QRKHDAPutValue(t.period, t.id.c_str(), UnixOf(row.time), row.quality, &row.values[i].v);
      // S_FALSE: taken, but the full cache could not be written; the flush
      // at the end retries and reports.
      if (IsFailure(hr)) {
        // imported_so_far() runs before this value is counted, so the number leaves it out but
        // includes earlier columns of the same line.
        refused.emplace(hr, "importing into " + t.item + ": the engine refused the value of line " +
                                std::to_string(row.line) + " (" + FormatTime(row.time) + "): " + CodeName(hr) + "; " +
                                imported_so_far());
        return false;
      }
      ++t.imported;
      progress.Update(++done);
    }
    return true;
  });
  progress.Done();
  // refused comes from the engine, changed from the second reading of the input. In both cases the
  // values taken before stay imported, so they are flushed and counted in the message.
  if (refused || changed) {
    const std::string failures = flush_all();
    std::string message = refused ? refused->what()
                                  : FormatCsvError(source.name(), *changed) + "; the import stopped there, " +
                                        imported_so_far();
    if (!failures.empty()) message += ", but writing them out failed: " + failures;
    throw Failure(refused ? refused->code() : E_FAIL, message);
  }
  const std::string failures = flush_all();
  if (!failures.empty()) {
    throw Failure(E_FAIL, "importing: the values were taken, but writing them to the trend files failed: " + failures);
  }

  Table table{{"item", "period", "imported", "first", "last"}, {}};
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    const CsvScan::ColumnSummary& s = scan.summaries[i];
    if (ctx.format == Format::kTable) {
      std::fprintf(stderr, "qhda: imported %zu value%s into %s (period %u s)", t.imported, t.imported == 1 ? "" : "s",
                   t.item.c_str(), static_cast<unsigned>(t.period));
      // A column without values has no first and last time: the range is left out here, and its
      // cells in the table stay empty.
      if (s.count > 0) std::fprintf(stderr, " from %s to %s", FormatTime(s.first).c_str(), FormatTime(s.last).c_str());
      std::fprintf(stderr, "\n");
    }
    table.Add({t.item, int64_t{t.period}, static_cast<int64_t>(t.imported),
               s.count > 0 ? Cell{FormatTime(s.first)} : Cell{}, s.count > 0 ? Cell{FormatTime(s.last)} : Cell{}});
  }
  if (ctx.format != Format::kTable) Print(ctx, table);
}

}  // namespace

void AddImportCommand(CLI::App& app, Context& ctx) {
  // Shared with the callback, because the parser fills the options after this function has
  // returned.
  auto o = std::make_shared<ImportOptions>();
  CLI::App* cmd = app.add_subcommand(
      "import", "Load values with their own times from a CSV file into an item, or several items");
  cmd->footer(
      "Values go through the engine's intake; the items must be configured in Historian.conf.\n"
      "Lines are time,value[,quality]: time ISO 8601 (2026-12-22T10:00:00Z; without a zone UTC) or seconds\n"
      "since 1970, the value in the item's type (texts with commas in double quotes; a VT_DATE item also\n"
      "takes ISO 8601 times), the quality by name (good, bad:comm-failure, uncertain) or in hex (0xC0;\n"
      "default good). A header line time,value,quality may name the columns in any order, so a file of\n"
      "`qhda export --format csv` loads as it is. Other files are read by their header's names:\n"
      "  qhda import Seattle.Temperature weather.csv --time date --value temperature\n"
      "  qhda import weather.csv --time date --map temperature=Seattle.Temperature,humidity=Seattle.Humidity\n"
      "(the columns not named are left alone). Values go in time order. The file is checked first: a\n"
      "malformed line is reported with its line and column and nothing is imported.");
  // Not marked as required to the parser: the callback tests for an empty item and RunImport for a
  // missing file, whose meaning depends on --map.
  cmd->add_option("item", o->item, "Item ID (configured in Historian.conf); with --map the file");
  cmd->add_option("file", o->file, "CSV file (- for standard input)");
  cmd->add_option("--time", o->time_column, "Header name of the time column (default: time or timestamp)");
  cmd->add_option("--value", o->value_column, "Header name of the value column (default: value)");
  cmd->add_option("--map", o->maps,
                  "Columns into items by header name: COLUMN=ITEM,... (repeatable; a pair holding a comma in "
                  "double quotes)");
  cmd->add_option("--quality-column", o->quality_column,
                  "Header name of the quality column, for every value of the line (default: quality, if the "
                  "header has one; else all good)");
  cmd->add_flag("--skip-empty", o->skip_empty, "Leave empty value fields out instead of refusing the file");
  // The allowed 0 is the same as leaving the option out.
  cmd->add_option("-p,--period", o->period,
                  "Update period in seconds (default: the one the item is configured for)")
      ->check(CLI::Range(0u, 3600u));
  cmd->add_flag("--force", o->force,
                "Import even where the item already holds values at or after the file's first time (the "
                "imported values then supersede the stored ones from that time on)");
  cmd->callback([&ctx, o] {
    if (o->item.empty()) throw UsageError("name the item and the file (qhda import ITEM FILE), or the file and --map");
    RunImport(ctx, *o);
  });
}

}  // namespace qhda
