// CSV, JSON and InfluxDB line protocol forms of a range (export_formats.h).
#include "export_formats.h"

#include <cctype>
#include <cmath>
#include <cstdint>

namespace qhda {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast is required: tolower is undefined for negative values, which a plain char holding a
  // UTF-8 byte can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Escape(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A value as JSON: an unsigned integer above the signed range stays a
// number (a cell would make it a text).
std::string JsonValueText(const Value& value) {
  if (const auto* u = std::get_if<uint64_t>(&value.data)) return std::to_string(*u);
  return JsonText(ToCell(value));
}

}  // namespace

// Letter case does not matter. An unknown name gives nullopt, which leaves the error message to
// the caller.
std::optional<ExportFormat> ParseExportFormat(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "csv") return ExportFormat::kCsv;
  if (lower == "json") return ExportFormat::kJson;
  if (lower == "influx" || lower == "influxdb" || lower == "line-protocol") return ExportFormat::kInflux;
  return std::nullopt;
}

std::optional<InfluxPrecision> ParseInfluxPrecision(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "ns") return InfluxPrecision::kNanoseconds;
  if (lower == "us") return InfluxPrecision::kMicroseconds;
  if (lower == "ms") return InfluxPrecision::kMilliseconds;
  if (lower == "s") return InfluxPrecision::kSeconds;
  return std::nullopt;
}

std::string_view InfluxPrecisionName(InfluxPrecision precision) {
  switch (precision) {
    case InfluxPrecision::kNanoseconds: return "ns";
    case InfluxPrecision::kMicroseconds: return "us";
    case InfluxPrecision::kMilliseconds: return "ms";
    case InfluxPrecision::kSeconds: return "s";
  }
  return "ns";
}

std::string CsvField(std::string_view text) {
  // Besides the separators, a blank or tab at either end and a leading # force quotes. An empty
  // text stays unquoted.
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
                                        text.back() == '\t' || text.front() == '#'));
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Measurements escape commas and spaces; tag keys, tag values and field
// keys also equals signs. A backslash before any other character stays
// itself.
std::string InfluxMeasurement(std::string_view name) { return Escape(name, ", "); }

std::string InfluxTagValue(std::string_view text) { return Escape(text, ", ="); }

std::string InfluxMeasurementProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  // The reader skips a line's leading blanks and then takes a '#' as the
  // start of a comment; an escaped tab or '#' keeps its backslash.
  if (name.front() == '#') return "it begins with '#', which makes each line a comment that InfluxDB skips";
  if (name.front() == '\t') return "it begins with a tab, which InfluxDB strips from the line";
  if (name.find_first_of("\r\n") != std::string_view::npos) return "it holds a line break, which ends a line";
  // The reader takes a backslash before these as an escape and drops it, and
  // one at the end would escape the separator after the name.
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') continue;
    if (i + 1 == name.size()) return "it ends with a backslash, which InfluxDB reads as escaping what follows";
    if (std::string_view(", =\"").find(name[i + 1]) != std::string_view::npos) {
      return std::string("it holds a backslash before '") + name[i + 1] + "', which InfluxDB reads as an escape";
    }
  }
  return "";
}

void CheckInfluxMeasurement(std::string_view name) {
  const std::string problem = InfluxMeasurementProblem(name);
  if (!problem.empty()) {
    throw UsageError("'" + std::string(name) + "' cannot be an InfluxDB measurement: " + problem +
                     " (--measurement gives the lines another name)");
  }
}

std::string InfluxFieldValue(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.data)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&value.data)) return std::to_string(*i) + "i";
  if (const auto* u = std::get_if<uint64_t>(&value.data)) {
    // Integers are signed 64-bit; 1.x refuses the unsigned form ("u") of
    // the newer versions, so larger values have none.
    if (*u > static_cast<uint64_t>(INT64_MAX)) return "";
    return std::to_string(*u) + "i";
  }
  if (const auto* d = std::get_if<double>(&value.data)) {
    if (!std::isfinite(*d)) return "";
    return value.text();
  }
  // A line break stays as it is: the reader takes it as part of a quoted
  // string (an escaped \n would read back as two characters).
  if (const auto* s = std::get_if<std::string>(&value.data)) return "\"" + Escape(*s, "\"\\") + "\"";
  return "";
}

std::string InfluxTimestamp(Ticks time, InfluxPrecision precision) {
  // Ticks are 100 ns since 1601; the protocol counts from 1970.
  const int64_t ticks = static_cast<int64_t>(time) - static_cast<int64_t>(kUnixEpochSeconds * kTicksPerSecond);
  // Integer division drops the finer part. For 12345678 ticks after 1970 the results are
  // 1234567800 ns, 1234567 us, 1234 ms and 1 s.
  switch (precision) {
    case InfluxPrecision::kNanoseconds: return std::to_string(ticks * 100);
    case InfluxPrecision::kMicroseconds: return std::to_string(ticks / 10);
    case InfluxPrecision::kMilliseconds: return std::to_string(ticks / 10000);
    case InfluxPrecision::kSeconds: return std::to_string(ticks / 10000000);
  }
  return std::to_string(ticks * 100);
}

// The line protocol has no opening, so nothing is written for it. Call this once, then
// WriteExportEntries for each batch, then EndExport.
void BeginExport(std::ostream& out, ExportFormat format) {
  if (format == ExportFormat::kCsv) out << "time,quality,value\n";
  if (format == ExportFormat::kJson) out << "[";
}

size_t WriteExportEntries(std::ostream& out, ExportFormat format, const std::string& name,
                          const std::vector<Entry>& entries, InfluxPrecision precision, bool first) {
  size_t left_out = 0;
  if (format == ExportFormat::kInflux) CheckInfluxMeasurement(name);
  const std::string measurement = format == ExportFormat::kInflux ? InfluxMeasurement(name) : "";
  for (const Entry& e : entries) {
    if (e.time == 0) {  // a missing bound has nothing to export
      ++left_out;
      continue;
    }
    switch (format) {
      case ExportFormat::kCsv:
        out << FormatTime(e.time) << ',' << CsvField(QualityName(e.quality)) << ',' << CsvField(e.value.text())
            << '\n';
        break;
      case ExportFormat::kJson:
        out << (first ? "\n  " : ",\n  ") << "{\"time\":" << JsonText(FormatTime(e.time))
            << ",\"quality\":" << JsonText(QualityName(e.quality)) << ",\"value\":" << JsonValueText(e.value) << '}';
        break;
      case ExportFormat::kInflux: {
        const std::string field = InfluxFieldValue(e.value);
        if (field.empty()) {
          ++left_out;
          continue;
        }
        out << measurement << ",quality=" << InfluxTagValue(QualityName(e.quality)) << " value=" << field << ' '
            << InfluxTimestamp(e.time, precision) << '\n';
        break;
      }
    }
    first = false;
  }
  return left_out;
}

void EndExport(std::ostream& out, ExportFormat format, bool any) {
  // With no entries the result is [] on one line; otherwise the bracket gets a line of its own.
  if (format == ExportFormat::kJson) out << (any ? "\n]\n" : "]\n");
}

}  // namespace qhda
