// Parsing of "Message.conf" (format in README.md). Comments, quoting and line
// ends as in the other configuration files of the store.
#include "MessageConfig.h"

#include <limits>
#include <optional>

#include "QRVConfigText.h"
#include "QRVValueTypes.h"

namespace qrkmsg {
namespace {

using qrvconfig::ParseNumber;
using qrvconfig::Tokenize;

// A type a message attribute may have (the types a filter value of the
// search turns into text), by its name (any letter case) or its VARTYPE
// number.
std::optional<VARTYPE> ParseType(const std::string& text) {
  // The lookup covers every value type in the shared table, so a known type is still refused when
  // its entry isn't flagged for attributes.
  const QRVValueType* type = QRVFindValueTypeText(text);
  if (type == nullptr || !type->attribute) return std::nullopt;
  return type->vt;
}

// The attribute types by name, for the message of a line that names none.
std::string AttributeTypeNames() {
  std::string names;
  for (const QRVValueType& t : kQRVValueTypes) {
    // The space goes in front of every name but the first, so the list neither starts nor ends
    // with one.
    if (t.attribute) names += (names.empty() ? "" : " ") + std::string(t.name);
  }
  return names;
}

// Every check runs before the push_back, so a refused line leaves the configuration as it was.
// Exactly three words are required, so a description with spaces has to be quoted.
bool ParseCategory(const std::vector<std::string>& t, MessageConfig& config, int lineNo, std::string& error) {
  if (t.size() != 3) {
    error = "expected: category <id> <description>";
    return false;
  }
  const auto id = ParseNumber(t[1]);
  // 0 and 0xFFFFFFFF mean "any" and "continues the group" in a search filter.
  if (!id || *id == 0 || *id == 0xFFFFFFFFu) {
    error = "category ID must be 1..4294967294: \"" + t[1] + "\"";
    return false;
  }
  // The comparison is by number, not spelling: "7" and "007" name the same category, and the
  // second one is refused.
  if (const MsgCategory* other = config.Find(*id)) {
    error = "category " + t[1] + " already configured on line " + std::to_string(other->line);
    return false;
  }
  MsgCategory category;
  // The limit counts UTF-8 bytes, not characters. A quoted empty description is accepted, since it
  // still counts as a word and converts to an empty text.
  if (!qrvconfig::Utf8ToWide(t[2], category.description, 65535)) {
    error = "description is not UTF-8 or too long";
    return false;
  }
  category.id = *id;
  category.line = lineNo;
  config.categories.push_back(std::move(category));
  return true;
}

// Attributes attach to a category that already exists, so the order of lines matters: the category
// line has to come first. As with categories, nothing is stored until all checks have passed.
bool ParseAttribute(const std::vector<std::string>& t, MessageConfig& config, int lineNo, std::string& error) {
  if (t.size() != 5) {
    error = "expected: attribute <category> <id> <type> <description>";
    return false;
  }
  const auto categoryId = ParseNumber(t[1]);
  // An ID that is no number ends up as null too, and so gets the same message as an unknown
  // category.
  const MsgCategory* found = categoryId ? config.Find(*categoryId) : nullptr;
  if (found == nullptr) {
    error = "category \"" + t[1] + "\" is not configured on a line before";
    return false;
  }
  const auto id = ParseNumber(t[2]);
  // Unlike a category ID, 0xFFFFFFFF is allowed here; 32 is taken by the message body.
  if (!id || *id == 0 || *id == kBodyTextAttribute) {
    error = "attribute ID must be 1..4294967295 and not 32 (the body text): \"" + t[2] + "\"";
    return false;
  }
  // IDs need to be unique only within their category; another category may use the same attribute
  // ID.
  for (const MsgAttribute& other : found->attributes) {
    if (other.id == *id) {
      error = "attribute " + t[2] + " of category " + t[1] + " already configured on line " +
              std::to_string(other.line);
      return false;
    }
  }
  const auto type = ParseType(t[3]);
  if (!type) {
    error = "unknown type \"" + t[3] + "\" (" + AttributeTypeNames() + ")";
    return false;
  }
  MsgAttribute attribute;
  if (!qrvconfig::Utf8ToWide(t[4], attribute.description, 65535)) {
    error = "description is not UTF-8 or too long";
    return false;
  }
  attribute.id = *id;
  attribute.type = *type;
  attribute.line = lineNo;
  // Find returns a pointer to const, so the category is looked up again here in a form that can be
  // changed. Category IDs are unique, so the attribute is moved from at most once.
  for (MsgCategory& c : config.categories) {
    if (c.id == found->id) c.attributes.push_back(std::move(attribute));
  }
  return true;
}

// Both bounds are inclusive. `out` is written only on success, so a bad line keeps the default or
// the value of an earlier line; when a setting is repeated, the last good line wins.
bool ParseSetting(const std::vector<std::string>& t, uint32_t min, uint32_t max, bool even, uint32_t& out,
                  std::string& error) {
  const auto value = t.size() == 2 ? ParseNumber(t[1]) : std::nullopt;
  // The test for a missing value has to stay first, as the others dereference it.
  if (!value || *value < min || *value > max || (even && *value % 2 != 0)) {
    error = "expected: " + t[0] + " <number>, " + std::to_string(min) + ".." + std::to_string(max) +
            (even ? ", even" : "");
    return false;
  }
  out = *value;
  return true;
}

}  // namespace

// The pointer refers into `categories` and becomes invalid when a category added later makes the
// vector reallocate.
const MsgCategory* MessageConfig::Find(DWORD category) const {
  for (const MsgCategory& c : categories) {
    if (c.id == category) return &c;
  }
  return nullptr;
}

bool ApplyConfigLine(const std::string& rawLine, int lineNo, MessageConfig& config, std::string& error) {
  std::string line = rawLine;
  // Lines are split at '\n' only, so a file with CRLF ends leaves a CR here. The tokenizer doesn't
  // treat it as a space: "records 100" would end in the word "100\r", which is no number.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Descriptions are handed out as zero-terminated strings, which an embedded NUL would cut short.
  if (line.find('\0') != std::string::npos) {
    error = "NUL byte in line";
    return false;
  }
  std::vector<std::string> t;
  if (!Tokenize(line, t, error)) return false;
  if (t.empty()) return true;
  // Keywords are matched exactly, including letter case.
  if (t[0] == "category") return ParseCategory(t, config, lineNo, error);
  if (t[0] == "attribute") return ParseAttribute(t, config, lineNo, error);
  if (t[0] == "records") return ParseSetting(t, 1, kQRVSMsgMaxEntries, false, config.entryCount, error);
  if (t[0] == "textbytes") {
    return ParseSetting(t, kQRVSMsgMinTextAreaSize, kQRVSMsgMaxTextAreaSize, true, config.textAreaSize, error);
  }
  if (t[0] == "cache") return ParseSetting(t, 1, kMaxCachedMessages, false, config.cacheSize, error);
  error = "unknown keyword \"" + t[0] + "\"";
  return false;
}

MessageConfig ParseConfigText(const std::string& text, std::vector<ConfigProblem>& problems) {
  MessageConfig config;
  // A bad line doesn't end the parsing, but it can cause further problems: when a category line is
  // refused, the attribute lines that name it are reported as well.
  qrvconfig::ForEachConfigLine(text, [&](const std::string& line, int lineNo) {
    std::string error;
    if (!ApplyConfigLine(line, lineNo, config, error)) problems.push_back({lineNo, error});
  });
  return config;
}

}  // namespace qrkmsg
