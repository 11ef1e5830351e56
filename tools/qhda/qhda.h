// qhda: the command-line tool for a historian store. What every command file
// needs: the context, the output layer, the names, the times, the exit-code
// rules and the shared read.
//
// Commands and the files that define them (each file defines
// `void AddXxxCommand(CLI::App& app, Context& ctx)`, main.cpp calls it):
//
//   init                    cmd_init.cpp         AddInitCommand
//   items, attributes,      cmd_items.cpp        AddItemsCommands
//   validate
//   read, read-at,          cmd_read.cpp         AddReadCommands
//   modified
//   append, replace,        cmd_write.cpp        AddWriteCommands
//   delete
//   annotations             cmd_annotations.cpp  AddAnnotationsCommand
//     (read, add, delete)
//   import                  cmd_import.cpp       AddImportCommand
//   export                  cmd_export.cpp       AddExportCommand
//   plot                    cmd_plot.cpp         AddPlotCommand
//   inspect                 cmd_inspect.cpp      AddInspectCommand
//   close, close-append,    cmd_close.cpp        AddCloseCommands
//   close-replace,
//   close-delete, close-run
//   resample                cmd_resample.cpp     AddResampleCommand
//   messages (read, search, cmd_messages.cpp     AddMessagesCommands
//     append, replace,
//     delete), categories
//
// Registration: CMakeLists.txt compiles every cmd_*.cpp of this folder (a
// CONFIGURE_DEPENDS glob, so a new file is picked up by the next build
// without editing CMake). Every Add function is declared weak below: while
// a command's file does not exist the symbol is null and main skips that
// command, so the tool builds whichever command files are present. Once the
// file is there its definition is linked and main calls it. A new command
// needs its file, its declaration here and one call in main.cpp; the tests
// run `--help` of every command, so a command that is not linked is noticed.
//
// Writing a command:
//   - Options and arguments with CLI11; the command's callback does the work.
//   - `ctx.Start()` before the first library call: it starts the historian on
//     the store (once), and main stops it before the process exits.
//   - Refused input: throw UsageError("what to fix")       -> exit 2.
//     A failed result code: Check(hr, "reading X") throws Failure -> exit 1;
//     the message names the code ("item not found (0x27216001)").
//     Success codes that are not S_OK ("no data", "more data") are not
//     failures: Note(hr, ...) says so on stderr and the command exits 0.
//   - Output: fill a Table and Print(ctx, table); the global --csv / --json
//     flags choose the form.
#ifndef TOOLS_QHDA_QHDA_H_
#define TOOLS_QHDA_QHDA_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "QRKHDADataAccess.h"
#include "number_text.h"

namespace qhda {

// ---- Exit codes ------------------------------------------------------------
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a result code that is a failure
constexpr int kExitUsage = 2;    // bad usage: arguments, times, formats

// Bad usage: main prints the message on stderr and exits 2. Say what to fix.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed library call: main prints the message and exits 1. `code` is the
// result code; the message already names it.
class Failure : public std::runtime_error {
 public:
  Failure(HRESULT code, const std::string& message) : std::runtime_error(message), code_(code) {}
  HRESULT code() const { return code_; }

 private:
  HRESULT code_;
};

// A failure for the tool: bit 31 set, or one of the library's success-shaped
// codes that mean the request could not be served: item not found
// (0x27216001), period not found (0x27216002), too many values asked
// (0x27216003). "more data", "no data" and S_FALSE are not failures.
bool IsFailure(HRESULT hr);
// Throws Failure("<what>: <code name>") when IsFailure(hr); returns hr
// otherwise.
HRESULT Check(HRESULT hr, std::string_view what);
// For a success code other than S_OK, prints "<what>: <code name>" on stderr
// (so a script's stdout stays data). Nothing for S_OK.
void Note(HRESULT hr, std::string_view what);

// ---- Context ---------------------------------------------------------------
enum class Format { kTable, kCsv, kJson };

// The directory of the trace logs and the error log of the store: the one
// QRV_LOG_DIR names, else <store>/log (main sets QRV_LOG_DIR to it, so that
// the logs never go to the library's default).
std::string LogDirectoryOf(const std::string& store);

struct Context {
  std::string store;  // --store, $QHDA_STORE, else ./store (absolute once parsed)
  Format format = Format::kTable;
  bool started = false;  // the historian runs on `store`
  // The reports of the configuration lines the last Start skipped, one line
  // each ("line 3: unknown type ..."), from the error log the engine writes.
  std::vector<std::string> skipped_lines;

  // Starts the historian on the store unless it runs already; main stops it
  // before exiting. A missing store directory or one without Historian.conf
  // is a UsageError (naming `qhda init`); a failed start a Failure. A start
  // that skipped configuration lines fills skipped_lines and, unless `quiet`,
  // warns on stderr and goes on.
  void Start(bool quiet = false);
  // Stops the historian when it runs (main calls it; commands that must
  // restart the engine, as init does, may call it too).
  void Stop();
};

// ---- Names -----------------------------------------------------------------
// "no data (0x27216005)", "S_OK (0x00000000)", "E_FAIL (0x80004005)"; an
// unknown code as its hex alone.
std::string CodeName(HRESULT hr);
// OPC quality with the HDA flags: "good", "bad:comm-failure",
// "uncertain:last-usable:low-limited", "good+raw", "nobound+raw",
// "nodata+raw"; unknown flag bits as "+0x...".
std::string QualityName(DWORD quality);
// Inverse of QualityName (every name it gives reads back as its quality), or
// a hex number ("0xC0", also followed by flags: "0x0123+raw"). A decimal
// number is refused, as is anything else: nullopt, with *why (when given)
// saying so and naming the forms, e.g. "is a decimal number (0xC0 in hex):
// write a name (...) or a hex number (0xC0)", to follow the quoted text.
std::optional<DWORD> ParseQuality(std::string_view text, std::string* why = nullptr);
// The forms ParseQuality reads, for messages.
extern const char kQualityForms[];
// The quality of a --quality option; throws UsageError "<option>: '<text>'
// <why>" when it is none.
DWORD QualityOption(std::string_view text, std::string_view option = "--quality");
// "VT_R8"; an unknown type as "VT_0x1234".
std::string VtName(VARTYPE vt);
// "R8", "VT_R8", "r8" (any case), "BOOL", "BSTR"...; nullopt when unknown.
std::optional<VARTYPE> ParseVt(std::string_view text);

// ---- Times -----------------------------------------------------------------
// A time as FILETIME ticks (100 ns since 1601-01-01 UTC); 0 is "no time".
using Ticks = uint64_t;
constexpr Ticks kTicksPerSecond = 10000000ull;
constexpr uint64_t kUnixEpochSeconds = QRK_SECONDS_1601_TO_1970;

Ticks ToTicks(const FILETIME& t);
FILETIME ToFileTime(Ticks t);
Ticks TicksFromUnix(int64_t seconds);
// Seconds since 1970 (fraction kept); for charts and exports.
double UnixSeconds(Ticks t);
Ticks NowTicks();
// "2026-12-22T10:00:00Z", with ".1234567" trimmed of trailing zeros when the
// time has a fraction; "" for 0.
std::string FormatTime(Ticks t);
// ISO 8601 UTC ("2026-12-22T10:00:00Z", "2026-12-22T10:00:00.5Z",
// "2026-12-22T10:00Z", "2026-12-22"; "Z" or "+00:00" or nothing) or relative
// to now ("now", "-1h", "-30m", "-2d", "-90s", "+1h", "now-1h"). Throws
// UsageError naming `option` and the accepted forms.
Ticks ParseTime(std::string_view text, std::string_view option);

// ---- Wide strings ----------------------------------------------------------
using WString = std::basic_string<WCHAR>;
// Decodes the code point of `utf8` at *i and moves *i past it; false, *cp
// U+FFFD and *i one byte on, for a byte that begins no well-formed sequence
// (overlong forms, surrogates and code points above U+10FFFF included).
bool NextCodePoint(std::string_view utf8, size_t* i, uint32_t* cp);
// UTF-8 to UTF-16; what is not well-formed becomes U+FFFD.
WString Wide(std::string_view utf8);
std::string Narrow(const WCHAR* text);  // null -> ""

// ---- Values ----------------------------------------------------------------
// NumberText (number_text.h) writes every number the tool prints.
// The double of NumberText(f): what a read shows of an R4, so that JSON,
// charts and sums see 1.78 rather than the widened float.
double ShortDecimal(float f);

// A VARIANT's value, owned: numbers, booleans and texts.
struct Value {
  VARTYPE type = VT_EMPTY;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string> data;

  bool empty() const { return data.index() == 0; }
  bool is_number() const;  // an integer, real or boolean (true = 1)
  double number() const;   // NaN when not a number
  // "" for empty; booleans "true"/"false"; numbers by NumberText (an R4 as
  // its float).
  std::string text() const;
};
Value FromVariant(const VARIANT& v);
// Parses `text` as a value of `type` into *out (a text as a BSTR the caller
// VariantClears), as every command reads values (value_text.h: the forms,
// `max_text_bytes` the most a text item keeps, 0 no limit). Throws
// UsageError "value \"<text>\" <why>" when the text is not such a value or
// the type cannot be written.
void ToVariant(std::string_view text, VARTYPE type, VARIANT* out, size_t max_text_bytes = 0);

// ---- Item data -------------------------------------------------------------
// One value of a read: time (0 for a missing bound), quality, value.
struct Entry {
  Ticks time = 0;
  DWORD quality = 0;
  Value value;
};

struct ReadRequest {
  std::string item;
  DWORD period = 0;  // 0: any period
  Ticks start = 0;   // start later than end: a backward read
  Ticks end = 0;
  DWORD max_values = 0;  // 0: every value of the range (read in pages)
  bool bounds = false;
};

// The raw read of a range (QRKHDAReadRaw) into *entries, in walk order. With
// max_values 0 the range is read in pages of the library's per-read limit
// until it is exhausted. Returns the read's code: 0, "more data" when
// max_values cut the range, "no data" when the range holds nothing (entries
// empty, or only no-bound entries with bounds); a failure (IsFailure) leaves
// *entries empty. Does not throw; the historian must be started.
HRESULT ReadRange(const ReadRequest& request, std::vector<Entry>* entries);

// Values at fixed intervals from the raw data (QRKHDAReadProcessedTrend):
// the grid from `start` (cut to whole seconds) every `interval_seconds`
// towards `end`, each grid time holding the latest raw value at or before
// it, into *entries in the caller's direction. The library answers at most
// its close limit of grid times a call, and refuses a call whose range
// holds more raw values than its raw limit; the grid is asked for in pieces
// small enough for both, so any range and interval can be read. Returns 0,
// "no data", or a failure (entries empty). Does not throw; the trend and
// close historians must be started.
HRESULT ResampleRange(const std::string& item, DWORD period, Ticks start, Ticks end, uint32_t interval_seconds,
                      std::vector<Entry>* entries);

// The close historian while a command runs: started on the store after the
// trend historian (throws Failure when it cannot start), stopped when the
// command ends (also by an exception).
class CloseHistorian {
 public:
  explicit CloseHistorian(Context& ctx);
  ~CloseHistorian();
  CloseHistorian(const CloseHistorian&) = delete;
  CloseHistorian& operator=(const CloseHistorian&) = delete;
};

// One pass of the close engine at the current time over the items of the
// store's Close.conf, with the close historian started for it (throws
// Failure when it cannot start): the pass's code, and in *closed the number
// of periods it closed (those closed before a failed item count too).
HRESULT ClosePeriodsNow(Context& ctx, DWORD* closed);

// The message historian while a command runs (cmd_messages.cpp): started on
// the store after the trend historian (throws Failure when it cannot start;
// the engine makes the message file when it is missing), stopped when the
// command ends (also by an exception), which writes out the engine's cache.
class MessageHistorian {
 public:
  explicit MessageHistorian(Context& ctx);
  ~MessageHistorian();
  MessageHistorian(const MessageHistorian&) = delete;
  MessageHistorian& operator=(const MessageHistorian&) = delete;
};

// The data type of an item from its data-type attribute; throws Failure for
// an unknown item (with the code's name).
VARTYPE ItemType(const std::string& item, DWORD period);

// Frees result records as a front end must: the record, its arrays and what
// the entries own. Null is left alone.
struct ListFree {
  void operator()(ValueList* list) const { QRKHDAFreeValueList(list); }
  void operator()(ModifiedValueList* list) const { QRKHDAFreeModifiedValueList(list); }
  void operator()(AnnotationList* list) const { QRKHDAFreeAnnotationList(list); }
  void operator()(ItemIDList* list) const { QRKHDAFreeItemIDList(list); }
  void operator()(AttributeValues* values) const { QRKHDAFreeAttributeValues(values); }
};
template <class T>
using Owned = std::unique_ptr<T, ListFree>;

// ---- Output ----------------------------------------------------------------
using Cell = std::variant<std::monostate, bool, int64_t, double, std::string>;
Cell ToCell(const Value& v);
// A cell as JSON text: null, true/false, integers, reals by NumberText with
// ".0" on a whole one (so a reader sees a real) and null when not finite
// (JSON has no NaN), strings quoted and escaped (bytes that are not UTF-8
// as U+FFFD).
std::string JsonText(const Cell& cell);

// Rows of named columns. Table: aligned columns, numbers right-aligned,
// empty cells blank. CSV: a header line, RFC 4180 quoting. JSON: an array of
// objects keyed by column name (numbers, booleans, strings, null).
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  void Add(std::vector<Cell> row) { rows.push_back(std::move(row)); }
};
void Print(const Context& ctx, const Table& table);

// A line on stderr that tells how a long command goes, rewritten in place:
// only on a terminal, only once the command has taken `delay`, at most ten
// times a second. Clear (also at destruction) removes it, so that a message
// printed after it starts on a line of its own.
class StatusLine {
 public:
  explicit StatusLine(std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  void Show(const std::string& text);
  void Clear();

 private:
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::milliseconds delay_;
};

// ---- Command registration --------------------------------------------------
// Weak: null until the command's file is linked in (see the top).
[[gnu::weak]] void AddInitCommand(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddItemsCommands(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddReadCommands(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddWriteCommands(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddAnnotationsCommand(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddImportCommand(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddExportCommand(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddPlotCommand(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddInspectCommand(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddCloseCommands(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddResampleCommand(CLI::App& app, Context& ctx);
[[gnu::weak]] void AddMessagesCommands(CLI::App& app, Context& ctx);

// Options most commands share: the item argument and --period.
void AddItemOption(CLI::App* cmd, std::string* item);
void AddPeriodOption(CLI::App* cmd, DWORD* period);

}  // namespace qhda

#endif  // TOOLS_QHDA_QHDA_H_
