// The wildcard matcher of item patterns and message filters: the defined
// cases, and agreement with plain backtracking over generated pairs.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "QRKHDAWildcard.h"

namespace {

using qrkhda::MatchWildcard;

// The matching rules written out as plainly as they are defined: one byte of
// the pattern at a time, and for a star every run length from the shortest
// by recursion. Exponential on many stars; used on short strings only.
int Reference(const char* text, const char* pattern, int caseSensitive) {
  for (;;) {
    unsigned char pc = static_cast<unsigned char>(*pattern++);
    if (!caseSensitive) pc = static_cast<unsigned char>(std::toupper(pc));
    if (pc == '\0') return *text == '\0' ? 1 : 0;
    if (pc == '?') {
      if (*text == '\0') return 0;
      ++text;
    } else if (pc == '#') {
      if (*text < '0' || *text > '9') return 0;
      ++text;
    } else if (pc == '*') {
      if (*text != '\0') {
        for (const char* at = text; *at != '\0'; ++at) {
          if (Reference(at, pattern, caseSensitive)) return 1;
        }
        while (*text != '\0') ++text;
      }
    } else {
      unsigned char tc = static_cast<unsigned char>(*text);
      if (!caseSensitive) tc = static_cast<unsigned char>(std::toupper(tc));
      if (tc != pc) return 0;  // the end of the text never equals a pattern byte
      ++text;
    }
  }
}

struct WildcardCase {
  const char* pattern;
  const char* text;
  int caseSensitive;
  BOOL expected;
};

TEST(MatchWildcard, DefinedCases) {
  const WildcardCase cases[] = {
      {"", "", 1, TRUE},
      {"", "a", 1, FALSE},
      {"*", "", 1, TRUE},
      {"**", "", 1, TRUE},
      {"***", "", 1, TRUE},
      {"?", "", 1, FALSE},
      {"#", "", 1, FALSE},
      {"a", "", 1, FALSE},
      {"*", "anything at all", 1, TRUE},
      {"#", "7", 1, TRUE},
      {"#", "a", 1, FALSE},
      {"#", "\x80", 1, FALSE},
      {"#", "\xB9", 1, FALSE},
      {"#", "\xFF", 1, FALSE},
      {"???", "abc", 1, TRUE},
      {"???", "ab", 1, FALSE},
      {"???", "abcd", 1, FALSE},
      {"A*", "abc", 1, FALSE},
      {"A*", "abc", 0, TRUE},
      {"a*", "ABC", 0, TRUE},
      {"*.dat", "x.dat.bak", 1, FALSE},
      {"*.dat*", "x.dat.bak", 1, TRUE},
      {"[ab]", "[ab]", 1, TRUE},
      {"[ab]", "a", 1, FALSE},
      {"\\*", "\\x", 1, TRUE},  // no escape character: '\' is itself, the star a star
      {"a.c", "abc", 1, FALSE},
      {"*a*b*", "xaybz", 1, TRUE},
      {"*a*b*", "xbya", 1, FALSE},
      // Anchored at both ends.
      {"TAG", "TAG1", 1, FALSE},
      {"TAG", "XTAG", 1, FALSE},
      {"TAG#0#", "TAG101", 1, TRUE},
      {"TAG#0#", "TAG1010", 1, FALSE},
      {"A#B", "A#B", 1, FALSE},  // '#' wants a digit; equality is the caller's test
      {"A#B", "A5B", 1, TRUE},
      {"*101", "TAG101", 1, TRUE},
      {"tag*", "TAG101", 1, FALSE},
      {"*?", "", 1, FALSE},
      {"*?", "x", 1, TRUE},
      {"*#", "abc1", 1, TRUE},
      {"*#", "abc", 1, FALSE},
      {"a*a", "a", 1, FALSE},
      {"a*a", "aa", 1, TRUE},
      {"*ab", "aab", 1, TRUE},   // the star must give back what it took
      {"*aab", "aaab", 1, TRUE},
      {"?*?", "ab", 1, TRUE},
      {"?*?", "a", 1, FALSE},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(MatchWildcard(c.text, c.pattern, c.caseSensitive), c.expected)
        << "pattern '" << c.pattern << "' text '" << c.text << "' caseSensitive " << c.caseSensitive;
    EXPECT_EQ(Reference(c.text, c.pattern, c.caseSensitive), c.expected ? 1 : 0)
        << "reference disagrees with the table: '" << c.pattern << "' '" << c.text << "'";
  }
}

// Every pattern and text up to four bytes over a small alphabet that holds
// every kind of token: the answers are exactly the backtracking ones.
TEST(MatchWildcard, AgreesWithBacktrackingOnEveryShortPair) {
  const std::string patternBytes = "aA1*?#";
  const std::string textBytes = "aA1#*";
  auto all = [](const std::string& alphabet, size_t maxLength) {
    std::vector<std::string> out{""};
    for (size_t from = 0, length = 1; length <= maxLength; ++length) {
      const size_t to = out.size();
      for (size_t i = from; i < to; ++i) {
        for (char c : alphabet) out.push_back(out[i] + c);
      }
      from = to;
    }
    return out;
  };
  const std::vector<std::string> patterns = all(patternBytes, 4);
  const std::vector<std::string> texts = all(textBytes, 4);
  long disagreements = 0;
  for (int caseSensitive : {1, 0}) {
    for (const std::string& p : patterns) {
      for (const std::string& t : texts) {
        const int expected = Reference(t.c_str(), p.c_str(), caseSensitive);
        if ((MatchWildcard(t.c_str(), p.c_str(), caseSensitive) != 0) != (expected != 0)) {
          if (++disagreements <= 10) {
            ADD_FAILURE() << "pattern '" << p << "' text '" << t << "' caseSensitive " << caseSensitive
                          << ": expected " << expected;
          }
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

// Longer generated pairs, star-heavy patterns included, and texts built to
// match so both answers come up often.
TEST(MatchWildcard, AgreesWithBacktrackingOnGeneratedPairs) {
  std::mt19937 random(20240611);
  const std::string patternBytes = "ab1**?#";
  const std::string textBytes = "abB12";
  auto pick = [&](const std::string& from) { return from[random() % from.size()]; };
  long matches = 0, disagreements = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string pattern, text;
    const size_t patternLength = random() % 10;
    for (size_t i = 0; i < patternLength; ++i) pattern += pick(patternBytes);
    if (round % 2 == 0) {
      // A text the pattern may well match: expand every token.
      for (char c : pattern) {
        if (c == '*') {
          for (size_t n = random() % 3; n > 0; --n) text += pick(textBytes);
        } else if (c == '?') {
          text += pick(textBytes);
        } else if (c == '#') {
          text += static_cast<char>('0' + random() % 10);
        } else {
          text += c;
        }
      }
      if (random() % 4 == 0 && !text.empty()) text[random() % text.size()] = pick(textBytes);
    } else {
      for (size_t n = random() % 12; n > 0; --n) text += pick(textBytes);
    }
    const int caseSensitive = static_cast<int>(random() % 2);
    const int expected = Reference(text.c_str(), pattern.c_str(), caseSensitive);
    matches += expected;
    if ((MatchWildcard(text.c_str(), pattern.c_str(), caseSensitive) != 0) != (expected != 0)) {
      if (++disagreements <= 10) {
        ADD_FAILURE() << "pattern '" << pattern << "' text '" << text << "' caseSensitive "
                      << caseSensitive << ": expected " << expected;
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
  EXPECT_GT(matches, 20000);  // the generator really reaches both answers
}

// Patterns that make plain backtracking try every way of placing the stars:
// answered at once (a hang here means the matcher backtracks again).
TEST(MatchWildcard, ManyStarsAgainstLongTexts) {
  const std::string many(4000, 'a');
  EXPECT_FALSE(MatchWildcard(many.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", TRUE));
  EXPECT_TRUE(MatchWildcard((many + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", TRUE));
  EXPECT_FALSE(MatchWildcard(many.c_str(), "*?*?*?*?*?*?*?*?*?*?*?*?*?#", TRUE));
  EXPECT_TRUE(MatchWildcard((many + "7").c_str(), "*?*?*?*?*?*?*?*?*?*?*?*?*?#", TRUE));
  const std::string stars(3000, '*');
  EXPECT_TRUE(MatchWildcard(many.c_str(), stars.c_str(), TRUE));
  EXPECT_FALSE(MatchWildcard(many.c_str(), (stars + "b" + stars).c_str(), TRUE));
}

}  // namespace
