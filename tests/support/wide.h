// Wide (UTF-16) strings in tests, the same source for Linux and Windows.
//
// WCHAR is char16_t on Linux (our platform layer) and wchar_t on Windows
// (16-bit there, UTF-16); both hold the same code units, but they are
// distinct types, so a u"..." literal does not convert to const WCHAR*.
//
//   QRK_W("Tank.Level")   a literal of WCHAR: u"..." on Linux, L"..." on
//                         Windows (the compiler encodes both as UTF-16,
//                         surrogate pairs and \x escapes alike)
//   qrktest::WString      std::basic_string<WCHAR> (std::u16string on Linux)
//   qrktest::W(u"...")    a WString copied code unit by code unit from
//                         char16_t text (never a pointer cast between the
//                         two types)
#ifndef QRK_TESTS_SUPPORT_WIDE_H_
#define QRK_TESTS_SUPPORT_WIDE_H_

#include <qrkplatform/win32.h>

#include <string>
#include <string_view>

#if defined(_WIN32)
#define QRK_W(literal) L##literal
#else
#define QRK_W(literal) u##literal
#endif

namespace qrktest {

using WString = std::basic_string<WCHAR>;

inline WString W(std::u16string_view text) {
  WString out;
  out.reserve(text.size());
  for (char16_t unit : text) out.push_back(static_cast<WCHAR>(unit));
  return out;
}

}  // namespace qrktest

#endif  // QRK_TESTS_SUPPORT_WIDE_H_
