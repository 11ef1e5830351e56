// Reading and splitting the engines' configuration files (QRVConfigText.h).
#include "QRVConfigText.h"

#include <cerrno>
#include <cstdio>
#include <limits>

namespace qrvconfig {

// The file is read in blocks that are appended as they arrive, so after a read error `text` may
// already hold the first part of the file.
HRESULT ReadConfigFile(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // S_FALSE isn't a failure code: a caller testing with FAILED goes on with an empty text, and so
  // with the default settings.
  if (file == nullptr) return errno == ENOENT ? S_FALSE : QRKHResultFromErrno(errno);
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  const int error = errno;
  std::fclose(file);
  return failed ? QRKHResultFromErrno(error) : S_OK;
}

namespace {

// The words of `line`; key="value" words only when `withKeys`.
bool SplitWords(const std::string& line, bool withKeys, std::vector<ConfigWord>& words, std::string& error) {
  size_t i = 0;
  const size_t n = line.size();
  // The quoted text from the opening quote at i on, into `out`.
  auto readQuoted = [&](std::string& out) {
    ++i;
    while (i < n) {
      const char c = line[i++];
      if (c == '"') return true;
      if (c == '\\' && i < n && (line[i] == '"' || line[i] == '\\')) {
        out.push_back(line[i++]);
      } else {
        out.push_back(c);
      }
    }
    error = "unterminated quoted text";
    return false;
  };
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Tested only where a word begins, so a#b is one word, while a #b is the word a and a comment.
    if (i >= n || line[i] == '#') return true;
    ConfigWord word;
    if (line[i] == '"') {
      if (!readQuoted(word.text)) return false;
    } else {
      const size_t begin = i;
      while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '"') ++i;
      word.text.assign(line, begin, i - begin);
      if (i < n && line[i] == '"') {
        if (!withKeys) {
          error = "stray quote";
          return false;
        }
        // At least one character is needed before the '=': a="x" gives key a and text x, while
        // ="x" is refused.
        if (word.text.size() < 2 || word.text.back() != '=') {
          error = "stray quote in \"" + word.text + "\"";
          return false;
        }
        word.key.assign(word.text, 0, word.text.size() - 1);
        word.text.clear();
        if (!readQuoted(word.text)) return false;
      }
    }
    // Bare words stop at a space, a tab or a quote, so this catches only what directly follows a
    // closing quote, as in "a"b.
    if (i < n && line[i] != ' ' && line[i] != '\t') {
      error = "missing space after quoted text";
      return false;
    }
    words.push_back(std::move(word));
  }
}

}  // namespace

bool Tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error) {
  std::vector<ConfigWord> words;
  if (!SplitWords(line, false, words, error)) return false;
  // Without keys allowed, every word has an empty key, so dropping it loses nothing.
  for (ConfigWord& w : words) tokens.push_back(std::move(w.text));
  return true;
}

bool TokenizeWithKeys(const std::string& line, std::vector<ConfigWord>& words, std::string& error) {
  return SplitWords(line, true, words, error);
}

std::optional<uint32_t> ParseNumber(const std::string& text) {
  // 4294967295 has ten digits, so longer texts are refused, even those with leading zeros. Ten
  // digits can't overflow the 64-bit sum, which leaves the range check for the end.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool Utf8ToWide(const std::string& text, std::basic_string<WCHAR>& wide, size_t maxBytes) {
  wide.clear();
  if (text.empty()) return true;
  // The second bound keeps the cast to int below in range, whatever `maxBytes` the caller passes.
  if (text.size() > maxBytes || text.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 2)) {
    return false;
  }
  const int length = static_cast<int>(text.size());
  // The first call only measures. With MB_ERR_INVALID_CHARS, malformed UTF-8 gives 0 instead of
  // replacement characters.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (units <= 0) return false;
  wide.assign(static_cast<size_t>(units), u'\0');
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), units) ==
         units;
}

}  // namespace qrvconfig
