// The wildcard matcher of item ID patterns and message filters.
//
// "*" takes any run of characters (the empty run included), "?" exactly one
// character, "#" exactly one decimal digit; every other byte stands for
// itself. The match is anchored at both ends and works on bytes.
//
// Each token but the star takes exactly one character, so when the part of
// the pattern after a star fails at some text position, trying an earlier
// star with a longer run can only put that part at positions already tried.
// The matcher therefore remembers only the last star and where its run ended:
// on a mismatch that run grows by one character and matching resumes after
// the star. Every text position is tried at most once per star, so the work
// is at most the pattern length times the text length, with no recursion and
// no memory of its own. The answers are those of trying every run length of
// every star.
#include <cctype>

#include "QRKHDAWildcard.h"

namespace qrkhda {

namespace {

inline unsigned char Fold(unsigned char c, bool caseSensitive) {
  return caseSensitive ? c : static_cast<unsigned char>(std::toupper(c));
}

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

BOOL MatchWildcard(const char* text, const char* pattern, BOOL caseSensitive) {
  const bool exact = caseSensitive != 0;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* starPattern = nullptr;  // pattern position after the last star
  const unsigned char* starText = nullptr;     // where that star's run ends now

  for (;;) {
    const unsigned char pc = Fold(*p, exact);
    if (pc == '*') {
      // Consecutive stars act as one; the run starts empty.
      while (Fold(*p, exact) == '*') ++p;
      starPattern = p;
      starText = t;
      continue;
    }
    bool matched;
    if (pc == '\0') {
      if (*t == '\0') return TRUE;
      matched = false;
    } else if (*t == '\0') {
      matched = false;  // every token but the star needs a character
    } else if (pc == '?') {
      matched = true;
    } else if (pc == '#') {
      matched = IsDigit(*t);
    } else {
      matched = pc == Fold(*t, exact);
    }
    if (matched) {
      ++p;
      ++t;
      continue;
    }
    // Let the last star take one more character, if there is one left.
    if (starPattern == nullptr || *starText == '\0') return FALSE;
    ++starText;
    t = starText;
    p = starPattern;
  }
}

}  // namespace qrkhda
