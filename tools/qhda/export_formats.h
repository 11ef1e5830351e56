// The forms `qhda export` writes a range of an item in.
//
// CSV: a header line "time,quality,value", then one line per value: the
//   time in ISO 8601 UTC, the quality by name (QualityName), the value
//   (numbers in the shortest form that reads back as the same value; texts
//   quoted as RFC 4180 says when they hold a comma, a quote, a line break or
//   leading or trailing spaces). `qhda import` reads this file back as it is.
// JSON: an array of objects {"time": "...", "quality": "good", "value": ...},
//   values as JSON numbers, booleans or strings (a real that is not finite
//   as null, which JSON has no number for).
// InfluxDB line protocol (1.x): one line per value,
//     <measurement>,quality=<name> value=<field> <timestamp>
//   the measurement (the item ID unless named otherwise) with commas and
//   spaces escaped by a backslash; tag keys, tag values and field keys with
//   commas, equals signs and spaces escaped; the field as a float (1.5), an
//   integer (42i), a boolean (true/false) or a string in double quotes with
//   '"' and '\' escaped (a line break inside it kept as it is, which the
//   reader takes as part of the string). The timestamp is in the stated
//   precision (nanoseconds by default, as the protocol's writers assume;
//   pass the same precision to the database when writing). Reals that are
//   not finite and unsigned integers above 2^63-1 have no form in the
//   protocol: such values are left out and counted. A name that would not
//   read back as itself (InfluxMeasurementProblem) is refused.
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
// separates objects by commas). `name` is the item ID, for InfluxDB the
// measurement (CheckInfluxMeasurement throws before anything is written).
// Returns the number of entries left out (InfluxDB: values without a form
// there; no-bound entries in every format).
size_t WriteExportEntries(std::ostream& out, ExportFormat format, const std::string& name,
                          const std::vector<Entry>& entries, InfluxPrecision precision, bool first);
// Writes the closing of a format (JSON "]").
void EndExport(std::ostream& out, ExportFormat format, bool any);

// The pieces of the line protocol.
std::string InfluxMeasurement(std::string_view name);
std::string InfluxTagValue(std::string_view text);  // also for tag and field keys
std::string InfluxFieldValue(const Value& value);   // "" when it has no form
// Why InfluxDB would not read `name` back as the measurement's name (a
// leading '#' or tab, a line break, a backslash the reader takes as an
// escape); "" when it would.
std::string InfluxMeasurementProblem(std::string_view name);
// Throws UsageError naming the problem, if any.
void CheckInfluxMeasurement(std::string_view name);
std::string InfluxTimestamp(Ticks time, InfluxPrecision precision);

// A CSV field: quoted when it must be.
std::string CsvField(std::string_view text);

}  // namespace qhda

#endif  // TOOLS_QHDA_EXPORT_FORMATS_H_
