// What the engines' configuration files share: reading the file whole, the
// words of a line, and unsigned numbers. Linked statically into the trend,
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

}  // namespace qrvconfig

#endif  // OPCHDA_LIBQRVCOMMON_QRVCONFIGTEXT_H_
