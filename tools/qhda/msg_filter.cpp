// The filter text of `qhda messages search` (msg_filter.h): a small
// recursive-descent parser over the bytes, columns counted in characters.
#include "msg_filter.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "qhda.h"

namespace qhda {

namespace {

// Characters before byte `at` (UTF-8 continuation bytes do not count), plus
// one: the column a user sees.
size_t ColumnOf(std::string_view text, size_t at) {
  size_t column = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    // The two bytes of "é" count once, so in `é=1` the '=' at byte 2 is in column 2.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The cast matters: isalnum on a negative char is undefined, and bytes of non-ASCII text can be
// negative.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string Lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr const char* kTermForms = "cat=N, body=PATTERN or attrN=PATTERN";

// One cursor, `pos_`, moves over the text. Each helper leaves it just past what it took or throws
// FilterError. Found() reads at the cursor, so code that has read ahead puts the cursor back
// before it builds a message.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Each turn reads one term and then the word joining it to the next. "and" stays in the group
  // and "or" opens a new one, which is all the precedence needs: `cat=5 and body=x or attr7=3`
  // gives a group with category 5 and one test, then a group with one test. An empty text or a
  // trailing "and" fails in Term, so the result is never empty.
  std::vector<FilterGroup> Parse() {
    std::vector<FilterGroup> groups;
    groups.emplace_back();
    // Not reset at "or": Term reads it only once the current group has a category, and by then it
    // has been set for that group.
    size_t group_category_at = 0;  // byte of the group's category term, for the error
    for (;;) {
      Term(groups.back(), &group_category_at);
      SkipBlanks();
      if (pos_ == text_.size()) break;
      const size_t at = pos_;
      const std::string word = Lower(Word());
      if (word == "and") continue;
      if (word == "or") {
        groups.emplace_back();
        continue;
      }
      pos_ = at;
      throw Error(at, "expected 'and', 'or' or the end of the filter, found " + Found());
    }
    return groups;
  }

 private:
  FilterError Error(size_t at, const std::string& message) const {
    return FilterError(ColumnOf(text_, at), message);
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  std::string_view Word() {
    const size_t from = pos_;
    while (pos_ < text_.size() && IsWordChar(text_[pos_])) ++pos_;
    return text_.substr(from, pos_ - from);
  }

  // What lies at the position, for a message: 'xyz' (up to the next blank)
  // or "the end of the filter".
  std::string Found() const {
    if (pos_ >= text_.size()) return "the end of the filter";
    size_t to = pos_ + 1;
    // A word is shown whole; anything else is one character, taken with its continuation bytes so
    // the message never cuts a UTF-8 sequence.
    if (IsWordChar(text_[pos_])) {
      while (to < text_.size() && IsWordChar(text_[to])) ++to;
    } else {
      while (to < text_.size() && (static_cast<unsigned char>(text_[to]) & 0xC0) == 0x80) ++to;
    }
    return "'" + std::string(text_.substr(pos_, to - pos_)) + "'";
  }

  void Equals(const std::string& after) {
    SkipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '=') throw Error(pos_, "expected '=' after '" + after + "', found " + Found());
    ++pos_;
  }

  // A decimal number from `lo` to `hi`.
  uint32_t Number(uint32_t lo, uint32_t hi, const std::string& what) {
    const size_t from = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0) ++pos_;
    // Refuses `5x` as a whole instead of reading 5 and leaving the x to confuse the next step.
    const bool more_word = pos_ < text_.size() && IsWordChar(text_[pos_]);
    const std::string digits(text_.substr(from, pos_ - from));
    const std::string range = " (" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    if (digits.empty() || more_word) {
      pos_ = from;
      throw Error(from, "expected " + what + range + ", found " + Found());
    }
    errno = 0;
    // Bounds are 32-bit and so have at most ten digits. A longer run, leading zeros included,
    // becomes the largest value and fails the range check below.
    const unsigned long long v = digits.size() > 10 ? ~0ull : std::strtoull(digits.c_str(), nullptr, 10);
    if (errno != 0 || v < lo || v > hi) throw Error(from, what + " " + digits + " is out of range" + range);
    return static_cast<uint32_t>(v);
  }

  // Whatever follows the '=' is the value, even a keyword: `body= and` looks for "and". Only
  // quotes can give an empty value or one with blanks.
  std::string Value(const std::string& after) {
    SkipBlanks();
    if (pos_ >= text_.size()) throw Error(pos_, "expected a value after '" + after + "=', found the end of the filter");
    const char quote = text_[pos_];
    if (quote == '\'' || quote == '"') {
      // Kept so that a missing closing quote is reported where the value opens, not at the end of
      // the text.
      const size_t open = pos_++;
      std::string out;
      for (;;) {
        if (pos_ >= text_.size()) {
          throw Error(open, std::string("the value quoted here has no closing ") + quote + ": add one (" + quote + quote +
                                " inside stands for one " + quote + ")");
        }
        const char c = text_[pos_++];
        if (c != quote) {
          // A quote followed by the same quote is text: 'it''s' gives it's. A single one ends the
          // value, and no blank need follow it.
          out += c;
        } else if (pos_ < text_.size() && text_[pos_] == quote) {
          out += quote;
          ++pos_;
        } else {
          return out;
        }
      }
    }
    const size_t from = pos_;
    // Only a blank ends an unquoted value, so `attr7=a=b` has the value a=b, and a closing
    // parenthesis would be part of it too.
    while (pos_ < text_.size() && !IsBlank(text_[pos_])) {
      if (text_[pos_] == '\'' || text_[pos_] == '"') {
        throw Error(pos_, "a quote inside a value: quote the whole value ('a b', \"it's\")");
      }
      ++pos_;
    }
    return std::string(text_.substr(from, pos_ - from));
  }

  void Term(FilterGroup& group, size_t* category_at) {
    SkipBlanks();
    const size_t at = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '(' || text_[pos_] == ')')) {
      throw Error(at, "parentheses are not part of a filter: write groups joined by 'or', each a list of terms "
                      "joined by 'and' ('and' binds tighter)");
    }
    const std::string_view word = Word();
    const std::string lower = Lower(word);
    if (word.empty()) throw Error(at, std::string("expected a term (") + kTermForms + "), found " + Found());
    if (lower == "and" || lower == "or") {
      throw Error(at, "expected a term (" + std::string(kTermForms) + ") before '" + lower + "'");
    }
    if (lower == "cat" || lower == "category") {
      // The "any" category doubles as "not set yet", which works because a category of 0 is
      // refused below.
      if (group.category != QRKHDA_MSG_CATEGORY_ANY) {
        throw Error(at, "this group tests the category already (at column " + std::to_string(ColumnOf(text_, *category_at)) +
                            "): a message has one category; join the alternatives with 'or'");
      }
      Equals(lower);
      SkipBlanks();
      // Catches a lone 0 to explain it; `05` goes on to Number and is read as 5.
      if (pos_ < text_.size() && text_[pos_] == '0' &&
          (pos_ + 1 >= text_.size() || !IsWordChar(text_[pos_ + 1]))) {
        throw Error(pos_, "category 0 cannot be searched for: 0 stands for any category in a filter (leave the "
                          "category out)");
      }
      group.category = Number(1, 0xFFFFFFFEu, "a category number");
      *category_at = at;
      return;
    }
    if (lower == "body") {
      Equals("body");
      group.tests.push_back({QRKHDA_MSG_ATTR_BODY_TEXT, Value("body")});
      return;
    }
    if (lower.rfind("attr", 0) == 0) {
      // Word took `attr7` in one piece, so the cursor goes back to just after the four letters.
      // The number must follow them directly: `attr 7` is refused.
      pos_ = at + 4;
      // The library writes the ID it compares as a signed 32-bit number.
      const uint32_t id = Number(0, 0x7FFFFFFFu, "an attribute number after 'attr' (attr7=3)");
      if (pos_ < text_.size() && text_[pos_] == '@') {
        throw Error(pos_, "the search compares the attribute ID before '@' only: write attr" + std::to_string(id) +
                              " (it matches " + std::to_string(id) + " and " + std::to_string(id) + "@anything)");
      }
      const std::string name = "attr" + std::to_string(id);
      Equals(name);
      group.tests.push_back({id, Value(name)});
      return;
    }
    pos_ = at;
    throw Error(at, "unknown term " + Found() + ": expected " + kTermForms);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<FilterGroup> ParseFilter(std::string_view text) { return Parser(text).Parse(); }

std::string DescribeFilterError(std::string_view text, const FilterError& error) {
  std::string out = "filter: column " + std::to_string(error.column()) + ": " + error.what() + "\n  ";
  // Every blank becomes one space, so a tab or line break in the filter cannot shift the caret.
  // For `cat=5 xor` the error is at column 7, and six spaces put the caret under the x.
  for (char c : text) out += IsBlank(c) ? ' ' : c;
  out += "\n  " + std::string(error.column() - 1, ' ') + "^";
  return out;
}

// Fills three parallel arrays, one index per entry. `cat=5 and body=a and attr7=3 or cat=6` makes
// three: body "a" with category 5, attribute 7 "3" continuing the group, and body "*" with
// category 6.
BuiltFilter::BuiltFilter(const std::vector<FilterGroup>& groups) {
  for (const FilterGroup& group : groups) {
    std::vector<FilterTest> tests = group.tests;
    // A category travels on a test's entry, so without this one the group would leave no trace in
    // the filter.
    if (tests.empty()) tests.push_back({QRKHDA_MSG_ATTR_BODY_TEXT, "*"});
    for (size_t i = 0; i < tests.size(); ++i) {
      attr_ids_.push_back(tests[i].attribute);
      categories_.push_back(i == 0 ? group.category : QRKHDA_MSG_CATEGORY_CONTINUE);
      VARIANT v;
      VariantInit(&v);
      values_.push_back(v);
      const WString wide = Wide(tests[i].pattern);
      values_.back().bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      if (values_.back().bstrVal == nullptr) {
        // The destructor does not run when the constructor throws, so the strings made so far are
        // freed here.
        for (VARIANT& made : values_) VariantClear(&made);
        throw Failure(E_OUTOFMEMORY, "making the filter: " + CodeName(E_OUTOFMEMORY));
      }
      // Set only once the string exists: until then the VARIANT is empty and VariantClear has
      // nothing to free.
      values_.back().vt = VT_BSTR;
    }
  }
  // The pointers are taken after the last push_back, since a growing vector moves its elements.
  // They point into this object, so the filter from get() is valid only while it lives.
  filter_.count = static_cast<DWORD>(attr_ids_.size());
  filter_.attrIds = attr_ids_.data();
  filter_.values = values_.data();
  filter_.categories = categories_.data();
}

BuiltFilter::~BuiltFilter() {
  for (VARIANT& v : values_) VariantClear(&v);
  values_.clear();
}

}  // namespace qhda
