// The CSV files `qhda import` reads: one value a line with its own time.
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
// - Without a header the columns are time, value, quality. A header names
//   them (time or timestamp, value, quality; any letter case) in any order,
//   so the file `qhda export --format csv` writes reads back as it is.
// - Blank lines and lines starting with '#' are skipped; a UTF-8 byte order
//   mark and CR-LF line ends are accepted.
// - time: ISO 8601 ("2026-12-22T10:00:00Z", "2026-12-22 10:00:00",
//   "2026-12-22T12:00:00+02:00"; without a zone it is UTC) or whole seconds
//   since 1970. The store keeps whole seconds from 1970-01-01T00:00:00Z to
//   2038-01-19T03:14:07Z: a fraction of a second other than zero and a time
//   outside that span are refused.
// - value: in the item's data type. Integers in decimal within the type's
//   range; reals as C reads them ("1.5e3", "nan", "inf"); VT_BOOL as
//   true/false or 1/0; VT_CY as a decimal with at most 4 fraction digits;
//   VT_DATE as its number of days since 1899-12-30; VT_BSTR as UTF-8 text.
// - quality: a name as the tool writes it ("good", "bad:comm-failure",
//   "uncertain+raw"), or a number (0xC0, 192). Empty or left out: good.
#ifndef TOOLS_QHDA_CSV_IMPORT_H_
#define TOOLS_QHDA_CSV_IMPORT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qhda.h"

namespace qhda {

// One value of the file and the line it came from (1-based).
struct CsvValue {
  Entry entry;
  size_t line = 0;
};

// Where the file is malformed: 1-based line and column (columns count
// characters, not bytes) of the field at fault, and what is wrong with it.
struct CsvError {
  size_t line = 0;
  size_t column = 0;
  std::string message;
};

struct CsvParseResult {
  std::vector<CsvValue> values;  // sorted by time; equal times keep file order
  std::optional<CsvError> error;  // set: `values` is empty
};

// Parses the whole file as values of `type` (one of the engine's types:
// VT_I1..VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_BSTR). The first
// malformed line stops the parse and nothing is returned but the error, so a
// caller imports all of a file or none of it. Values are returned in time
// order (a stable sort: of two values with the same time the later line
// comes last, and is the one a read returns after the import).
CsvParseResult ParseValueCsv(std::string_view text, VARTYPE type);

// "FILE:LINE:COLUMN: message" (the form editors jump to).
std::string FormatCsvError(const std::string& file, const CsvError& error);

// The time text of a CSV line as seconds since 1970; nullopt with *why set
// when it is no such time. Exposed for the tests.
std::optional<int64_t> ParseCsvTime(std::string_view text, std::string* why);

// Seconds since 1970 of the last time the store can keep (int32 seconds).
constexpr int64_t kLastStoreSecond = 2147483647;

// Writes `value` into *out as the engine's intake takes it (a VT_BSTR as a
// new BSTR the caller VariantClears). The value's type is its own `type`.
void ValueToVariant(const Value& value, VARIANT* out);

}  // namespace qhda

#endif  // TOOLS_QHDA_CSV_IMPORT_H_
