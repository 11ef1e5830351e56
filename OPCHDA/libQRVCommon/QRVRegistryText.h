// The registry file's text: where it lives, how it is read and how its lines
// are told apart. Shared by the reader and the writer; internal.
#ifndef OPCHDA_LIBQRVCOMMON_QRVREGISTRYTEXT_H_
#define OPCHDA_LIBQRVCOMMON_QRVREGISTRYTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qrkplatform/win32.h"

namespace qrvreg {

// A larger file is refused as a whole.
inline constexpr size_t kMaxFileBytes = 1024 * 1024;

inline constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);     // no such file/key/value
inline constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000Du);  // not a number
inline constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x800700DFu);     // file over the size limit

// QRV_REGISTRY_FILE, or "${XDG_CONFIG_HOME:-$HOME/.config}/opchda/registry.ini".
// False when none of the three is set.
bool RegistryFilePath(std::string* path);

// The whole file. kNotFound when it does not exist, kTooLarge above the
// size limit, another nonzero code when it cannot be read.
HRESULT ReadRegistryFile(const std::string& path, std::string* content);

// "<root>\<name>\<key>"
std::string SectionName(const char* root, const char* name, const char* key);

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
std::string_view Trim(std::string_view text) noexcept;

enum class LineKind {
  kIgnored,     // blank, comment, or a line that is neither a section nor a value
  kSection,     // [header]; `name` is the header, trimmed
  kBadSection,  // starts with '[' but has no closing ']'
  kValue,       // name=value; both trimmed, the name not empty
};

struct Line {
  LineKind kind = LineKind::kIgnored;
  std::string_view name;
  std::string_view value;
};

// Classifies one line (without its line feed).
Line ClassifyLine(std::string_view raw) noexcept;

// Splits the file into lines (a trailing line feed ends the last line; a
// UTF-8 byte-order mark at the start is dropped).
std::vector<std::string_view> SplitLines(std::string_view content);

// Parses a stored 32-bit value: decimal digits, or 0x / 0X and hex digits;
// no sign, no blanks, no overflow.
bool ParseU32(std::string_view text, DWORD* out) noexcept;

}  // namespace qrvreg

#endif  // OPCHDA_LIBQRVCOMMON_QRVREGISTRYTEXT_H_
