// The forms `qhda export` writes a range of an item in.
//
// CSV: a header line "time,quality,value", then one line per value: the
//   time in ISO 8601 UTC, the quality by name (QualityName), the value
//   (reals with 17 significant digits, so they read back exactly; texts
//   quoted as RFC 4180 says when they hold a comma, a quote, a line break or
//   leading or trailing spaces). `qhda import` reads this file back as it is.
// JSON: an array of objects {"time": "...", "quality": "good", "value": ...},
//   values as JSON numbers, booleans or strings (a real that is not finite
//   as null, which JSON has no number for).
// InfluxDB line protocol: one line per value,
//     <measurement>,quality=<name> value=<field> <timestamp>
//   measurement = the item ID with commas and spaces escaped by a backslash
//   (and equals signs, which some parsers of older versions need); the
//   quality tag value with commas, equals signs and spaces escaped; the
//   field as a float (1.5), an integer (42i), a boolean (true/false) or a
//   string in double quotes with '"' and '\' escaped. The timestamp is in the
//   stated precision (nanoseconds by default, as the protocol's writers
//   assume; pass the same precision to the database when writing). Reals
//   that are not finite have no form in the protocol: such values are left
//   out and counted.
#ifndef TOOLS_QHDA_EXPORT_FORMATS_H_
#define TOOLS_QHDA_EXPORT_FORMATS_H_

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "qhda.h"

namespace qhda {

enum class ExportFormat { kCsv, kJson, kInflux };
// "csv", "json", "influx" (also "line-protocol"); nullopt when unknown.
std::optional<ExportFormat> ParseExportFormat(std::string_view text);

enum class InfluxPrecision { kNanoseconds, kMicroseconds, kMilliseconds, kSeconds };
// "ns", "us", "ms", "s"; nullopt when unknown.
std::optional<InfluxPrecision> ParseInfluxPrecision(std::string_view text);
std::string_view InfluxPrecisionName(InfluxPrecision precision);

// Writes the opening of a format (CSV header, JSON "[").
void BeginExport(std::ostream& out, ExportFormat format);
// Writes entries; `first` says whether entries were written before (JSON
// separates objects by commas). Returns the number of entries left out
// (InfluxDB: reals that are not finite; no-bound entries in every format).
size_t WriteExportEntries(std::ostream& out, ExportFormat format, const std::string& item,
                          const std::vector<Entry>& entries, InfluxPrecision precision, bool first);
// Writes the closing of a format (JSON "]").
void EndExport(std::ostream& out, ExportFormat format, bool any);

// The pieces of the line protocol, exposed for the tests.
std::string InfluxMeasurement(std::string_view item);
std::string InfluxTagValue(std::string_view text);  // also for tag and field keys
std::string InfluxFieldValue(const Value& value);   // "" when it has no form
std::string InfluxTimestamp(Ticks time, InfluxPrecision precision);

// A CSV field: quoted when it must be.
std::string CsvField(std::string_view text);

}  // namespace qhda

#endif  // TOOLS_QHDA_EXPORT_FORMATS_H_
