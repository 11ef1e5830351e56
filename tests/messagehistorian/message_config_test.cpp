// The message historian's configuration lines (Message.conf).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageConfig.h"
#include "wide.h"

namespace {

using qrkmsg::ConfigProblem;
using qrkmsg::MessageConfig;
using qrktest::W;

// Text held in memory goes through ParseConfigText, which returns a MessageConfig and appends what
// it could not use to a problem list; the tests check both sides. One test parses a text full of
// accepted spellings, one parses empty text to see the defaults, and one places a single bad line
// between good ones, so that both the error and the survival of its neighbours show. No file is
// opened, and each parse starts with its own problem list and result.
TEST(MessageConfig, CategoriesAttributesSettingsAndComments) {
  std::vector<ConfigProblem> problems;
  // The text mixes a byte order mark, a CR LF ending, a trailing comment and a blank line, and the
  // parser must get past them all without a problem. The last literal is split before "e" because
  // a hex escape takes in every hex digit that follows it.
  const MessageConfig c = qrkmsg::ParseConfigText(
      "\xEF\xBB\xBF# messages of the plant\n"
      "records 500\r\n"
      "textbytes 524288\n"
      "cache 10   # small\n"
      "\n"
      "category 5 \"Process alarm\"\n"
      "attribute 5 7 I4 \"Tank number\"\n"
      "attribute 5 9 r8 \"Level \\\"in\\\" %\"\n"
      "attribute 5 11 17 Byte\n"
      "category 6 \"\"\n"
      "category 4294967294 \"Gr\xC3\xB6\xC3\x9F" "e\"\n",
      problems);
  // Calling front() here is sound because the streamed message is evaluated only when the check
  // fails, which means the list has an entry.
  EXPECT_TRUE(problems.empty()) << problems.front().text;
  EXPECT_EQ(c.entryCount, 500u);
  EXPECT_EQ(c.textAreaSize, 524288u);
  EXPECT_EQ(c.cacheSize, 10u);
  ASSERT_EQ(c.categories.size(), 3u);
  EXPECT_EQ(c.categories[0].id, 5u);
  EXPECT_EQ(c.categories[0].description, W(u"Process alarm"));
  EXPECT_EQ(c.categories[0].line, 6);
  ASSERT_EQ(c.categories[0].attributes.size(), 3u);
  EXPECT_EQ(c.categories[0].attributes[0].id, 7u);
  EXPECT_EQ(c.categories[0].attributes[0].type, VT_I4);
  // The type was written "r8", so type names match without regard to case; two checks on, the
  // plain number 17 stands for VT_UI1.
  EXPECT_EQ(c.categories[0].attributes[1].type, VT_R8);
  EXPECT_EQ(c.categories[0].attributes[1].description, W(u"Level \"in\" %"));
  EXPECT_EQ(c.categories[0].attributes[2].type, VT_UI1);
  EXPECT_EQ(c.categories[0].attributes[2].description, W(u"Byte"));
  EXPECT_TRUE(c.categories[1].description.empty());
  EXPECT_TRUE(c.categories[1].attributes.empty());
  EXPECT_EQ(c.categories[2].id, 4294967294u);
  EXPECT_EQ(c.categories[2].description, W(u"Gr\u00f6\u00dfe"));
  // Comparing addresses shows that Find returns a pointer into the categories vector, not to a
  // copy.
  EXPECT_EQ(c.Find(6), &c.categories[1]);
  EXPECT_EQ(c.Find(7), nullptr);
}

TEST(MessageConfig, DefaultsWithoutSettings) {
  std::vector<ConfigProblem> problems;
  const MessageConfig c = qrkmsg::ParseConfigText("", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(c.categories.empty());
  EXPECT_EQ(c.entryCount, kQRVSMsgDefaultEntries);
  EXPECT_EQ(c.textAreaSize, kQRVSMsgDefaultTextAreaSize);
  EXPECT_EQ(c.cacheSize, qrkmsg::kDefaultCacheSize);
}

struct BadLine {
  const char* line;
  const char* says;  // part of the error text
};

// Each after "category 5 Alarm" and "attribute 5 7 I4 Tank".
const BadLine kBadLines[] = {
    {"category 6", "expected: category"},
    {"category 6 a b", "expected: category"},
    {"category 0 Any", "1..4294967294"},
    {"category 4294967295 Continue", "1..4294967294"},
    {"category 4294967296 Big", "1..4294967294"},
    {"category -1 Minus", "1..4294967294"},
    {"category 5 Again", "already configured on line 1"},
    {"category 6 \"\xff\"", "not UTF-8"},
    {"attribute 6 1 I4 X", "not configured on a line before"},
    {"attribute x 1 I4 X", "not configured on a line before"},
    {"attribute 5 32 BSTR Body", "not 32"},
    {"attribute 5 0 I4 Zero", "not 32"},
    {"attribute 5 7 I4 Again", "already configured on line 2"},
    {"attribute 5 8 I8 Wide", "unknown type"},
    {"attribute 5 8 20 Wide", "unknown type"},
    {"attribute 5 8 I4", "expected: attribute"},
    {"records 0", "records"},
    {"records 16777217", "records"},
    {"textbytes 262143", "textbytes"},
    {"textbytes 262146 7", "textbytes"},
    {"textbytes 262147", "even"},
    {"textbytes 1073741826", "textbytes"},
    {"cache 0", "cache"},
    {"cache 65537", "cache"},
    {"cache ten", "cache"},
    {"message 5 x", "unknown keyword"},
    {"category 6 \"Alarm", "unterminated"},
    {"category 6 Al\"arm", "stray quote"},
    {"category 6 \"Alarm\"x", "missing space"},
};

TEST(MessageConfig, LinesThatCannotBeUsedAreSkippedAndLeaveTheRest) {
  for (const BadLine& bad : kBadLines) {
    SCOPED_TRACE(bad.line);
    std::vector<ConfigProblem> problems;
    const MessageConfig c = qrkmsg::ParseConfigText(
        std::string("category 5 Alarm\nattribute 5 7 I4 Tank\n") + bad.line + "\ncategory 9 After\n", problems);
    // Exactly one problem per bad line: a rejected line must not set off further errors on the
    // good line after it.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].line, 3);
    EXPECT_NE(problems[0].text.find(bad.says), std::string::npos) << problems[0].text;
    // The line changed nothing; the lines around it count.
    ASSERT_EQ(c.categories.size(), 2u);
    EXPECT_EQ(c.categories[0].attributes.size(), 1u);
    EXPECT_EQ(c.categories[1].id, 9u);
    EXPECT_EQ(c.entryCount, kQRVSMsgDefaultEntries);
    EXPECT_EQ(c.textAreaSize, kQRVSMsgDefaultTextAreaSize);
    EXPECT_EQ(c.cacheSize, qrkmsg::kDefaultCacheSize);
  }
  std::vector<ConfigProblem> problems;
  // The explicit length 17 (8 characters for the first line, 9 for the second) keeps the embedded
  // NUL, where a plain C string would end.
  qrkmsg::ParseConfigText(std::string("cache 5\ncache\0 6\n", 17), problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].text.find("NUL"), std::string::npos);
}

}  // namespace
