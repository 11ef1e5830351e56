// Values from their text (value_text.h).
#include "value_text.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "QRKHDAHistorian.h"
#include "QRVValueTypes.h"

namespace qhda {

namespace {

// Strips spaces and tabs and leaves other whitespace in place. The result is a view into the
// caller's text, so it is valid only as long as that text is.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: std::tolower is undefined for a negative char, which a
  // UTF-8 byte can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty text passes too. Callers that need at least one digit test for that themselves;
// ParseCurrency relies on it to take ".5" and "5.".
bool AllDigits(std::string_view text) { return std::all_of(text.begin(), text.end(), IsDigit); }

// Reads exactly `count` digits from position `at`. A text that ends too soon gives false instead
// of a read past its end, so ParseIsoTime can probe positions without checking the length first.
// *out is written only on success.
bool Digits(std::string_view text, size_t at, size_t count, int* out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so a year runs from March and the
  // leap day falls at its end. For 1970-01-01, y becomes 1969.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1, which must give era -1 and
  // year 399 of that era, not era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. The 153 / 5 term yields the month lengths from March on; January is month
  // 10, so 1 January gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table. ParseIsoTime tests the month first in the
// same condition, so a bad one does not get here.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool ValidUtf8(std::string_view s) {
  // The loop has no step of its own: NextCodePoint moves i on past each character it reads.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    if (!NextCodePoint(s, &i, &cp)) return false;
  }
  return true;
}

// A digit run, a comma and a digit run ("1,5"): a number with a decimal comma.
bool DecimalComma(std::string_view text) {
  const size_t comma = text.find(',');
  // This result only picks the wording of an error; a number with a comma is refused either way.
  // "1,5" gives the hint about the decimal point, while "1,234,5" does not, because a second comma
  // is left after the first.
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == text.size()) return false;
  std::string_view whole = text.substr(0, comma);
  if (whole.front() == '-' || whole.front() == '+') whole.remove_prefix(1);
  return !whole.empty() && AllDigits(whole) && AllDigits(text.substr(comma + 1));
}

// A whole number in the range of the integer type `type`.
bool ParseInteger(std::string_view text, const QRVValueType& type, VARIANT* out, std::string* why) {
  const int64_t min = QRVIntegerMin(type);
  const uint64_t max = QRVIntegerMax(type);
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // One sign has been removed by now, so "+-5" fails here on its second sign. The test for empty
  // catches a lone sign, which AllDigits would pass.
  if (digits.empty() || !AllDigits(digits)) {
    *why = "is not a whole number (item type " + VtName(type.vt) + ")";
    return false;
  }
  uint64_t magnitude = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The largest magnitude allowed for the sign. Negating in unsigned arithmetic avoids overflow at
  // the lowest 64-bit value. A minimum of -128 gives 128; a minimum of 0 gives 0, so "-0" passes
  // and "-1" is out of range.
  const uint64_t limit = negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(min) : max;
  if (r.ec != std::errc() || magnitude > limit) {
    *why = "is out of the range of " + VtName(type.vt) + " (" + std::to_string(min) + " to " + std::to_string(max) +
           ")";
    return false;
  }
  // Two's complement: the negative value's bits, cut to the type's size.
  QRVSetIntegerValue(out, type, negative ? 0 - magnitude : magnitude);
  return true;
}

// A finite decimal number; nullopt with *why set.
std::optional<double> ParseReal(std::string_view text, VARTYPE type, std::string* why) {
  const auto type_name = [type] { return VtName(type); };
  std::string_view number = text;
  // std::from_chars takes a minus sign but no plus, so the plus is removed here. The check below
  // then refuses "+-5", which would otherwise be read as -5.
  const bool plus = !number.empty() && number.front() == '+';
  if (plus) number.remove_prefix(1);
  double d = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), d);
  if (number.empty() || (plus && number.front() == '-')) {
    *why = "is not a number (item type " + type_name() + ")";
    return std::nullopt;
  }
  // The whole text must be used up: "12abc" parses as 12 but stops before its end. An out-of-range
  // number still gets past this test, because from_chars moves its pointer to the end of the
  // number then.
  if (r.ec == std::errc::invalid_argument || r.ptr != number.data() + number.size()) {
    *why = DecimalComma(text)
               ? "is not a number: write the decimal separator as a point (item type " + type_name() + ")"
               : "is not a number (item type " + type_name() + ")";
    return std::nullopt;
  }
  // std::from_chars accepts "inf" and "nan" as numbers, so they have to be refused separately.
  if (r.ec == std::errc() && !std::isfinite(d)) {
    *why = "is not a finite number: the store takes no NaN or infinity (item type " + type_name() + ")";
    return std::nullopt;
  }
  const bool narrow = type == VT_R4;
  // Beyond the largest magnitude, or so small it would be stored as 0.
  const bool out_of_range = r.ec == std::errc::result_out_of_range ||
                            (narrow && (std::isinf(static_cast<float>(d)) || (static_cast<float>(d) == 0 && d != 0)));
  if (out_of_range) {
    *why = "is out of the range of " + type_name() +
           (narrow ? std::string(" (magnitudes from about 1.4e-45 to 3.4e38, and 0)")
                   : std::string(" (magnitudes from about 4.9e-324 to 1.8e308, and 0)"));
    return std::nullopt;
  }
  return d;
}

bool ParseCurrency(std::string_view text, VARIANT* out, std::string* why) {
  std::string_view p = text;
  bool negative = false;
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
    negative = p.front() == '-';
    p.remove_prefix(1);
  }
  const size_t dot = p.find('.');
  // Without a point, `dot` is npos and the whole part is all of the text.
  const std::string_view whole = p.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : p.substr(dot + 1);
  if ((whole.empty() && fraction.empty()) || !AllDigits(whole) || !AllDigits(fraction)) {
    *why = DecimalComma(text) ? "is not a decimal number: write the decimal separator as a point (item type VT_CY)"
                              : "is not a decimal number (item type VT_CY, e.g. 12.3456)";
    return false;
  }
  // Counts digits, not their value, so "1.00000" is refused as well. The padding below depends on
  // this limit: 4 - fraction.size() would wrap round for a longer fraction.
  if (fraction.size() > 4) {
    *why = "has more than 4 fraction digits, which VT_CY does not keep";
    return false;
  }
  // Ten-thousandths, exactly: the whole part's digits and the fraction's,
  // filled to 4.
  std::string units_text(whole);
  units_text.append(fraction);
  // "12.3" becomes "12" + "3" + "000", that is 123000 ten-thousandths. No floating-point step is
  // involved, so nothing is rounded.
  units_text.append(4 - fraction.size(), '0');
  uint64_t units = 0;
  const auto r = std::from_chars(units_text.data(), units_text.data() + units_text.size(), units);
  // The negative side reaches one unit further, to 2^63. Negating as unsigned below lets that
  // lowest value through without signed overflow.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (r.ec != std::errc() || units > limit) {
    *why = "is out of the range of VT_CY (-922337203685477.5808 to 922337203685477.5807)";
    return false;
  }
  out->vt = VT_CY;
  out->cyVal.int64 = negative ? static_cast<int64_t>(0 - units) : static_cast<int64_t>(units);
  return true;
}

// VT_DATE holds days since 1899-12-30 from 0100-01-01 to 9999-12-31.
constexpr double kFirstDateDay = -657434.0;
constexpr double kEndDateDay = 2958466.0;  // 10000-01-01
// Shifts the seconds of ParseIsoTime, counted from 1970, to the day count of VT_DATE.
constexpr int64_t kDaysFrom1899To1970 = 25569;

// Only picks the branch in ParseDate; ParseIsoTime does the real checking. A day count such as
// "45000.25" or "-657434" does not match and is read as a number. The length test comes first so
// that the indexing stays inside the text.
bool LooksLikeIsoDate(std::string_view text) {
  return text.size() >= 10 && AllDigits(text.substr(0, 4)) && text[4] == '-' && text[7] == '-';
}

bool ParseDate(std::string_view text, VARIANT* out, std::string* why) {
  const std::string range = " (VT_DATE holds 0100-01-01 to 9999-12-31)";
  double days = 0;
  if (LooksLikeIsoDate(text)) {
    const std::optional<IsoTime> t = ParseIsoTime(text, why);
    if (!t) return false;
    const int64_t seconds = t->seconds + kDaysFrom1899To1970 * 86400;
    // Rounds down to the day's midnight, also before 1899-12-30. For 1899-12-29T06:00 seconds is
    // -64800, so day is -1 and 21600 seconds, a quarter of a day, remain as the time of day.
    const int64_t day = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const double time_of_day =
        (static_cast<double>(seconds - day * 86400) + t->fraction_ticks / 1e7) / 86400.0;
    // Before 1899-12-30 the day counts down and the time of day still counts
    // up: -1.25 is 1899-12-29T06:00.
    days = day >= 0 ? static_cast<double>(day) + time_of_day : static_cast<double>(day) - time_of_day;
    // Tested on the UTC day, after the zone offset is applied: 9999-12-31T23:00:00-02:00 falls on
    // 10000-01-01 and is refused.
    if (day < static_cast<int64_t>(kFirstDateDay) || day >= static_cast<int64_t>(kEndDateDay)) {
      *why = "is outside the dates VT_DATE holds (0100-01-01 to 9999-12-31)";
      return false;
    }
  } else {
    const std::optional<double> d = ParseReal(text, VT_DATE, why);
    if (!d) {
      *why = "is neither a date and time (ISO 8601: 2026-12-22T10:00:00Z) nor a number of days since 1899-12-30 "
             "(item type VT_DATE)";
      return false;
    }
    // The lower bound is a day below the first date because the time of day is subtracted there:
    // -657434.75 is still 0100-01-01, at 18:00.
    if (*d <= kFirstDateDay - 1 || *d >= kEndDateDay) {
      *why = "is outside the days VT_DATE holds (-657434 to 2958465.99999: 0100-01-01 to 9999-12-31)";
      return false;
    }
    days = *d;
  }
  out->vt = VT_DATE;
  out->date = days;
  return true;
}

bool ParseBoolean(std::string_view text, VARIANT* out, std::string* why) {
  const std::string lower = Lower(text);
  if (lower == "true" || lower == "1" || lower == "on" || lower == "yes") {
    out->boolVal = VARIANT_TRUE;
  } else if (lower == "false" || lower == "0" || lower == "off" || lower == "no") {
    out->boolVal = VARIANT_FALSE;
  } else {
    *why = "is not a boolean: write true or false (or 1/0, on/off, yes/no; item type VT_BOOL)";
    return false;
  }
  out->vt = VT_BOOL;
  return true;
}

// Takes the text as it stands, outer spaces included, and an empty text is a value too. The limit
// applies to the UTF-8 bytes, not to the characters or the UTF-16 length.
bool ParseText(std::string_view text, size_t max_bytes, VARIANT* out, std::string* why) {
  if (text.find('\0') != std::string_view::npos) {
    *why = "holds a NUL character, which a text value cannot hold";
    return false;
  }
  if (!ValidUtf8(text)) {
    *why = "is not UTF-8: save the file as UTF-8";
    return false;
  }
  if (max_bytes != 0 && text.size() > max_bytes) {
    *why = "is " + std::to_string(text.size()) + " bytes long (in UTF-8), but the item keeps at most " +
           std::to_string(max_bytes) +
           " bytes of a text (its value size; a BSTR item's line in Historian.conf may set up to 256)";
    return false;
  }
  const WString wide = Wide(text);
  out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (out->bstrVal == nullptr) throw std::bad_alloc();
  // Set once the BSTR exists, so if the allocation fails, the VARIANT stays empty and does not
  // claim a null text.
  out->vt = VT_BSTR;
  return true;
}

}  // namespace

bool ParseValueText(std::string_view raw, VARTYPE type, size_t max_text_bytes, VARIANT* out, std::string* why) {
  // *out must already be an initialised VARIANT, since clearing frees what it holds. The parsers
  // set its type after their checks, which leaves it VT_EMPTY on failure.
  VariantClear(out);
  // Texts branch off before trimming and the empty test, because their spaces belong to the value.
  if (type == VT_BSTR) return ParseText(raw, max_text_bytes, out, why);
  const std::string_view text = Trim(raw);
  if (text.empty()) {
    *why = "is empty: a " + VtName(type) + " item takes " +
           (type == VT_BOOL ? std::string("true or false") : std::string("a number"));
    return false;
  }
  const QRVValueType* known = QRVFindValueType(type);
  // A type the library does not know is treated as kNone and ends in the default case with the
  // other types that cannot be written.
  switch (known != nullptr ? known->valueClass : QRVValueClass::kNone) {
    case QRVValueClass::kSigned:
    case QRVValueClass::kUnsigned: return ParseInteger(text, *known, out, why);
    case QRVValueClass::kReal: {
      const std::optional<double> d = ParseReal(text, type, why);
      if (!d) return false;
      out->vt = type;
      if (type == VT_R4) {
        // The narrowing cannot give infinity or turn a nonzero value into 0: ParseReal has refused
        // both for VT_R4.
        out->fltVal = static_cast<float>(*d);
      } else {
        out->dblVal = *d;
      }
      return true;
    }
    case QRVValueClass::kCurrency: return ParseCurrency(text, out, why);
    case QRVValueClass::kDate: return ParseDate(text, out, why);
    case QRVValueClass::kBoolean: return ParseBoolean(text, out, why);
    default:
      *why = "cannot be written: qhda writes no values of type " + VtName(type);
      return false;
  }
}

void ToVariant(std::string_view text, VARTYPE type, VARIANT* out, size_t max_text_bytes) {
  // Overwrites *out without freeing it, so *out may be uninitialised but must not own a BSTR.
  VariantInit(out);
  std::string why;
  if (!ParseValueText(text, type, max_text_bytes, out, &why)) {
    throw UsageError("value " + QuoteForMessage(text) + " " + why);
  }
}

// Checks the form from left to right, with `at` marking the next unread character, and the
// calendar ranges last. A date alone means midnight, and a zone may follow it directly.
std::optional<IsoTime> ParseIsoTime(std::string_view text, std::string* why) {
  const auto fail = [&](const char* detail) -> std::optional<IsoTime> {
    *why = detail;
    return std::nullopt;
  };
  const char* const forms = "is not a time: write ISO 8601 (2026-12-22T10:00:00Z)";
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text[7] != '-' || !Digits(text, 8, 2, &day)) {
    return fail(forms);
  }
  IsoTime out;
  size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
    if (!Digits(text, at + 1, 2, &hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, &minute)) {
      return fail(forms);
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!Digits(text, at + 1, 2, &second)) return fail(forms);
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        size_t end = at + 1;
        // A tenth of a second is 1000000 ticks, so ".25" gives 2000000 + 500000 = 2500000. After
        // the seventh digit the scale is 0, and further digits are read but add nothing.
        uint32_t scale = 1000000;  // ticks of the first fraction digit
        while (end < text.size() && IsDigit(text[end])) {
          out.fraction_ticks += static_cast<uint32_t>(text[end] - '0') * scale;
          scale /= 10;
          ++end;
        }
        if (end == at + 1) return fail(forms);
        at = end;
      }
    }
  }
  int offset_minutes = 0;
  if (at < text.size()) {
    const char sign = text[at];
    int oh = 0, om = 0;
    if ((sign == 'Z' || sign == 'z') && at + 1 == text.size()) {
      // UTC
    } else if ((sign == '+' || sign == '-') && Digits(text, at + 1, 2, &oh) &&
               ((at + 3 == text.size()) ||
                (at + 6 == text.size() && text[at + 3] == ':' && Digits(text, at + 4, 2, &om)) ||
                (at + 5 == text.size() && Digits(text, at + 3, 2, &om))) &&
               oh <= 23 && om <= 59) {
      offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
    } else {
      return fail(forms);
    }
  }
  // Hour 24 and second 60 are refused, so a leap second cannot be written.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail("is not a date and time of the calendar");
  }
  // A zone ahead of UTC is subtracted: 12:00+02:00 has an offset of 120 minutes and becomes 10:00
  // UTC.
  out.seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return out;
}

std::string QuoteForMessage(std::string_view text) {
  std::string out = "\"";
  size_t characters = 0;
  size_t i = 0;
  for (; i < text.size() && characters < 60; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the limit of
    // 60 applies to characters, not bytes.
    if ((c & 0xC0) != 0x80) ++characters;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The rest of the last character, so the cut never splits one.
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) out += text[i++];
  if (i < text.size()) out += "...";
  return out + "\"";
}

size_t ItemValueSize(const std::string& item, DWORD period) {
  const WString id = Wide(item);
  AttributeValues* raw = nullptr;
  const HRESULT hr =
      QRKHDAReadAttribute(FILETIME{0, 0}, FILETIME{0, 0}, id.c_str(), period, QRKHDA_ATTR_VALUE_SIZE, &raw);
  // Takes ownership before Check, so the result is released even when Check throws.
  const Owned<AttributeValues> attr(raw);
  Check(hr, "item " + item);
  // Refusing sizes of 0 and below also matters to ParseValueText, where a limit of 0 means no
  // limit at all.
  if (attr == nullptr || attr->values == nullptr || attr->values[0].vt != VT_I4 || attr->values[0].lVal <= 0) {
    throw Failure(E_FAIL, "item " + item + ": its value size cannot be read (the trend file head is unreadable)");
  }
  return static_cast<size_t>(attr->values[0].lVal);
}

}  // namespace qhda
