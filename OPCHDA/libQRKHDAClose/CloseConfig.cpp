// Parsing of "Close.conf" (format in README.md).
#include "CloseConfig.h"

#include <limits>
#include <optional>

#include "QRVConfigText.h"
#include "QRVSvrCmn.h"

namespace qrkclose {
namespace {

// Indexed by the numeric value of CloseKind, so the order must follow that enum.
constexpr const char* kKindNames[kCloseKindCount] = {"hour", "day", "month"};

std::optional<int> ParseKind(const std::string& text) {
  for (int k = 0; k < kCloseKindCount; ++k) {
    if (text == kKindNames[k]) return k;
  }
  return std::nullopt;
}

using qrvconfig::ParseNumber;
using qrvconfig::Tokenize;

// May leave `item` partly filled when it fails, so the caller passes a local one and drops it on
// false.
bool ParseCloseLine(const std::vector<std::string>& t, CloseItem& item, std::string& error) {
  if (t.size() != 4) {
    error = "expected: close <period> <itemId> <kind>[,<kind>...]";
    return false;
  }
  const auto period = ParseNumber(t[1]);
  if (!period || *period > 3600) {
    error = "period must be 0..3600 seconds: \"" + t[1] + "\"";
    return false;
  }
  if (t[2].empty() || !qrvconfig::Utf8ToWide(t[2], item.wideId, SIZE_MAX)) {
    error = "item ID is empty or not UTF-8";
    return false;
  }
  // The ID becomes part of the close file's path, so one that cannot be a file name is refused
  // here.
  if (!QRVSIsSafeFileName(t[2].c_str())) {
    error = "item ID \"" + t[2] + "\" cannot be a file name";
    return false;
  }
  size_t begin = 0;
  while (true) {
    const size_t comma = t[3].find(',', begin);
    // For "hour,day" this takes 4 characters from 0, then the rest from 5. A trailing comma leaves
    // an empty name, which ParseKind rejects.
    const std::string name = t[3].substr(begin, comma == std::string::npos ? comma : comma - begin);
    const auto kind = ParseKind(name);
    if (!kind) {
      error = "unknown close kind \"" + name + "\" (hour, day, month)";
      return false;
    }
    if (item.kinds[*kind]) {
      error = "close kind \"" + name + "\" given twice";
      return false;
    }
    item.kinds[*kind] = true;
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  item.ansiId = t[2];
  item.period = *period;
  return true;
}

}  // namespace

const char* CloseKindName(CloseKind kind) { return kKindNames[static_cast<int>(kind)]; }

bool ApplyConfigLine(const std::string& rawLine, int lineNo, CloseConfig& config,
                     std::string& error) {
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Later calls take the tokens as C strings and would stop at an embedded NUL, so that the
  // checked ID and the stored one could differ.
  if (line.find('\0') != std::string::npos) {
    error = "NUL byte in line";
    return false;
  }
  std::vector<std::string> t;
  if (!Tokenize(line, t, error)) return false;
  // A blank or comment line leaves no tokens and counts as success.
  if (t.empty()) return true;

  if (t[0] == "close") {
    CloseItem item;
    if (!ParseCloseLine(t, item, error)) return false;
    // The first line for an item wins; a later one is refused whole, and its kinds are not merged
    // in.
    for (const CloseItem& other : config.items) {
      if (other.ansiId == item.ansiId) {
        error = "item \"" + item.ansiId + "\" already configured on line " +
                std::to_string(other.line);
        return false;
      }
    }
    item.line = lineNo;
    // Added only after every check has passed, which keeps `config` unchanged on failure.
    config.items.push_back(std::move(item));
    return true;
  }
  if (t[0] == "timer") {
    // A wrong number of tokens becomes an empty optional, so it shares the range check's error. A
    // repeated valid timer line replaces the earlier value.
    const auto seconds = t.size() == 2 ? ParseNumber(t[1]) : std::nullopt;
    if (!seconds || *seconds < 1 || *seconds > kMaxTimerSeconds) {
      error = "expected: timer <seconds>, 1.." + std::to_string(kMaxTimerSeconds);
      return false;
    }
    config.timerSeconds = *seconds;
    return true;
  }
  if (t[0] == "records") {
    const auto kind = t.size() == 3 ? ParseKind(t[1]) : std::nullopt;
    const auto count = t.size() == 3 ? ParseNumber(t[2]) : std::nullopt;
    if (!kind || !count || *count < 1 || *count > kMaxRecordCount) {
      error = "expected: records hour|day|month <count>, 1.." + std::to_string(kMaxRecordCount);
      return false;
    }
    // Used only when a close file is created; EnsureCloseFile leaves an existing file at the size
    // it has.
    config.recordCounts[*kind] = *count;
    return true;
  }
  error = "unknown keyword \"" + t[0] + "\"";
  return false;
}

CloseConfig ParseConfigText(const std::string& text, std::vector<ConfigProblem>& problems) {
  CloseConfig config;
  qrvconfig::ForEachConfigLine(text, [&](const std::string& line, int lineNo) {
    std::string error;
    // A bad line is noted and parsing goes on, so a refused setting keeps its default or the value
    // from an earlier line.
    if (!ApplyConfigLine(line, lineNo, config, error)) problems.push_back({lineNo, error});
  });
  return config;
}

}  // namespace qrkclose
