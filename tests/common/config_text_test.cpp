// The words of an engine configuration line, with and without key="value"
// words: what each form accepts, what it refuses and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QRVConfigText.h"

namespace {

using qrvconfig::ConfigWord;

// One input line with the outcome expected from each of the two tokenizers. A null error means the
// line is accepted; when an error is given, the word list beside it is not compared and stays {}.
struct WordsCase {
  const char* line;
  // Plain words: the words, or the refusal.
  std::vector<std::string> plain;
  // Null with an empty list expects success with no words, as for a blank or comment line; {""}
  // instead expects one empty word, which is what a bare pair of quotes gives.
  const char* plainError;
  // With keys: key=text pairs ("text" alone for a word without key), or the refusal.
  std::vector<std::string> keyed;
  // The two forms can refuse the same line differently: k="open is a stray quote in the plain
  // form, but with keys the quote may follow the =, so the missing end is what gets reported.
  const char* keyedError;
};

// A key with empty text still shows its =, so description="" becomes "description=".
std::string Show(const ConfigWord& w) { return w.key.empty() ? w.text : w.key + "=" + w.text; }

TEST(ConfigText, WordsOfALineWithAndWithoutKeys) {
  const WordsCase cases[] = {
      {"", {}, nullptr, {}, nullptr},
      {"   \t ", {}, nullptr, {}, nullptr},
      {"# a comment", {}, nullptr, {}, nullptr},
      {"item 10 Temp R8 100", {"item", "10", "Temp", "R8", "100"}, nullptr,
       {"item", "10", "Temp", "R8", "100"}, nullptr},
      {"a\tb  # rest is a comment", {"a", "b"}, nullptr, {"a", "b"}, nullptr},
      {"a#b", {"a#b"}, nullptr, {"a#b"}, nullptr},  // '#' inside a word is no comment
      {R"("two words" x)", {"two words", "x"}, nullptr, {"two words", "x"}, nullptr},
      {R"("say \"hi\" \\ \n")", {R"(say "hi" \ \n)"}, nullptr, {R"(say "hi" \ \n)"}, nullptr},
      {R"("")", {""}, nullptr, {""}, nullptr},
      {R"(units="deg C" x)", {}, "stray quote", {"units=deg C", "x"}, nullptr},
      {R"(description="")", {}, "stray quote", {"description="}, nullptr},
      {R"(a"b")", {}, "stray quote", {}, R"(stray quote in "a")"},
      {R"(="x")", {}, "stray quote", {}, R"(stray quote in "=")"},
      {R"("open)", {}, "unterminated quoted text", {}, "unterminated quoted text"},
      {R"(k="open)", {}, "stray quote", {}, "unterminated quoted text"},
      {R"("a"b)", {}, "missing space after quoted text", {}, "missing space after quoted text"},
      {R"(k="a"b)", {}, "stray quote", {}, "missing space after quoted text"},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words;
    std::string error;
    const bool plainOk = qrvconfig::Tokenize(c.line, words, error);
    if (c.plainError == nullptr) {
      EXPECT_TRUE(plainOk) << error;
      EXPECT_EQ(words, c.plain);
    } else {
      EXPECT_FALSE(plainOk);
      EXPECT_EQ(error, c.plainError);
    }

    std::vector<ConfigWord> keyed;
    // The string is shared by both calls; a message left by the first could otherwise satisfy the
    // second check, since "open is refused with the same text in both forms.
    error.clear();
    const bool keyedOk = qrvconfig::TokenizeWithKeys(c.line, keyed, error);
    if (c.keyedError == nullptr) {
      EXPECT_TRUE(keyedOk) << error;
      std::vector<std::string> shown;
      for (const ConfigWord& w : keyed) shown.push_back(Show(w));
      EXPECT_EQ(shown, c.keyed);
    } else {
      EXPECT_FALSE(keyedOk);
      EXPECT_EQ(error, c.keyedError);
    }
  }
}

// Both limits count: 4294967296 has ten digits but exceeds 32 bits, while 00000000001 is only 1
// but has eleven digits. Leading zeros do not mean octal, so 0042 is 42.
TEST(ConfigText, NumbersAreUnsignedDecimalsOf32Bits) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},           {"42", true, 42},      {"0042", true, 42},
      {"4294967295", true, 4294967295u},                {"4294967296", false, 0},
      {"00000000001", false, 0},  // more than ten digits
      {"", false, 0},           {"-1", false, 0},      {"+1", false, 0},
      {"1.5", false, 0},        {" 1", false, 0},      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = qrvconfig::ParseNumber(c.text);
    // Must be an ASSERT: it ends the test before an empty result could be dereferenced below.
    ASSERT_EQ(n.has_value(), c.valid);
    // The 0 in the refused rows is a filler and is not compared.
    if (c.valid) {
      EXPECT_EQ(*n, c.value);
    }
  }
}

}  // namespace
