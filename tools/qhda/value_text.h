// Values from their text: the one reading of a value in an item's data type,
// shared by import's CSV lines, append, replace and the close writes, so a
// value one of them refuses is refused by all.
//
// What each type takes (spaces and tabs around a number are ignored):
//   VT_I1 .. VT_UI8   a whole decimal number within the type's range ("+5",
//                     "-0" too); no fraction, exponent or hex
//   VT_R4, VT_R8      a finite decimal number ("1.5", "-2e-3"); NaN and
//                     infinity are refused, as is a number beyond the type's
//                     range or one so small it would be stored as 0
//   VT_CY             a decimal with at most 4 fraction digits, kept exactly
//   VT_DATE           an ISO 8601 date and time ("2026-12-22T10:00:00Z",
//                     "2026-12-22 10:00:00.25", "2026-12-22T12:00:00+02:00";
//                     without a zone it is UTC) or its number of days since
//                     1899-12-30; from 0100-01-01 to 9999-12-31
//   VT_BOOL           true/false, 1/0, on/off, yes/no (any letter case)
//   VT_BSTR           UTF-8 text without NUL, at most the item's value size
//                     in bytes (the store keeps no more of a text)
#ifndef TOOLS_QHDA_VALUE_TEXT_H_
#define TOOLS_QHDA_VALUE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qhda.h"

namespace qhda {

// A VARIANT that frees what it holds (a text's BSTR) when it goes.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(Variant&& other) noexcept : v(other.v) { VariantInit(&other.v); }
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) {
      VariantClear(&v);
      v = other.v;
      VariantInit(&other.v);
    }
    return *this;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

// Reads `text` as a value of `type` into *out (cleared first; a text as a new
// BSTR). `max_text_bytes`: the most UTF-8 bytes a VT_BSTR item keeps, 0 for
// no limit. False, with *out VT_EMPTY and *why a phrase to follow the quoted
// text ("is out of the range of VT_I2 (-32768 to 32767)"), when it is no such
// value.
bool ParseValueText(std::string_view text, VARTYPE type, size_t max_text_bytes, VARIANT* out, std::string* why);

// An ISO 8601 date with an optional time of day, fraction and zone, as the
// CSV time column and VT_DATE values take it: seconds since 1970 (negative
// before) and the fraction in ticks (100 ns, finer digits dropped). nullopt
// with *why (to follow the quoted text) when it is none.
struct IsoTime {
  int64_t seconds = 0;
  uint32_t fraction_ticks = 0;
};
std::optional<IsoTime> ParseIsoTime(std::string_view text, std::string* why);

// `text` in double quotes for a message: at most 60 characters of it (then
// "..."), control characters escaped.
std::string QuoteForMessage(std::string_view text);

// The item's value size (QRKHDA_ATTR_VALUE_SIZE): for a VT_BSTR item the most
// bytes of a text it keeps. Throws Failure when it cannot be read; the
// historian must be started.
size_t ItemValueSize(const std::string& item, DWORD period);

}  // namespace qhda

#endif  // TOOLS_QHDA_VALUE_TEXT_H_
