// Parsing of "Close.conf" (format in README.md).
#include "CloseConfig.h"

#include <limits>
#include <optional>

#include "QRVConfigText.h"
#include "QRVSvrCmn.h"

namespace qrkclose {
namespace {

// Turns configuration text into a CloseConfig, one line at a time. ParseConfigText cuts the text
// at newlines and hands each piece to ApplyConfigLine, which splits it into tokens and acts on the
// first one. A close line is built in a local CloseItem by ParseCloseLine and appended only after
// its last check, so a refused line leaves nothing behind and parsing goes on with the next.
// Positions in this name table index CloseItem::kinds and recordCounts, so their order must match
// CloseKind.
constexpr const char* kKindNames[kCloseKindCount] = {"hour", "day", "month"};

std::optional<int> ParseKind(const std::string& text) {
  for (int k = 0; k < kCloseKindCount; ++k) {
    if (text == kKindNames[k]) return k;
  }
  return std::nullopt;
}

using qrvconfig::ParseNumber;
using qrvconfig::Tokenize;

bool ToWide(const std::string& text, std::basic_string<WCHAR>& wide) {
  // The conversion takes int lengths, so the size must fit one before the cast below.
  if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 2)) {
    return false;
  }
  const int length = static_cast<int>(text.size());
  // This call has no buffer and only counts UTF-16 units; malformed UTF-8 makes it return 0, which
  // refuses the ID.
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (units <= 0) return false;
  wide.assign(static_cast<size_t>(units), u'\0');
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                             units) == units;
}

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
  if (!ToWide(t[2], item.wideId)) {
    error = "item ID is empty or not UTF-8";
    return false;
  }
  // The ID later becomes part of the close file's path.
  if (!QRVSIsSafeFileName(t[2].c_str())) {
    error = "item ID \"" + t[2] + "\" cannot be a file name";
    return false;
  }
  size_t begin = 0;
  while (true) {
    const size_t comma = t[3].find(',', begin);
    // For "hour,day" the comma at 4 gives "hour", then begin is 5 and the rest gives "day". A
    // trailing comma leaves an empty name, which ParseKind refuses.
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
  // Later uses of the ID through c_str() would end at an embedded NUL and name a different item.
  if (line.find('\0') != std::string::npos) {
    error = "NUL byte in line";
    return false;
  }
  std::vector<std::string> t;
  if (!Tokenize(line, t, error)) return false;
  if (t.empty()) return true;

  if (t[0] == "close") {
    CloseItem item;
    if (!ParseCloseLine(t, item, error)) return false;
    // A second line for the same ID is refused even when it lists other kinds; one item's kinds
    // belong in one comma list.
    for (const CloseItem& other : config.items) {
      if (other.ansiId == item.ansiId) {
        error = "item \"" + item.ansiId + "\" already configured on line " +
                std::to_string(other.line);
        return false;
      }
    }
    item.line = lineNo;
    config.items.push_back(std::move(item));
    return true;
  }
  if (t[0] == "timer") {
    // A wrong token count becomes nullopt, so it shares the error path of a bad number.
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
    // The engine uses this count only when it creates a close file, so a changed count does not
    // resize an existing one.
    config.recordCounts[*kind] = *count;
    return true;
  }
  error = "unknown keyword \"" + t[0] + "\"";
  return false;
}

CloseConfig ParseConfigText(const std::string& text, std::vector<ConfigProblem>& problems) {
  CloseConfig config;
  // A UTF-8 byte order mark before the first line.
  size_t begin = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int lineNo = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    ++lineNo;
    std::string error;
    if (!ApplyConfigLine(text.substr(begin, end - begin), lineNo, config, error)) {
      problems.push_back({lineNo, error});
    }
    // When the last line has no newline, begin becomes size + 1 and the loop still ends.
    begin = end + 1;
  }
  return config;
}

}  // namespace qrkclose
