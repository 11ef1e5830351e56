// The filter of `qhda messages search`, written as text, and the library's
// MessageFilter made from it.
//
// Grammar (keywords in any case, blanks between tokens optional):
//
//   filter = group { "or" group }
//   group  = term { "and" term }
//   term   = ("cat" | "category") "=" NUMBER      category 1 to 4294967294
//          | "body" "=" VALUE                      pattern on the body text
//          | "attr" NUMBER "=" VALUE               pattern on attribute NUMBER's value
//   VALUE  = 'text' | "text" | a word without blanks or quotes
//            (in quotes, a doubled quote stands for one)
//
// "and" binds tighter than "or": `cat=5 and body='*alarm*' or attr7=3` is
// (category 5 and a body containing "alarm") or (attribute 7 is "3").
// Values are wildcard patterns compared with the stored text, case
// sensitive: * any run, ? one character, # one digit. An attribute term
// matches the attribute IDs N and N@anything (the part from '@' on qualifies
// the ID in a message and is not compared); a message may carry an ID more
// than once, and one of them matching is enough.
//
// Each group becomes a run of MessageFilter entries: the first carries the
// group's category (0, any, when it tests none), the others continue the
// group (QRKHDA_MSG_CATEGORY_CONTINUE). A group that tests only the category
// is one entry on the body with the pattern "*", which every body matches.
#ifndef TOOLS_QHDA_MSG_FILTER_H_
#define TOOLS_QHDA_MSG_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QRKHDADataAccess.h"

namespace qhda {

// A filter text the grammar refuses: `column` (1-based, in characters) is
// where the problem lies, `what()` says what was expected there.
class FilterError : public std::runtime_error {
 public:
  FilterError(size_t column, const std::string& message) : std::runtime_error(message), column_(column) {}
  size_t column() const { return column_; }

 private:
  size_t column_;
};

struct FilterTest {
  DWORD attribute = QRKHDA_MSG_ATTR_BODY_TEXT;  // 32: the body text
  std::string pattern;                          // UTF-8
};

struct FilterGroup {
  DWORD category = QRKHDA_MSG_CATEGORY_ANY;  // 0: any category
  std::vector<FilterTest> tests;             // all must match
};

// Throws FilterError.
std::vector<FilterGroup> ParseFilter(std::string_view text);

// "column 12: expected ...", then the filter and a caret under the column,
// for a UsageError.
std::string DescribeFilterError(std::string_view text, const FilterError& error);

// The MessageFilter of the groups, owning its arrays and the BSTR values.
class BuiltFilter {
 public:
  explicit BuiltFilter(const std::vector<FilterGroup>& groups);
  ~BuiltFilter();
  BuiltFilter(const BuiltFilter&) = delete;
  BuiltFilter& operator=(const BuiltFilter&) = delete;

  const MessageFilter* get() const { return &filter_; }
  DWORD count() const { return filter_.count; }

 private:
  std::vector<DWORD> attr_ids_;
  std::vector<VARIANT> values_;
  std::vector<DWORD> categories_;
  MessageFilter filter_{};
};

}  // namespace qhda

#endif  // TOOLS_QHDA_MSG_FILTER_H_
