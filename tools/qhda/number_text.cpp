// The numbers the tool prints (number_text.h).
#include "number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qhda {

namespace {

// The shortest digits that read back as `r` (std::to_chars), written
// plainly for decimal exponents from -4 to 15 (0.0001, 100, 5.14, a float's
// 865212504735740), else with an exponent (1e-05, 1e+16).
template <class Real>
std::string ShortestText(Real r) {
  if (std::isnan(r)) return "nan";  // not "-nan": the sign of a NaN means nothing to a reader
  if (std::isinf(r)) return r > 0 ? "inf" : "-inf";
  char text[64];
  char* const end = std::to_chars(text, text + sizeof text, r, std::chars_format::scientific).ptr;
  char* const e = std::find(text, end, 'e');  // the form is [-]d[.ddd]e±XX
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < -4 || exponent >= 16) return std::string(text, end);
  const bool negative = text[0] == '-';
  std::string digits;
  for (const char* c = text + negative; c != e; ++c) {
    if (*c != '.') digits += *c;
  }
  std::string out = negative ? "-" : "";
  if (exponent < 0) return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

std::string NumberText(double d) { return ShortestText(d); }
std::string NumberText(float f) { return ShortestText(f); }

}  // namespace qhda
