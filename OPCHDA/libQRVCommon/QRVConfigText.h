// What the engines' configuration files share: reading the file whole, the
// words of a line, and unsigned numbers. Linked statically into the close and
// the message engine; not exported.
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

// A decimal number without sign that fits 32 bits; nothing otherwise.
std::optional<uint32_t> ParseNumber(const std::string& text);

}  // namespace qrvconfig

#endif  // OPCHDA_LIBQRVCOMMON_QRVCONFIGTEXT_H_
