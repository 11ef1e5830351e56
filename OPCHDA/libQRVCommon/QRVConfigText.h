// What the engines' configuration files share: reading the file whole, its
// lines, the words of a line, unsigned numbers and UTF-8 texts. Linked statically into the trend,
// the close and the message engine; not exported.
#ifndef OPCHDA_LIBQRVCOMMON_QRVCONFIGTEXT_H_
#define OPCHDA_LIBQRVCOMMON_QRVCONFIGTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qrkplatform/win32.h"

namespace qrvconfig {

// Appends the whole file at `path` to `text`. 0; S_FALSE when there is no
// file; 0x80070003 (path not found), 0x80070005 (access denied),
// E_OUTOFMEMORY or E_FAIL when it cannot be read.
HRESULT ReadConfigFile(const std::string& path, std::string& text);

// The words of `line` into `tokens`: bare words and "quoted words", inside
// which a backslash keeps a quote or a backslash; '#' at the start of a word
// begins a comment. false, with `error`
// saying why, for an unterminated quote, a quote inside a bare word or
// quoted text followed by anything but a space or tab.
bool Tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error);

// A word of a line read by TokenizeWithKeys: a key="value" word has its key
// (without the '=') and its value as `text`; every other word an empty key.
struct ConfigWord {
  std::string key;
  std::string text;
};

// Tokenize that also takes key="value" words: a bare part ending in '='
// directly followed by quoted text. false, with `error` saying why, as
// Tokenize, and for a quote after a bare part that is no key=.
bool TokenizeWithKeys(const std::string& line, std::vector<ConfigWord>& words, std::string& error);

// A decimal number without sign that fits 32 bits; nothing otherwise.
std::optional<uint32_t> ParseNumber(const std::string& text);

// The lines of a configuration text, in order: `visit(line, lineNo)` for
// each, numbered from 1, without the '\n' (a trailing CR is the line's; a
// UTF-8 byte order mark before the first line is dropped).
template <class Visit>
void ForEachConfigLine(const std::string& text, Visit visit) {
  size_t begin = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int lineNo = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    visit(text.substr(begin, end - begin), ++lineNo);
    begin = end + 1;
  }
}

// `text` (UTF-8) as UTF-16 into `wide`; false for text that is not UTF-8 or
// longer than `maxBytes`. The empty text converts to the empty string.
bool Utf8ToWide(const std::string& text, std::basic_string<WCHAR>& wide, size_t maxBytes);

}  // namespace qrvconfig

#endif  // OPCHDA_LIBQRVCOMMON_QRVCONFIGTEXT_H_
