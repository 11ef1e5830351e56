// The close engine's configuration lines (Close.conf).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CloseConfig.h"
#include "wide.h"

namespace {

using qrkclose::CloseConfig;
using qrkclose::ConfigProblem;

// The text mixes both line endings, a whole-line comment, a blank line, a comment after a setting,
// and a quoted ID with escaped quotes.
TEST(CloseConfig, ItemsSettingsAndComments) {
  std::vector<ConfigProblem> problems;
  const CloseConfig c = qrkclose::ParseConfigText(
      "# close data\n"
      "timer 15\r\n"
      "records day 400\n"
      "\n"
      "close 10 Plant.Temp hour,day,month   # all three\n"
      "close 0 \"Tank \\\"A\\\" level\" month\n",
      problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(c.timerSeconds, 15u);
  EXPECT_EQ(c.recordCounts[0], qrkclose::kDefaultRecordCounts[0]);
  // The arrays are indexed hour, day, month, so "records day" changes the middle entry and leaves
  // its neighbours at their defaults.
  EXPECT_EQ(c.recordCounts[1], 400u);
  EXPECT_EQ(c.recordCounts[2], qrkclose::kDefaultRecordCounts[2]);
  ASSERT_EQ(c.items.size(), 2u);
  EXPECT_EQ(c.items[0].ansiId, "Plant.Temp");
  EXPECT_EQ(c.items[0].wideId, qrktest::WString(QRK_W("Plant.Temp")));
  EXPECT_EQ(c.items[0].period, 10u);
  EXPECT_TRUE(c.items[0].kinds[0] && c.items[0].kinds[1] && c.items[0].kinds[2]);
  // Comment and blank lines count too, so reported numbers match what an editor shows.
  EXPECT_EQ(c.items[0].line, 5);
  EXPECT_EQ(c.items[1].ansiId, "Tank \"A\" level");
  EXPECT_EQ(c.items[1].period, 0u);
  EXPECT_FALSE(c.items[1].kinds[0]);
  EXPECT_FALSE(c.items[1].kinds[1]);
  EXPECT_TRUE(c.items[1].kinds[2]);
}

TEST(CloseConfig, AByteOrderMarkBeforeTheFirstLine) {
  std::vector<ConfigProblem> problems;
  // The mark must be dropped before the keyword is read, or the line would be refused. In the
  // literal, the hex escape ends at the t because that is no hex digit; a keyword starting with a
  // to f would need the string split there.
  const CloseConfig c = qrkclose::ParseConfigText("\xEF\xBB\xBFtimer 5\n", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(c.timerSeconds, 5u);
}

TEST(CloseConfig, DefaultsWithoutSettings) {
  std::vector<ConfigProblem> problems;
  const CloseConfig c = qrkclose::ParseConfigText("", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(c.items.empty());
  EXPECT_EQ(c.timerSeconds, qrkclose::kDefaultTimerSeconds);
}

struct BadLine {
  const char* line;
  const char* says;  // part of the error text
};

// The numeric rows lie just outside their limits, such as 3601 for a period and 86401 for the
// timer. Kinds are case-sensitive, and an empty entry in their list is an error, not skipped.
const BadLine kBadLines[] = {
    {"close 10 A", "expected: close"},
    {"close 10 A hour extra", "expected: close"},
    {"close 3601 A hour", "period"},
    {"close -1 A hour", "period"},
    {"close 10 A week", "unknown close kind"},
    {"close 10 A hour,,day", "unknown close kind"},
    {"close 10 A hour,", "unknown close kind"},
    {"close 10 A Hour", "unknown close kind"},
    {"close 10 A day,day", "given twice"},
    {"close 10 a/b hour", "cannot be a file name"},
    {"close 10 .. hour", "cannot be a file name"},
    {"close 10 \"\" hour", "empty or not UTF-8"},
    {"close 10 \"\xff\" hour", "empty or not UTF-8"},
    {"close 10 \"A hour", "unterminated"},
    {"close 10 A\"B hour", "stray quote"},
    {"timer 0", "timer"},
    {"timer 86401", "timer"},
    {"timer", "timer"},
    {"records week 10", "records"},
    {"records hour 0", "records"},
    {"records hour 1000001", "records"},
    {"item 10 A R8 100", "unknown keyword"},
};

TEST(CloseConfig, LinesThatCannotBeUsedLeaveTheConfigurationAlone) {
  for (const BadLine& b : kBadLines) {
    // Each line gets a fresh configuration, so a change that slipped through cannot be blamed on
    // another line.
    CloseConfig c;
    std::string error;
    EXPECT_FALSE(qrkclose::ApplyConfigLine(b.line, 1, c, error)) << b.line;
    EXPECT_NE(error.find(b.says), std::string::npos) << b.line << " -> " << error;
    // Holds even when the fault comes late in the line: in "hour,,day" the first kind is valid,
    // but no half-filled item may remain.
    EXPECT_TRUE(c.items.empty()) << b.line;
    EXPECT_EQ(c.timerSeconds, qrkclose::kDefaultTimerSeconds) << b.line;
    EXPECT_EQ(c.recordCounts[0], qrkclose::kDefaultRecordCounts[0]) << b.line;
  }
}

TEST(CloseConfig, ASecondLineForTheSameItemIsSkippedAndNamed) {
  std::vector<ConfigProblem> problems;
  const CloseConfig c = qrkclose::ParseConfigText(
      "close 10 A hour\n"
      "close 20 B day\n"
      "close 30 A month\n"
      "bogus\n",
      problems);
  ASSERT_EQ(c.items.size(), 2u);
  EXPECT_EQ(c.items[0].ansiId, "A");
  EXPECT_TRUE(c.items[0].kinds[0]);
  // The month of the refused line must not be merged into the first entry.
  EXPECT_FALSE(c.items[0].kinds[2]);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].line, 3);
  // The message points back to the line that configured the item first.
  EXPECT_NE(problems[0].text.find("line 1"), std::string::npos) << problems[0].text;
  EXPECT_EQ(problems[1].line, 4);
}

}  // namespace
