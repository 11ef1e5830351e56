// UTF-8 and UTF-16 coding shared by the code-page conversion and the wide
// helpers. Ill-formed input is reported per maximal subpart: each run that
// cannot start or continue a well-formed sequence yields one replacement.
#ifndef QRKPLATFORM_SRC_UTF_H_
#define QRKPLATFORM_SRC_UTF_H_

#include <stddef.h>
#include <stdint.h>

namespace qrkplatform {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code;  // the code point, kReplacement when !valid
  size_t length;  // input units consumed, at least 1
  bool valid;
};

// Decodes the sequence starting at text[0]; count (> 0) bounds the input.
// Accepts only the well-formed sequences: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.
inline Decoded DecodeUtf8(const unsigned char* text, size_t count) {
  const unsigned lead = text[0];
  if (lead < 0x80) return {lead, 1, true};
  size_t trail;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  } else {
    return {kReplacement, 1, false};  // 80..C1, F5..FF never start a sequence
  }
  for (size_t i = 1; i <= trail; ++i) {
    if (i >= count) return {kReplacement, i, false};
    const unsigned next = text[i];
    if (next < low || next > high) return {kReplacement, i, false};
    code = (code << 6) | (next & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {code, trail + 1, true};
}

// Decodes one code point from UTF-16 units (count > 0); a surrogate that is
// not part of a high-low pair is ill-formed and consumes one unit.
template <typename Unit>
inline Decoded DecodeUtf16(const Unit* text, size_t count) {
  const char32_t first = static_cast<uint16_t>(text[0]);
  if (first < 0xD800 || first > 0xDFFF) return {first, 1, true};
  if (first <= 0xDBFF && count > 1) {
    const char32_t second = static_cast<uint16_t>(text[1]);
    if (second >= 0xDC00 && second <= 0xDFFF) {
      return {0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), 2, true};
    }
  }
  return {kReplacement, 1, false};
}

// Bytes / units one code point takes.
inline size_t Utf8Length(char32_t code) {
  return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}
inline size_t Utf16Length(char32_t code) { return code < 0x10000 ? 1 : 2; }

inline void EncodeUtf8(char32_t code, char* out) {
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if (code < 0x80) {
    o[0] = static_cast<unsigned char>(code);
  } else if (code < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
  } else {
    o[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
  }
}

template <typename Unit>
inline void EncodeUtf16(char32_t code, Unit* out) {
  if (code < 0x10000) {
    out[0] = static_cast<Unit>(code);
  } else {
    out[0] = static_cast<Unit>(0xD800 + ((code - 0x10000) >> 10));
    out[1] = static_cast<Unit>(0xDC00 + ((code - 0x10000) & 0x3FF));
  }
}

}  // namespace qrkplatform

#endif  // QRKPLATFORM_SRC_UTF_H_
