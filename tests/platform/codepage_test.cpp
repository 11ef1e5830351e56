// Code-page conversion: UTF-16 <-> the ANSI code page (UTF-8).
#include <gtest/gtest.h>
#include <qrkplatform/win32.h>

#include <string>
#include <vector>

#include "wide.h"
#include "windows_skip.h"

namespace {

using Bytes = std::string;
using Units = qrktest::WString;

// Checks WideCharToMultiByte and MultiByteToWideChar in both directions against tables of
// well-formed and ill-formed text, then at buffer ends, with bad arguments and in round trips.
// ToMulti and ToWide carry the table and round-trip tests: they ask for the size, convert into a
// buffer of that size and hand back count, error and text. The buffer and argument tests call the
// two functions directly, since they need sizes and pointers the helpers would never pass. Counts
// are UTF-16 units on the wide side and bytes on the other, and a terminated input has its NUL
// converted and counted too.
constexpr int kTerminated = -1;  // count meaning "NUL-terminated"

// Converts with a buffer of exactly the queried size; returns the result
// and sets *error to the last error of a failing call.
struct Result {
  // Bytes from ToMulti, UTF-16 units from ToWide; 0 means the call failed.
  int returned;
  DWORD error;
};

// Runs the usual two-call pattern: a null buffer of size 0 asks for the size, then the same
// arguments convert. When the size query fails, *out keeps its old content, so callers look at the
// returned count before they use the text.
Result ToMulti(const Units& in, int count, DWORD flags, Bytes* out, UINT cp = CP_UTF8) {
  // Clears an error left by an earlier call, so that the code returned on failure belongs to this
  // one.
  SetLastError(0);
  const int needed = WideCharToMultiByte(cp, flags, in.c_str(), count, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return {0, GetLastError()};
  // The extra element holds a '#' that lies outside the size passed to the call; if it changes,
  // the conversion wrote too far.
  std::vector<char> buffer(needed + 1, '#');
  const int written =
      WideCharToMultiByte(cp, flags, in.c_str(), count, buffer.data(), needed, nullptr, nullptr);
  EXPECT_EQ(written, needed);
  EXPECT_EQ(buffer[needed], '#') << "wrote past the size it asked for";
  // Assigning with an explicit length keeps NULs, both embedded ones and a converted terminator,
  // so that expected values can include them.
  out->assign(buffer.data(), written > 0 ? written : 0);
  return {written, written == 0 ? GetLastError() : 0};
}

// The mirror of ToMulti, with the same size query, guard element and untouched *out on a failed
// query. Here count is in bytes and the result in UTF-16 units, so a four-byte character returns
// 2.
Result ToWide(const Bytes& in, int count, DWORD flags, Units* out, UINT cp = CP_UTF8) {
  SetLastError(0);
  const int needed = MultiByteToWideChar(cp, flags, in.c_str(), count, nullptr, 0);
  if (needed == 0) return {0, GetLastError()};
  std::vector<WCHAR> buffer(needed + 1, u'#');
  const int written = MultiByteToWideChar(cp, flags, in.c_str(), count, buffer.data(), needed);
  EXPECT_EQ(written, needed);
  EXPECT_EQ(buffer[needed], u'#') << "wrote past the size it asked for";
  out->assign(buffer.data(), written > 0 ? written : 0);
  return {written, written == 0 ? GetLastError() : 0};
}

// ---- UTF-16 to UTF-8 ------------------------------------------------------

struct WideCase {
  const char* name;
  Units input;
  int count;        // kTerminated or a unit count
  Bytes expected;   // without the error flag
  bool illFormed;   // the error flag makes the call fail
};

// A terminated row expects the NUL in its output ("abc" gives 4 bytes), a counted one gets none
// added. In the ill-formed rows each unpaired surrogate becomes EF BF BD, and a good pair next to
// it must survive: D83D D83D DE00 gives one replacement for the first high, then the four bytes of
// the pair, 7 in all.
const WideCase kWideCases[] = {
    {"empty terminated", Units(), kTerminated, Bytes("\0", 1), false},
    {"ascii terminated", QRK_W("abc"), kTerminated, Bytes("abc\0", 4), false},
    {"ascii counted", QRK_W("abc"), 3, "abc", false},
    {"counted prefix", QRK_W("abcdef"), 2, "ab", false},
    {"embedded NUL counted", Units(QRK_W("a\0b"), 3), 3, Bytes("a\0b", 3), false},
    {"embedded NUL terminated stops", Units(QRK_W("a\0b"), 3), kTerminated, Bytes("a\0", 2), false},
    {"two-byte and three-byte", QRK_W("\u00E9\u20AC"), kTerminated, Bytes("\xC3\xA9\xE2\x82\xAC\0", 6), false},
    {"U+FFFF", QRK_W("\uFFFF"), 1, "\xEF\xBF\xBF", false},
    {"surrogate pair", QRK_W("\U0001F600"), kTerminated, Bytes("\xF0\x9F\x98\x80\0", 5), false},
    {"highest code point", QRK_W("\U0010FFFF"), 2, "\xF4\x8F\xBF\xBF", false},
    {"lone high at end", Units(1, u'\xD83D'), 1, "\xEF\xBF\xBD", true},
    {"lone high then ascii", Units({u'\xD83D', u'a'}), 2, "\xEF\xBF\xBD" "a", true},
    {"lone high then NUL", Units(1, u'\xD83D'), kTerminated, Bytes("\xEF\xBF\xBD\0", 4), true},
    {"lone low", Units({u'x', u'\xDE00', u'y'}), 3, "x\xEF\xBF\xBDy", true},
    {"pair reversed", Units({u'\xDE00', u'\xD83D'}), 2, "\xEF\xBF\xBD\xEF\xBF\xBD", true},
    {"two highs then low", Units({u'\xD83D', u'\xD83D', u'\xDE00'}), 3,
     "\xEF\xBF\xBD\xF0\x9F\x98\x80", true},
    {"count splits a pair", QRK_W("\U0001F600"), 1, "\xEF\xBF\xBD", true},
};

TEST(WideCharToMultiByte, ConvertsTableWithAndWithoutErrorFlag) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  for (const WideCase& c : kWideCases) {
    SCOPED_TRACE(c.name);
    // The ANSI code page is UTF-8 here, so both identifiers must give identical results; the skip
    // above leaves out systems where that does not hold.
    for (UINT cp : {CP_UTF8, CP_ACP}) {
      Bytes out;
      const Result r = ToMulti(c.input, c.count, 0, &out, cp);
      EXPECT_EQ(r.returned, static_cast<int>(c.expected.size()));
      EXPECT_EQ(out, c.expected);

      Bytes strict;
      // The second pass uses the same input with the error flag: ill-formed text must now fail the
      // whole call instead of being repaired, while well-formed text must convert exactly as
      // before.
      const Result s = ToMulti(c.input, c.count, WC_ERR_INVALID_CHARS, &strict, cp);
      if (c.illFormed) {
        EXPECT_EQ(s.returned, 0);
        EXPECT_EQ(s.error, ERROR_NO_UNICODE_TRANSLATION);
      } else {
        EXPECT_EQ(s.returned, static_cast<int>(c.expected.size()));
        EXPECT_EQ(strict, c.expected);
      }
    }
  }
}

// ---- UTF-8 to UTF-16 ------------------------------------------------------

struct MultiCase {
  const char* name;
  Bytes input;
  // kTerminated or a byte count; a count may end inside a sequence, as in the row that passes 1
  // for a two-byte character.
  int count;
  // Result without the error flag, with the converted NUL at the end when the input is terminated.
  Units expected;
  bool illFormed;
};

// Must stay above kMultiCases: that table calls Repl while it is being initialized, and globals of
// one source file are initialized in order of definition.
const Units kFFFD(1, u'\xFFFD');

// Builds the expected text for n separate replacements; the tables depend on the exact number, not
// just on some replacement being there.
Units Repl(int n) {
  Units u;
  for (int i = 0; i < n; ++i) u += kFFFD;
  return u;
}

// The number of replacements is the point of the ill-formed rows. Bytes that begin a possible
// sequence but break off count as one: E2 82 gives one U+FFFD. Where the second byte can't follow
// the first, each byte counts alone: E0 80 AF gives three, and F4 90 80 80 gives four. Decoding
// resumes at the byte that broke the sequence, so F0 9F 98 followed by a full four-byte character
// gives one replacement and then that character. Literals are split where the next letter would be
// read as a hex digit.
const MultiCase kMultiCases[] = {
    {"empty terminated", "", kTerminated, Units(1, u'\0'), false},
    {"ascii terminated", "abc", kTerminated, Units(QRK_W("abc"), 4), false},
    {"ascii counted", "abc", 3, QRK_W("abc"), false},
    {"embedded NUL counted", Bytes("a\0b", 3), 3, Units(QRK_W("a\0b"), 3), false},
    {"two-byte", "\xC3\xA9", 2, QRK_W("\u00E9"), false},
    {"three-byte", "\xE2\x82\xAC", kTerminated, Units(QRK_W("\u20AC"), 2), false},
    {"four-byte", "\xF0\x9F\x98\x80", 4, QRK_W("\U0001F600"), false},
    {"highest code point", "\xF4\x8F\xBF\xBF", 4, QRK_W("\U0010FFFF"), false},
    {"U+FFFD itself is valid", "\xEF\xBF\xBD", 3, kFFFD, false},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4, Repl(4), true},
    {"F5 lead", "\xF5\x80\x80\x80", 4, Repl(4), true},
    {"overlong two-byte", "\xC0\xAF", 2, Repl(2), true},
    {"overlong C1", "\xC1\xBF", 2, Repl(2), true},
    {"overlong three-byte", "\xE0\x80\xAF", 3, Repl(3), true},
    {"overlong four-byte", "\xF0\x80\x80\xAF", 4, Repl(4), true},
    {"encoded high surrogate", "\xED\xA0\x80", 3, Repl(3), true},
    {"encoded low surrogate", "\xED\xBF\xBF", 3, Repl(3), true},
    {"last before surrogates", "\xED\x9F\xBF", 3, QRK_W("\uD7FF"), false},
    {"truncated three-byte at end", "\xE2\x82", 2, Repl(1), true},
    {"truncated three-byte before NUL", "\xE2\x82", kTerminated, Repl(1) + Units(1, u'\0'), true},
    {"truncated three-byte then ascii", "\xE2\x82" "A", 3, Repl(1) + QRK_W("A"), true},
    {"truncated four-byte", "\xF0\x9F\x98", 3, Repl(1), true},
    {"truncated four-byte then four-byte", "\xF0\x9F\x98\xF0\x9F\x98\x80", 7,
     Repl(1) + QRK_W("\U0001F600"), true},
    {"count cuts a sequence", "\xC3\xA9", 1, Repl(1), true},
    {"lone lead at end", "a\xC3", 2, QRK_W("a") + Repl(1), true},
    {"stray continuation", "a\x80" "b", 3, QRK_W("a") + Repl(1) + QRK_W("b"), true},
    {"FE and FF", "\xFE\xFF", 2, Repl(2), true},
};

TEST(MultiByteToWideChar, ConvertsTableWithAndWithoutErrorFlag) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  for (const MultiCase& c : kMultiCases) {
    SCOPED_TRACE(c.name);
    for (UINT cp : {CP_UTF8, CP_ACP}) {
      Units out;
      const Result r = ToWide(c.input, c.count, 0, &out, cp);
      EXPECT_EQ(r.returned, static_cast<int>(c.expected.size()));
      EXPECT_EQ(out, c.expected);

      Units strict;
      // With the error flag the ill-formed rows must return 0 instead of replacements. The row
      // holding a genuine EF BF BD must still pass, so a strict check can't simply look for U+FFFD
      // in the output.
      const Result s = ToWide(c.input, c.count, MB_ERR_INVALID_CHARS, &strict, cp);
      if (c.illFormed) {
        EXPECT_EQ(s.returned, 0);
        EXPECT_EQ(s.error, ERROR_NO_UNICODE_TRANSLATION);
      } else {
        EXPECT_EQ(s.returned, static_cast<int>(c.expected.size()));
        EXPECT_EQ(strict, c.expected);
      }
    }
  }
}

// ---- Buffer sizes ---------------------------------------------------------

TEST(WideCharToMultiByte, ExactFitSucceedsOneShortFailsWithoutOverrun) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own UTF-8 conversion at buffer ends; the system converts there");
  struct Case {
    Units input;
    int count;
    int size;  // bytes the result takes
  } cases[] = {
      {QRK_W("a"), kTerminated, 2},
      {QRK_W("abc"), kTerminated, 4},
      {QRK_W("\u20AC"), 1, 3},             // the last character is three bytes
      {QRK_W("x\U0001F600"), 3, 5},        // ... or four
      {QRK_W("x\U0001F600"), kTerminated, 6},
  };
  // Each case runs three times: as a size query, with an exact fit, and with one byte too few. The
  // sizes include the NUL for terminated input, so "abc" takes 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.input.c_str(), c.count, nullptr, 0, nullptr,
                                  nullptr),
              c.size);
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.input.c_str(), c.count, buffer.data(), c.size,
                                  nullptr, nullptr),
              c.size);
    EXPECT_EQ(buffer[c.size], '#');

    // Still allocated one past the full size although the call is told size - 1, so a write beyond
    // the limit lands in memory the test owns and shows up in the comparison.
    std::vector<char> small(c.size + 1, '#');
    SetLastError(0);
    // Every size in the table is at least 2, which keeps size - 1 above 0; a size of 0 would turn
    // the call into a size query that succeeds. For the euro sign this offers 2 bytes for a
    // three-byte character, which must not be written in part.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.input.c_str(), c.count, small.data(),
                                  c.size - 1, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A refused call leaves the buffer as it was.
    EXPECT_EQ(std::string(small.begin(), small.end()), std::string(c.size + 1, '#'));
  }
}

TEST(MultiByteToWideChar, ExactFitSucceedsOneShortFailsWithoutOverrun) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own UTF-8 conversion at buffer ends; the system converts there");
  struct Case {
    Bytes input;
    int count;
    int size;  // units the result takes
  } cases[] = {
      {"a", kTerminated, 2},
      {"ab", 2, 2},
      {"ab", kTerminated, 3},
      {"a\xF0\x9F\x98\x80", 5, 3},  // the last character is a surrogate pair
      {"\xF0\x9F\x98\x80", 4, 2},
  };
  // Same three steps as in the other direction, counted in UTF-16 units. The surrogate-pair rows
  // matter most: with "a" and a four-byte character the result takes 3 units, and a limit of 2
  // leaves room for the high surrogate alone. The call must then fail without storing half a pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.input.c_str(), c.count, nullptr, 0), c.size);
    std::vector<WCHAR> buffer(c.size + 1, u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.input.c_str(), c.count, buffer.data(), c.size),
              c.size);
    EXPECT_EQ(buffer[c.size], u'#');

    std::vector<WCHAR> small(c.size + 1, u'#');
    SetLastError(0);
    // Sizes here also start at 2, so the short call never becomes a size query with size 0.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.input.c_str(), c.count, small.data(), c.size - 1),
              0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Units(small.begin(), small.end()), Units(c.size + 1, u'#'));
  }
}

// ---- Argument errors ------------------------------------------------------

TEST(WideCharToMultiByte, RefusesBadArguments) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own refusals (only UTF-8 and CP_ACP, no flags); the system accepts more");
  // A writable array rather than a literal, because the "same buffer" row passes it as the output
  // as well.
  WCHAR text[] = QRK_W("abc");
  char out[16];
  const char dflt = '?';
  BOOL used = FALSE;
  // Each row spoils one thing in an otherwise valid call, so the expected error can be traced to
  // that argument. A row added here should do the same; with two faults the result would depend on
  // the order of the checks.
  struct Case {
    const char* name;
    UINT cp;
    DWORD flags;
    const WCHAR* in;
    int count;
    char* out;
    int size;
    const char* defaultChar;
    BOOL* usedDefault;
    DWORD error;
  } cases[] = {
      {"null input", CP_UTF8, 0, nullptr, 3, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"zero count", CP_UTF8, 0, text, 0, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"count -2", CP_UTF8, 0, text, -2, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"negative size", CP_UTF8, 0, text, 3, out, -1, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"null output with size", CP_UTF8, 0, text, 3, nullptr, 16, nullptr, nullptr,
       ERROR_INVALID_PARAMETER},
      {"same buffer", CP_UTF8, 0, text, 3, reinterpret_cast<char*>(text), 8,
       nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"code page 1252", 1252, 0, text, 3, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"code page UTF-7", 65000, 0, text, 3, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"code page OEM", 1, 0, text, 3, out, 16, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"no-best-fit flag", CP_UTF8, 0x400, text, 3, out, 16, nullptr, nullptr, ERROR_INVALID_FLAGS},
      {"composite-check flag", CP_ACP, 0x200, text, 3, out, 16, nullptr, nullptr,
       ERROR_INVALID_FLAGS},
      {"MB flag on WC side", CP_UTF8, MB_ERR_INVALID_CHARS, text, 3, out, 16, nullptr, nullptr,
       ERROR_INVALID_FLAGS},
      {"default char", CP_UTF8, 0, text, 3, out, 16, &dflt, nullptr, ERROR_INVALID_PARAMETER},
      {"used-default flag", CP_ACP, 0, text, 3, out, 16, nullptr, &used, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, since many rows expect the same code and a leftover from the row before
    // would hide a refusal that sets none.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.cp, c.flags, c.in, c.count, c.out, c.size, c.defaultChar,
                                  c.usedDefault),
              0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(MultiByteToWideChar, RefusesBadArguments) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own refusals (only UTF-8 and CP_ACP, no flags); the system accepts more");
  char text[] = "abcdefgh";
  WCHAR out[16];
  // Has no default-character fields, as this direction takes none; otherwise the rows follow the
  // same one-fault-per-row pattern. The last row passes the strict flag of the opposite direction,
  // which must be refused as a flag error and not taken for this direction's own.
  struct Case {
    const char* name;
    UINT cp;
    DWORD flags;
    const char* in;
    int count;
    WCHAR* out;
    int size;
    DWORD error;
  } cases[] = {
      {"null input", CP_UTF8, 0, nullptr, 3, out, 16, ERROR_INVALID_PARAMETER},
      {"zero count", CP_UTF8, 0, text, 0, out, 16, ERROR_INVALID_PARAMETER},
      {"count -5", CP_UTF8, 0, text, -5, out, 16, ERROR_INVALID_PARAMETER},
      {"negative size", CP_UTF8, 0, text, 3, out, -3, ERROR_INVALID_PARAMETER},
      {"null output with size", CP_UTF8, 0, text, 3, nullptr, 4, ERROR_INVALID_PARAMETER},
      {"same buffer", CP_UTF8, 0, text, 3, reinterpret_cast<WCHAR*>(text), 4,
       ERROR_INVALID_PARAMETER},
      {"code page 1252", 1252, 0, text, 3, out, 16, ERROR_INVALID_PARAMETER},
      {"code page 437", 437, 0, text, 3, out, 16, ERROR_INVALID_PARAMETER},
      {"precomposed flag", CP_UTF8, 0x1, text, 3, out, 16, ERROR_INVALID_FLAGS},
      {"glyph-chars flag", CP_ACP, 0x4, text, 3, out, 16, ERROR_INVALID_FLAGS},
      {"WC flag on MB side", CP_UTF8, WC_ERR_INVALID_CHARS, text, 3, out, 16, ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset a row could pass on the error code set by the row before it.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.in, c.count, c.out, c.size), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// ---- Round trips ----------------------------------------------------------

// Every scalar value, U+0001 to U+10FFFF without the surrogates, survives
// UTF-16 -> UTF-8 -> UTF-16, and the UTF-8 length is the sum of each
// character's encoded length.
TEST(CodePage, EveryCodePointRoundTrips) {
  Units all;
  size_t expectedBytes = 0;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogate values are not characters by themselves; in the string they would be ill-formed,
    // and the strict conversions below would fail.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all += static_cast<WCHAR>(c);
    } else {
      // Splits the 20 bits above 0x10000 into two halves. For U+1F600 the rest is 0xF600: the
      // upper ten bits are 0x3D, giving D83D, and the lower ten are 0x200, giving DE00.
      all += static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
      all += static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    // Worked out apart from the converter, so a wrong length shows even if both directions share
    // the mistake. The sum comes to 4382591 bytes.
    expectedBytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  Bytes multi;
  // The strict flag in both directions makes any character that is wrongly taken for ill-formed
  // fail the call, instead of coming back as U+FFFD.
  const Result r = ToMulti(all, static_cast<int>(all.size()), WC_ERR_INVALID_CHARS, &multi);
  ASSERT_EQ(r.returned, static_cast<int>(expectedBytes));
  Units back;
  const Result b = ToWide(multi, static_cast<int>(multi.size()), MB_ERR_INVALID_CHARS, &back);
  ASSERT_EQ(b.returned, static_cast<int>(all.size()));
  // Comparing to a bool keeps a failure from printing two strings of over two million units.
  EXPECT_TRUE(back == all);
}

TEST(CodePage, TerminatedRoundTripKeepsTheTerminator) {
  const Units original = QRK_W("Tank 7 \u00C4\u00D6\u00DC \u6C34\u4F4D \U0001D11E");
  Bytes multi;
  ASSERT_GT(ToMulti(original, kTerminated, 0, &multi).returned, 0);
  ASSERT_FALSE(multi.empty());
  EXPECT_EQ(multi.back(), '\0');
  Units back;
  // multi already ends in a converted NUL, and the terminated count stops there and converts it
  // once. The result is therefore one unit longer than the original, which the last check allows
  // for.
  ASSERT_GT(ToWide(multi, kTerminated, 0, &back).returned, 0);
  EXPECT_TRUE(back == original + Units(1, u'\0'));
}

// Replacement is itself well formed: a repaired string converts back without
// loss and passes the strict mode.
TEST(CodePage, RepairedTextIsWellFormed) {
  // Joins several kinds of damage: C0 AF gives two replacements, ED A0 80 three, the cut-off E2 82
  // one and the final F0 one. With "ok" and " end" that makes 13 units.
  static const char kBroken[] = "ok\xC0\xAF\xED\xA0\x80\xE2\x82 end\xF0";
  // Subtracting 1 drops the literal's own terminator, so F0 is the last byte and the input ends in
  // the middle of a sequence.
  const Bytes broken(kBroken, sizeof kBroken - 1);
  Units repaired;
  ASSERT_GT(ToWide(broken, static_cast<int>(broken.size()), 0, &repaired).returned, 0);
  Bytes again;
  // The strict flag is the actual check: it returns 0 if the repair left a lone surrogate behind.
  // The 13 units become 27 bytes, three for each of the seven replacements and one for each of the
  // six ASCII characters.
  ASSERT_GT(ToMulti(repaired, static_cast<int>(repaired.size()), WC_ERR_INVALID_CHARS, &again)
                .returned,
            0);
  Units twice;
  ASSERT_GT(ToWide(again, static_cast<int>(again.size()), MB_ERR_INVALID_CHARS, &twice).returned,
            0);
  EXPECT_TRUE(twice == repaired);
}

}  // namespace
