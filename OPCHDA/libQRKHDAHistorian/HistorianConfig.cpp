// Parsing of the item lines of "Historian.conf" (format in doc/file-formats.md).
#include "HistorianConfig.h"

#include <cstring>
#include <limits>
#include <optional>

#include "QRVConfigText.h"
#include "QRVSvrCmn.h"
#include "QRVValueTypes.h"

namespace qrkh {
namespace {

using qrvconfig::ParseNumber;
using Token = qrvconfig::ConfigWord;

// A type an item may be configured with, by its name (any letter case) or
// its VARTYPE number.
std::optional<VARTYPE> ParseType(const std::string& text) {
  // A type found in the table is still refused unless it is marked as usable for items.
  const QRVValueType* type = QRVFindValueTypeText(text);
  if (type == nullptr || !type->item) return std::nullopt;
  return type->vt;
}

}  // namespace

// Yields 0 for a type that is unknown or not allowed for items.
uint16_t NaturalValueSize(VARTYPE type) {
  const QRVValueType* t = QRVFindValueType(type);
  return t != nullptr && t->item ? t->size : 0;
}

// True with item.period left at 0 means the line was blank or a comment; StartLocked tests for
// that and goes on to the next line. On false, error holds the reason and item may be partly
// filled, so it must not be used.
bool ParseConfigLine(const std::string& rawLine, ItemConfig& item, std::string& error) {
  item = ItemConfig{};
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The ID is later passed on as a C string, which a NUL would cut short, giving the path of a
  // different item.
  if (line.find('\0') != std::string::npos) {
    error = "NUL byte in line";
    return false;
  }
  std::vector<Token> tokens;
  if (!qrvconfig::TokenizeWithKeys(line, tokens, error)) return false;
  if (tokens.empty()) return true;  // blank or comment

  if (!tokens[0].key.empty() || tokens[0].text != "item") {
    error = "unknown keyword \"" + tokens[0].text + "\"";
    return false;
  }
  if (tokens.size() < 5) {
    error = "expected: item <period> <itemId> <type> <recordCount> [valueSize] [options]";
    return false;
  }
  // The count above includes options, so a line with four plain fields and one option has five
  // tokens yet lacks its record count. This loop catches that.
  for (size_t k = 1; k < 5; ++k) {
    if (!tokens[k].key.empty()) {
      error = "option \"" + tokens[k].key + "\" before the required fields";
      return false;
    }
  }

  // Zero must stay refused: it marks a line without an item here and stands for every period in
  // QRKHDACacheFlush.
  const auto period = ParseNumber(tokens[1].text);
  if (!period || *period < 1 || *period > 3600) {
    error = "period must be 1..3600 seconds: \"" + tokens[1].text + "\"";
    return false;
  }

  const std::string& id = tokens[2].text;
  if (id.empty() || !qrvconfig::Utf8ToWide(id, item.wideId, SIZE_MAX)) {
    error = "item ID is empty or not UTF-8";
    return false;
  }
  // The ID names the item's files: it must make a file name of its own in
  // the period directory.
  char probe[MAX_PATH];
  const HRESULT named = QRVSGetTrFilePath("/", *period, 1, id.c_str(), probe);
  if (named == kQRVSBadName) {
    error = "item ID \"" + id + "\" cannot be a file name";
    return false;
  }

  const auto type = ParseType(tokens[3].text);
  if (!type) {
    error = "unknown data type \"" + tokens[3].text + "\"";
    return false;
  }

  const auto recordCount = ParseNumber(tokens[4].text);
  if (!recordCount || *recordCount == 0) {
    error = "record count must be 1..4294967295: \"" + tokens[4].text + "\"";
    return false;
  }

  size_t next = 5;
  const uint16_t natural = NaturalValueSize(*type);
  uint16_t valueSize = natural;
  // The value size is known by its place and by having no key; without it the natural size stands.
  if (next < tokens.size() && tokens[next].key.empty()) {
    const auto size = ParseNumber(tokens[next].text);
    // Numbers may be given more room than they need but not less: with a natural size of 8, a
    // configured 4 is refused.
    const uint32_t smallest = *type == VT_BSTR ? 1 : natural;
    const uint32_t largest = *type == VT_BSTR ? kQRVSTrMaxValueSize : kQRVSTrMaxNumberValueSize;
    if (!size || *size < smallest || *size > largest) {
      error = "value size must be " + std::to_string(smallest) + ".." + std::to_string(largest) +
              " for this type: \"" + tokens[next].text + "\"";
      return false;
    }
    valueSize = static_cast<uint16_t>(*size);
    ++next;
  }

  bool haveDescription = false;
  bool haveUnits = false;
  for (; next < tokens.size(); ++next) {
    const Token& option = tokens[next];
    // The flags, not the texts, detect a repeat, so a second description is refused even if the
    // first was empty.
    if (option.key == "description" && !haveDescription) {
      item.description = option.text;
      haveDescription = true;
    } else if (option.key == "units" && !haveUnits) {
      item.units = option.text;
      haveUnits = true;
    } else if (option.key.empty()) {
      error = "unexpected field \"" + option.text + "\"";
      return false;
    } else {
      error = "unknown or repeated option \"" + option.key + "\"";
      return false;
    }
  }

  item.period = *period;
  item.ansiId = id;
  item.dataType = *type;
  item.recordCount = *recordCount;
  item.valueSize = valueSize;
  return true;
}

}  // namespace qrkh
