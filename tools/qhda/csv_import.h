// The CSV files `qhda import` reads: values with their own times.
//
//   time,value,quality                  <- optional header, any column order
//   2026-12-22T10:00:00Z,12.5,good
//   2026-12-22T10:01:00Z,12.75          <- quality left out: good (0xC0)
//   1797933720,13,0xC0                  <- seconds since 1970
//   2026-12-22T10:03:00Z,"a, b",bad     <- texts with commas or quotes quoted
//
// - Fields are separated by commas (RFC 4180): a field in double quotes may
//   hold commas, line breaks and doubled quotes (""). Unquoted fields are
//   trimmed of spaces and tabs; quote a text to keep its spaces.
// - The plain layout: the columns are time, value, quality. A header may name
//   them (time or timestamp, value, quality; any letter case) in any order,
//   so the file `qhda export --format csv` writes reads back as it is.
// - Columns chosen by name (CsvLayout::by_name): the first line is a header;
//   the time column (default: time or timestamp), one or more value columns
//   (each into an item of its own) and the quality column (default: quality,
//   if there is one) are picked from it by name, and the other columns are
//   left alone:
//     date,temperature,humidity,pressure
//     2010-01-01T00:00:00Z,5.2,88,1013.4
// - Blank lines and lines starting with '#' are skipped; a UTF-8 byte order
//   mark and CR-LF line ends are accepted. A NUL byte anywhere is refused (a
//   file saved as UTF-16 has one in every other byte).
// - time: ISO 8601 ("2026-12-22T10:00:00Z", "2026-12-22 10:00:00",
//   "2026-12-22T12:00:00+02:00"; without a zone it is UTC) or whole seconds
//   since 1970. The store keeps whole seconds from 1970-01-01T00:00:00Z to
//   2038-01-19T03:14:07Z: a fraction of a second other than zero and a time
//   outside that span are refused.
// - value: in the item's data type, as value_text.h describes; an empty
//   field is refused unless empty fields are skipped (a VT_BSTR item takes it
//   as the empty text otherwise).
// - quality: a name as the tool writes it ("good", "bad:comm-failure",
//   "uncertain+raw") or a hex number (0xC0); empty or left out: good. A
//   decimal is refused: "2010-01-01T00:00:00Z,1,5" is most likely 1.5 written
//   with a decimal comma, not value 1 of quality 5.
//
// A file is read twice, never held whole in memory: ScanCsv checks every
// line and finds the order the values go in (the file's when its times never
// go back, else sorted by time, which keeps 24 bytes a line), then
// ReadCsvRows hands over the lines in that order.
#ifndef TOOLS_QHDA_CSV_IMPORT_H_
#define TOOLS_QHDA_CSV_IMPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qhda.h"
#include "value_text.h"

namespace qhda {

// Where the file's bytes come from, at any offset.
class CsvSource {
 public:
  virtual ~CsvSource() = default;
  // Up to `size` bytes from `offset` into `out`: fewer only at the end of the
  // bytes (0 from there on). Throws Failure when they cannot be read.
  virtual size_t ReadAt(uint64_t offset, char* out, size_t size) = 0;
};

// The bytes of a text in memory.
class TextSource : public CsvSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  size_t ReadAt(uint64_t offset, char* out, size_t size) override;

 private:
  std::string_view text_;
};

// Where the file is malformed: 1-based line and column (columns count
// characters, not bytes) of the field at fault, and what is wrong with it.
struct CsvError {
  size_t line = 0;
  size_t column = 0;
  std::string message;
};

// One column of values, into one item.
struct ValueColumn {
  std::string name;           // by_name: the header name; unused in the plain layout
  VARTYPE type = VT_EMPTY;    // the item's data type
  size_t max_text_bytes = 0;  // VT_BSTR: the item's value size; 0 for no limit
};

struct CsvLayout {
  // Columns chosen by header name (the first line must be a header, the
  // columns not chosen are left alone); otherwise the plain layout, with
  // exactly one value column.
  bool by_name = false;
  std::string time_column;     // by_name: "" for the column named time or timestamp
  std::string quality_column;  // by_name: "" for the column named quality, if any (else every value good)
  std::vector<ValueColumn> values;
  bool skip_empty = false;  // an empty (unquoted) value field is left out, not refused
};

// The file's columns as the header (or the plain layout) placed them.
struct CsvColumns {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t time = 0;
  size_t quality = kNone;
  std::vector<size_t> values;  // per value column of the layout
  size_t width = 3;            // fields a line may hold
  std::vector<std::string> names;  // the header's, for messages; empty without one
};

// One line: its time, quality and a value per value column of the layout
// (VT_EMPTY where an empty field was skipped).
struct CsvRow {
  size_t line = 0;
  Ticks time = 0;
  DWORD quality = 0xC0;
  std::vector<Variant> values;
};

// What the check of the whole file found.
struct CsvScan {
  std::optional<CsvError> error;  // the first malformed line: nothing else is set
  CsvColumns columns;
  uint64_t data_offset = 0;  // where the first line after the header starts
  size_t data_line = 1;
  size_t rows = 0;
  struct ColumnSummary {
    size_t count = 0;  // values (skipped fields not counted)
    Ticks first = 0;   // earliest and latest time of those values
    Ticks last = 0;
  };
  std::vector<ColumnSummary> summaries;  // per value column
  bool in_time_order = true;             // the file's times never go back
  struct RowAt {
    Ticks time;
    uint64_t offset;
    size_t line;
  };
  std::vector<RowAt> order;  // not in time order: every line, sorted by time (stable)
};

// Checks every line of the file against the layout. The first malformed line
// stops it (error set), so a caller imports all of a file or none of it.
CsvScan ScanCsv(CsvSource& source, const CsvLayout& layout);

// Hands every line the scan found to `take`, in time order (of two lines
// with the same time the later one comes last, and is the one a read returns
// after the import); `take` returns false to stop. An error when a line no
// longer reads as the scan found it (the file changed in between).
std::optional<CsvError> ReadCsvRows(CsvSource& source, const CsvLayout& layout, const CsvScan& scan,
                                    const std::function<bool(CsvRow&)>& take);

// Both passes over a text in memory: the rows in time order, or the error.
struct CsvParseResult {
  std::vector<CsvRow> rows;
  std::optional<CsvError> error;  // set: `rows` is empty
};
CsvParseResult ParseCsv(std::string_view text, const CsvLayout& layout);
// The plain layout with one column of `type`.
CsvParseResult ParseValueCsv(std::string_view text, VARTYPE type);

// The fields of one CSV record (the --map option's list, for one): as the
// reader reads a line, each trimmed unless quoted. nullopt with *why when
// the text is no such record.
std::optional<std::vector<std::string>> SplitCsvRecord(std::string_view text, std::string* why);

// "FILE:LINE:COLUMN: message" (the form editors jump to).
std::string FormatCsvError(const std::string& file, const CsvError& error);

// The time text of a CSV line as seconds since 1970; nullopt with *why set
// when it is no such time. Exposed for the tests.
std::optional<int64_t> ParseCsvTime(std::string_view text, std::string* why);

// Seconds since 1970 of the last time the store can keep (int32 seconds).
constexpr int64_t kLastStoreSecond = 2147483647;

}  // namespace qhda

#endif  // TOOLS_QHDA_CSV_IMPORT_H_
