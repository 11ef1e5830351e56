// CSV, JSON and InfluxDB line protocol forms of a range (export_formats.h).
#include "export_formats.h"

#include <cctype>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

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

// Looks at the double alternative only; integers, booleans and texts are never reported.
bool NotFinite(const Value& value) {
  const double* d = std::get_if<double>(&value.data);
  return d != nullptr && !std::isfinite(*d);
}

nlohmann::json JsonValue(const Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          // The value keeps its own type, so 64-bit integers are written with all digits instead
          // of passing through a double. A real that is not finite becomes null later, when the
          // library dumps it.
          return v;
        }
      },
      value.data);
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

// Measurements escape commas and spaces; equals signs too, which the
// protocol allows unescaped there but some older parsers split on.
std::string InfluxMeasurement(std::string_view item) { return Escape(item, ", ="); }

std::string InfluxTagValue(std::string_view text) { return Escape(text, ", ="); }

// The suffix carries the type: 42 as an integer is 42i, while a real has none. An empty text still
// yields a pair of quotes, so an empty result can only mean that the value has no form in the
// protocol.
std::string InfluxFieldValue(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.data)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&value.data)) return std::to_string(*i) + "i";
  if (const auto* u = std::get_if<uint64_t>(&value.data)) {
    // Integers are signed 64-bit; larger unsigned values take the unsigned
    // form of the newer versions.
    return std::to_string(*u) + (*u > static_cast<uint64_t>(INT64_MAX) ? "u" : "i");
  }
  if (const auto* d = std::get_if<double>(&value.data)) {
    if (!std::isfinite(*d)) return "";
    return value.text();
  }
  if (const auto* s = std::get_if<std::string>(&value.data)) {
    std::string out = "\"";
    for (char c : *s) {
      // Quotes and backslashes get a backslash here and are then added by the common line at the
      // end of the loop; the line breaks below leave the loop early with their two-character form.
      if (c == '"' || c == '\\') out += '\\';
      // A line break would end the line: the protocol has no form for it in a
      // field, so it is written as the two characters \n (or \r).
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == '\r') {
        out += "\\r";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }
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

size_t WriteExportEntries(std::ostream& out, ExportFormat format, const std::string& item,
                          const std::vector<Entry>& entries, InfluxPrecision precision, bool first) {
  size_t left_out = 0;
  // Escaped once for the whole batch, since each line starts with the same item.
  const std::string measurement = format == ExportFormat::kInflux ? InfluxMeasurement(item) : "";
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
      case ExportFormat::kJson: {
        nlohmann::ordered_json object;
        object["time"] = FormatTime(e.time);
        object["quality"] = QualityName(e.quality);
        object["value"] = JsonValue(e.value);
        // The comma goes before an object, not after it, so no trailing comma has to be removed.
        // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw in
        // the middle of the output.
        out << (first ? "\n  " : ",\n  ") << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        break;
      }
      case ExportFormat::kInflux: {
        const std::string field = InfluxFieldValue(e.value);
        if (field.empty() || NotFinite(e.value)) {
          ++left_out;
          continue;
        }
        out << measurement << ",quality=" << InfluxTagValue(QualityName(e.quality)) << " value=" << field << ' '
            << InfluxTimestamp(e.time, precision) << '\n';
        break;
      }
    }
    // Reached only by entries that were written: those left out use continue. A skipped first
    // entry therefore does not cause a leading comma. Across batches the caller has to carry this
    // state and pass first as false once something was written.
    first = false;
  }
  return left_out;
}

void EndExport(std::ostream& out, ExportFormat format, bool any) {
  // With no entries the result is [] on one line; otherwise the bracket gets a line of its own.
  if (format == ExportFormat::kJson) out << (any ? "\n]\n" : "]\n");
}

}  // namespace qhda
