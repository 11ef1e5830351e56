// The filter text of `qhda messages search`: the groups it parses into
// ('and' binding tighter than 'or'), the MessageFilter entries they make
// (a group's category on its first entry, the rest continuing it), and the
// refusals with the column they point at.
#include "msg_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qhda.h"

namespace {

using qhda::FilterError;
using qhda::FilterGroup;
using qhda::ParseFilter;

// The parse cases below spell the attribute ID of a body term as a literal 32, while the library
// entries in the last test are compared with this constant.
constexpr DWORD kBody = QRKHDA_MSG_ATTR_BODY_TEXT;

// A group as text: "cat 5: 32='*alarm*' 7='3'" (cat 0 for any).
std::string Show(const std::vector<FilterGroup>& groups) {
  std::string out;
  for (const FilterGroup& g : groups) {
    // The bar stands between groups only, so the text also shows where one 'or' alternative ends
    // and the next begins. A group that tests nothing but its category stops at the colon, as in
    // "cat 5:".
    out += (out.empty() ? "" : " | ") + std::string("cat ") + std::to_string(g.category) + ":";
    // Patterns are printed raw, without escaping: the filter body='a ''b''' holds the pattern a
    // 'b' and shows as 32='a 'b''.
    for (const qhda::FilterTest& t : g.tests) out += " " + std::to_string(t.attribute) + "='" + t.pattern + "'";
  }
  return out;
}

// The second field is compared with the whole output of Show, so the order of groups and tests
// counts as well as their content.
struct Good {
  const char* text;
  const char* groups;
};

// The first two cases put the 'and' pair on either side of the 'or' to show that precedence does
// not depend on position. Others fix that keywords ignore case, that a doubled quote inside quotes
// stands for one, and that an unquoted value may itself hold '=', so body=a=b searches for a=b.
TEST(MessageFilterText, ParsesIntoGroupsOfTerms) {
  const Good cases[] = {
      {"cat=5 and body='*alarm*' or attr7=3", "cat 5: 32='*alarm*' | cat 0: 7='3'"},
      {"attr7=3 or cat=5 and body=*alarm*", "cat 0: 7='3' | cat 5: 32='*alarm*'"},
      {"CAT = 5", "cat 5:"},
      {"category=4294967294", "cat 4294967294:"},
      {"body=\"it's\"", "cat 0: 32='it's'"},
      {"body='a ''b'''", "cat 0: 32='a 'b''"},
      {"body=''", "cat 0: 32=''"},
      {"attr12=2.5* AND category=9", "cat 9: 12='2.5*'"},
      {"attr0=x", "cat 0: 0='x'"},
      {"body=x or body=y OR body=z", "cat 0: 32='x' | cat 0: 32='y' | cat 0: 32='z'"},
      {"  body=é*\tand attr3=#  ", "cat 0: 32='é*' 3='#'"},
      {"body=a=b", "cat 0: 32='a=b'"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(ParseFilter(c.text)), c.groups);
  }
}

struct Bad {
  const char* text;
  // Counted from 1. An error at the end of the filter points one past the last character: "cat=5
  // and" has 9 characters, so its missing term is at column 10.
  size_t column;
  const char* message;  // the start of the message
};

// The check for a repeated category starts afresh after each 'or'. In "cat=5 or cat=6 and body=a
// and cat=7" the clash at column 31 is with the cat=6 at column 10, not with the cat=5 at column
// 1.
TEST(MessageFilterText, RefusalsPointAtTheirColumn) {
  const Bad cases[] = {
      {"", 1, "expected a term (cat=N, body=PATTERN or attrN=PATTERN), found the end of the filter"},
      {"cat=5 and", 10, "expected a term (cat=N, body=PATTERN or attrN=PATTERN), found the end of the filter"},
      {"cat=5 xor body=a", 7, "expected 'and', 'or' or the end of the filter, found 'xor'"},
      {"body=a body=b", 8, "expected 'and', 'or' or the end of the filter, found 'body'"},
      {"kat=5", 1, "unknown term 'kat': expected cat=N, body=PATTERN or attrN=PATTERN"},
      {"cat 5", 5, "expected '=' after 'cat', found '5'"},
      {"cat=x", 5, "expected a category number (1 to 4294967294), found 'x'"},
      {"cat=5x", 5, "expected a category number (1 to 4294967294), found '5x'"},
      {"cat=0", 5, "category 0 cannot be searched for"},
      {"cat=4294967295", 5, "a category number 4294967295 is out of range (1 to 4294967294)"},
      {"cat=5 and cat=6", 11, "this group tests the category already (at column 1)"},
      {"cat=5 or cat=6 and body=a and cat=7", 31, "this group tests the category already (at column 10)"},
      {"body='abc", 6, "the value quoted here has no closing '"},
      {"body=\"abc", 6, "the value quoted here has no closing \""},
      {"body=", 6, "expected a value after 'body=', found the end of the filter"},
      {"body=a'b", 7, "a quote inside a value"},
      {"attr=3", 5, "expected an attribute number after 'attr' (attr7=3) (0 to 2147483647), found '='"},
      {"attr2147483648=3", 5, "an attribute number after 'attr' (attr7=3) 2147483648 is out of range"},
      {"attr7@x=3", 6, "the search compares the attribute ID before '@' only: write attr7"},
      {"(cat=5)", 1, "parentheses are not part of a filter"},
      {"or cat=5", 1, "expected a term (cat=N, body=PATTERN or attrN=PATTERN) before 'or'"},
      // Columns count characters, not bytes.
      {"body='é' andx", 10, "expected 'and', 'or' or the end of the filter, found 'andx'"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseFilter(c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const FilterError& e) {
      EXPECT_EQ(e.column(), c.column);
      // With a start position of 0, rfind can match only at the very beginning, which makes this a
      // prefix test; a case may leave out the tail of its message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(MessageFilterText, TheDescriptionPutsACaretUnderTheColumn) {
  const std::string text = "cat=5 and\tcat=6";
  try {
    ParseFilter(text);
    FAIL() << "accepted";
  } catch (const FilterError& e) {
    const std::string d = qhda::DescribeFilterError(text, e);
    EXPECT_EQ(d.rfind("filter: column 11: this group tests the category already", 0), 0u) << d;
    // The tab is printed as a single space, which keeps one output cell per character. The caret
    // line is therefore the indent of 2 plus 10 spaces for column 11.
    EXPECT_NE(d.find("\n  cat=5 and cat=6\n            ^"), std::string::npos) << d;
  }
}

// What the library gets: one entry per test, the group's category on the
// first, QRKHDA_MSG_CATEGORY_CONTINUE on the others, a category-only group as
// the body matching "*", every value a BSTR pattern.
TEST(MessageFilterText, GroupsBecomeRunsOfFilterEntries) {
  // Three groups become four entries: two tests for the first, a stand-alone body "*" for cat=9,
  // which has no test of its own, and one for attr8, which names no category and so gets
  // QRKHDA_MSG_CATEGORY_ANY.
  const qhda::BuiltFilter built(ParseFilter("cat=5 and body='*alarm*' and attr7=3 or cat=9 or attr8=x"));
  const MessageFilter* f = built.get();
  // Must stop the test on a mismatch, because the loop indexes the four-element arrays by this
  // count.
  ASSERT_EQ(f->count, 4u);
  const DWORD ids[] = {kBody, 7, kBody, 8};
  const DWORD categories[] = {5, QRKHDA_MSG_CATEGORY_CONTINUE, 9, QRKHDA_MSG_CATEGORY_ANY};
  const char* values[] = {"*alarm*", "3", "*", "x"};
  for (DWORD i = 0; i < f->count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f->attrIds[i], ids[i]);
    EXPECT_EQ(f->categories[i], categories[i]);
    // The type is asserted before bstrVal is read, since that member of the VARIANT union is
    // meaningful only for VT_BSTR.
    ASSERT_EQ(f->values[i].vt, VT_BSTR);
    EXPECT_EQ(qhda::Narrow(f->values[i].bstrVal), values[i]);
  }
}

}  // namespace
