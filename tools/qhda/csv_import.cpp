// CSV of (time, value, quality) lines into values of an item's type; the
// format is described in csv_import.h.
#include "csv_import.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qhda {

namespace {

// One field of a record as the reader found it.
struct Field {
  // Holds the content after unquoting, with doubled quotes reduced to one. Unquoted text has lost
  // its surrounding spaces and tabs.
  std::string text;
  // Tells an explicit "" from nothing at all: a lone quoted empty field is a record, a lone
  // unquoted one is a blank line.
  bool quoted = false;
  size_t line = 0;
  size_t column = 0;  // of the first character after leading spaces
};

// A record can span several text lines when a quoted field holds line breaks; line is the one it
// starts on.
struct Record {
  std::vector<Field> fields;
  size_t line = 0;
  size_t end_column = 0;  // just past the last character of the record
};

// Reads RFC 4180 records, counting lines and character columns.
class CsvReader {
 public:
  // The byte order mark is dropped before counting starts, so the first visible character is at
  // column 1. The reader keeps only a view, so the text must outlive it.
  explicit CsvReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  }

  // The next record that is neither blank nor a comment; false at the end
  // of the text or on a malformed record (then *error is set).
  bool Next(Record* record, std::optional<CsvError>* error) {
    while (pos_ < text_.size()) {
      if (AtLineEnd()) {
        SkipLineEnd();
        continue;
      }
      // Only a '#' as the very first byte of a line starts a comment; after a space it is data.
      // The line end is left for the next round to consume, and a '#' line within a quoted field
      // never gets here because ReadRecord consumes it.
      if (text_[pos_] == '#') {
        while (pos_ < text_.size() && !AtLineEnd()) Advance();
        continue;
      }
      if (!ReadRecord(record, error)) return false;
      if (record->fields.size() == 1 && !record->fields[0].quoted && record->fields[0].text.empty()) {
        continue;  // a line of spaces
      }
      return true;
    }
    return false;
  }

 private:
  // Needs pos_ to be inside the text, which callers check first. A carriage return without a line
  // feed after it counts as ordinary text.
  bool AtLineEnd() const {
    return text_[pos_] == '\n' || (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }
  // Call only when AtLineEnd() holds: a CR is then known to be followed by LF, and both are
  // stepped over as one line.
  void SkipLineEnd() {
    if (text_[pos_] == '\r') ++pos_;
    ++pos_;
    ++line_;
    column_ = 1;
  }
  // One byte on; the column counts characters, so UTF-8 continuation bytes
  // do not move it.
  void Advance() {
    // Continuation bytes have the form 10xxxxxx. For "é" (C3 A9), C3 & C0 is C0 and moves the
    // column, while A9 & C0 is 80 and does not.
    if ((static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) ++column_;
    ++pos_;
  }
  void SkipSpaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) Advance();
  }

  // Reads one record up to and including its line end. It yields at least one field, and a
  // trailing comma adds an empty one: "a," gives "a" and "".
  bool ReadRecord(Record* record, std::optional<CsvError>* error) {
    record->fields.clear();
    record->line = line_;
    for (;;) {
      Field field;
      // Spaces go before the quote test, so a quoted field may be indented, and before the
      // position is noted, so errors point at the text itself.
      SkipSpaces();
      field.line = line_;
      field.column = column_;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        field.quoted = true;
        Advance();
        for (;;) {
          // The scan has run to the end of the text by now, so the error names the opening quote,
          // where the mistake can be found.
          if (pos_ >= text_.size()) {
            *error = CsvError{field.line, field.column, "the quoted field is not closed: a field in quotes ends with a quote (a quote inside it is written \"\")"};
            return false;
          }
          const char c = text_[pos_];
          if (c == '"') {
            // The pair has to be tested before a single quote is taken as the end: in "a""b" the
            // middle two become one quote character and the field goes on.
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
              field.text += '"';
              Advance();
              Advance();
              continue;
            }
            Advance();
            break;
          }
          // A line break in quotes is stored as a single line feed whether the file uses LF or
          // CR-LF. Going through SkipLineEnd keeps the line count right for later errors.
          if (AtLineEnd()) {
            field.text += '\n';
            SkipLineEnd();
            continue;
          }
          field.text += c;
          Advance();
        }
        SkipSpaces();
        if (pos_ < text_.size() && text_[pos_] != ',' && !AtLineEnd()) {
          *error = CsvError{line_, column_, "text after the closing quote: quote the whole field, and write a quote inside it as \"\""};
          return false;
        }
      } else {
        // Stops at the comma or line end without consuming it; the code after the branch decides
        // whether another field follows.
        while (pos_ < text_.size() && text_[pos_] != ',' && !AtLineEnd()) {
          if (text_[pos_] == '"') {
            *error = CsvError{line_, column_, "a quote inside an unquoted field: put the whole field in quotes and write the quote as \"\""};
            return false;
          }
          field.text += text_[pos_];
          Advance();
        }
        while (!field.text.empty() && (field.text.back() == ' ' || field.text.back() == '\t')) field.text.pop_back();
      }
      record->fields.push_back(std::move(field));
      if (pos_ < text_.size() && text_[pos_] == ',') {
        Advance();
        continue;
      }
      // Must be taken before SkipLineEnd, which sets the column back to 1.
      record->end_column = column_;
      if (pos_ < text_.size()) SkipLineEnd();
      return true;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t column_ = 1;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 0x7F are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads exactly count digits starting at the given offset. The length check comes first, so
// callers may pass an offset near or past the end. *out is written only on success.
bool Digits(std::string_view text, size_t at, size_t count, int* out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the preceding year, which puts the leap day at the
  // very end of a year that starts in March.
  y -= m <= 2;
  // Rounds down for negative years too; plain division would round -1 / 400 to 0. January of year
  // 0 gives y = -1, which becomes era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The 153/5 term gives the days before a month counted from March: for April, (153 * 1 + 2) / 5
  // is 31, the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2000-03-01, era is 5 and doe is 0, so the result is 730485 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must be within 1 to 12, since it indexes the table. 2000 and 2024 are leap years, 1900
// is not.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Used for messages only: a text over 60 bytes is cut and marked with dots, so one huge field
// cannot flood the error line.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.append(text.substr(0, 60));
  if (text.size() > 60) out += "...";
  return out + "\"";
}

// Decodes each sequence to its code point, because the bit patterns of the bytes alone do not
// reveal overlong forms or surrogates.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // n is the number of continuation bytes still to come, and cp starts with the payload bits
      // of the lead byte.
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin[n] is the smallest code point that needs n continuation bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong; UTF-16 surrogates and anything past 0x10FFFF are
    // refused as well.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The lower bound is signed and the upper one unsigned, because no single 64-bit type holds both
// INT64_MIN and UINT64_MAX.
struct TypeRange {
  VARTYPE type;
  int64_t min;
  uint64_t max;
};
constexpr TypeRange kIntegerRanges[] = {
    {VT_I1, -128, 127},
    {VT_I2, -32768, 32767},
    {VT_I4, INT32_MIN, INT32_MAX},
    {VT_I8, INT64_MIN, static_cast<uint64_t>(INT64_MAX)},
    {VT_UI1, 0, 255},
    {VT_UI2, 0, 65535},
    {VT_UI4, 0, UINT32_MAX},
    {VT_UI8, 0, UINT64_MAX},
};

// The value text of a line in the item's type; nullopt with *why set when it
// is not such a value.
std::optional<Value> ParseValue(const Field& field, VARTYPE type, std::string* why) {
  const std::string& text = field.text;
  Value value;
  value.type = type;
  const std::string type_name = VtName(type);
  // Handled before the empty check, because an empty text is a valid string value while every
  // other type refuses it.
  if (type == VT_BSTR) {
    if (!ValidUtf8(text)) {
      *why = "the text is not UTF-8: save the file as UTF-8";
      return std::nullopt;
    }
    value.data = text;
    return value;
  }
  if (text.empty()) {
    *why = "the value is empty: a " + type_name + " item takes a " +
           (type == VT_BOOL ? std::string("true or false") : std::string("number"));
    return std::nullopt;
  }
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (type == VT_BOOL) {
    const std::string lower = Lower(text);
    if (lower == "true" || lower == "1") {
      value.data = true;
    } else if (lower == "false" || lower == "0") {
      value.data = false;
    } else {
      *why = "value " + Quote(text) + " is not a boolean: write true, false, 1 or 0 (item type VT_BOOL)";
      return std::nullopt;
    }
    return value;
  }
  for (const TypeRange& range : kIntegerRanges) {
    if (range.type != type) continue;
    const char* first = begin;
    // std::from_chars does not accept a leading plus, so it is stepped over here.
    if (first != end && *first == '+') ++first;
    const bool negative = first != end && *first == '-';
    std::from_chars_result r{};
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    // The sign picks the parser: negatives need int64_t, and the rest need uint64_t so that VT_UI8
    // values above INT64_MAX can be read.
    if (negative) {
      r = std::from_chars(first, end, signed_value);
    } else {
      r = std::from_chars(first, end, unsigned_value);
    }
    // The end pointer catches leftovers such as "12abc" or "1.5". A number too long for 64 bits
    // still consumes all its digits, so it passes this test and is reported as out of range below.
    if (r.ec == std::errc::invalid_argument || r.ptr != end || first == end) {
      *why = "value " + Quote(text) + " is not a whole number (item type " + type_name + ")";
      return std::nullopt;
    }
    // The error code is tested first, because an overflow leaves the parsed variable at 0, which
    // would look in range. For VT_I2, "40000" fails against 32767; for VT_UI1, "-5" fails against
    // 0.
    const bool in_range = r.ec == std::errc() && (negative ? signed_value >= range.min : unsigned_value <= range.max);
    if (!in_range) {
      *why = "value " + Quote(text) + " is out of the range of " + type_name + " (" + std::to_string(range.min) +
             " to " + std::to_string(range.max) + ")";
      return std::nullopt;
    }
    const bool is_unsigned = type == VT_UI1 || type == VT_UI2 || type == VT_UI4 || type == VT_UI8;
    // The variant alternative must match what ValueToVariant asks for: uint64_t for unsigned
    // types, int64_t for signed ones. For an unsigned type "-0" passes the range test, and
    // unsigned_value is still 0.
    if (is_unsigned) {
      value.data = unsigned_value;
    } else {
      value.data = negative ? signed_value : static_cast<int64_t>(unsigned_value);
    }
    return value;
  }
  if (type == VT_CY) {
    // Exact decimal: at most 4 fraction digits, the range of a 64-bit count
    // of ten-thousandths.
    const char* p = begin;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* dot = std::find(p, end, '.');
    const std::string whole(p, dot);
    std::string fraction = dot == end ? "" : std::string(dot + 1, end);
    const auto digits = [](const std::string& s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // One side of the point may be empty, so ".5" and "12." are accepted, but "." or a bare sign
    // is not.
    if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
        (dot != end && fraction.empty() && whole.empty())) {
      *why = "value " + Quote(text) + " is not a decimal number (item type VT_CY, e.g. 12.3456)";
      return std::nullopt;
    }
    if (fraction.size() > 4) {
      *why = "value " + Quote(text) + " has more than 4 fraction digits, which VT_CY does not keep";
      return std::nullopt;
    }
    // Padding to four digits lets the two parts be joined into a count of ten-thousandths: "12.5"
    // becomes "12" and "5000", read as 125000.
    fraction.resize(4, '0');
    uint64_t units = 0;
    const std::string all = whole + fraction;
    const auto r = std::from_chars(all.data(), all.data() + all.size(), units);
    // Two's complement reaches one further below zero than above it, so a negative magnitude may
    // be INT64_MAX + 1.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    if (r.ec != std::errc() || units > limit) {
      *why = "value " + Quote(text) + " is out of the range of VT_CY";
      return std::nullopt;
    }
    // Negating while still unsigned avoids signed overflow for the largest negative magnitude,
    // which int64_t cannot hold as a positive number.
    const int64_t cy = negative ? static_cast<int64_t>(0 - units) : static_cast<int64_t>(units);
    value.data = static_cast<double>(cy) / 10000.0;
    return value;
  }
  if (type == VT_R4 || type == VT_R8 || type == VT_DATE) {
    const char* first = begin;
    if (first != end && *first == '+') ++first;
    double d = 0;
    const auto r = std::from_chars(first, end, d);
    if (r.ec == std::errc::invalid_argument || r.ptr != end || first == end) {
      *why = "value " + Quote(text) + " is not a number (item type " + type_name + ")";
      return std::nullopt;
    }
    if (r.ec == std::errc::result_out_of_range && std::abs(d) > 1) {
      *why = "value " + Quote(text) + " is out of the range of " + type_name;
      return std::nullopt;
    }
    if (type == VT_R4) {
      // Infinity is left out of this check on purpose: "inf" is an accepted value, while a finite
      // 1e39 would not fit in a float.
      if (std::isfinite(d) && std::abs(d) > FLT_MAX) {
        *why = "value " + Quote(text) + " is out of the range of VT_R4 (about 3.4e38)";
        return std::nullopt;
      }
      d = static_cast<double>(static_cast<float>(d));  // what the store keeps
    }
    value.data = d;
    return value;
  }
  *why = "items of type " + type_name + " cannot be imported";
  return std::nullopt;
}

// The values 0 to 2 index the seen array in ParseValueCsv, so a new column also needs a larger
// array there.
enum class Column { kTime, kValue, kQuality };

}  // namespace

std::optional<int64_t> ParseCsvTime(std::string_view text, std::string* why) {
  const auto fail = [&](const std::string& detail) -> std::optional<int64_t> {
    *why = "time " + Quote(text) + " " + detail;
    return std::nullopt;
  };
  const std::string forms = "is not a time: write ISO 8601 UTC (2026-12-22T10:00:00Z) or seconds since 1970";
  if (text.empty()) {
    *why = "the time is empty: write ISO 8601 UTC (2026-12-22T10:00:00Z) or seconds since 1970";
    return std::nullopt;
  }
  int64_t seconds = 0;
  // A text of digits only is a count of seconds, never a compact date: "20261222" is a moment in
  // August 1970.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (r.ec != std::errc() || seconds > kLastStoreSecond) {
      return fail("is after 2038-01-19T03:14:07Z, the last second the store keeps");
    }
    return seconds;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test precedes the reads of text[4] and text[7], so a short text ends the condition
  // before an index goes out of bounds.
  if (!Digits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text[7] != '-' || !Digits(text, 8, 2, &day)) {
    return fail(forms);
  }
  // at is the next unread position. A date on its own stops here and means midnight UTC.
  size_t at = 10;
  if (at < text.size()) {
    if ((text[at] != 'T' && text[at] != 't' && text[at] != ' ') || !Digits(text, at + 1, 2, &hour) ||
        at + 3 >= text.size() || text[at + 3] != ':' || !Digits(text, at + 4, 2, &minute)) {
      return fail(forms);
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!Digits(text, at + 1, 2, &second)) return fail(forms);
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        // ".000" is accepted because nothing is lost, ".5" is refused rather than rounded, and a
        // separator with no digit after it is malformed.
        size_t end = at + 1;
        bool nonzero = false;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') nonzero |= text[end++] != '0';
        if (end == at + 1) return fail(forms);
        if (nonzero) return fail("has a fraction of a second: the store keeps whole seconds");
        at = end;
      }
    }
  }
  int offset_minutes = 0;
  if (at < text.size()) {
    const char sign = text[at];
    int oh = 0, om = 0;
    // Z must be the last character. A numeric offset may be written +02, +02:00 or +0200, and the
    // length tests make sure nothing trails it.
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
  // The month is checked before DaysInMonth uses it as an index. A leap second written as :60 is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail("is not a date and time of the calendar");
  }
  // The offset is subtracted to reach UTC: 12:00+02:00 has an offset of 120 minutes and becomes
  // 10:00. The span is checked only after that, so 1970-01-01T00:30+01:00 gives -1800 and is
  // refused.
  seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
            minute * 60 + second - offset_minutes * 60;
  if (seconds < 0) return fail("is before 1970-01-01T00:00:00Z, the first second the store keeps");
  if (seconds > kLastStoreSecond) return fail("is after 2038-01-19T03:14:07Z, the last second the store keeps");
  return seconds;
}

// Pulls records from a CsvReader one by one and maps fields to columns by position. Any failure
// leaves through fail or the check after the loop, and both empty the values.
CsvParseResult ParseValueCsv(std::string_view text, VARTYPE type) {
  CsvParseResult result;
  CsvReader reader(text);
  Record record;
  std::vector<Column> columns = {Column::kTime, Column::kValue, Column::kQuality};
  bool first = true;
  const auto fail = [&](size_t line, size_t column, std::string message) {
    result.values.clear();
    result.error = CsvError{line, column, std::move(message)};
    return result;
  };
  while (reader.Next(&record, &result.error)) {
    if (first) {
      // Cleared by the first record whether or not it is a header, so a repeated header further
      // down is read as data and fails as a time.
      first = false;
      const std::string name = Lower(record.fields[0].text);
      if (!record.fields[0].quoted && (name == "time" || name == "timestamp")) {
        columns.clear();
        bool seen[3] = {false, false, false};
        for (const Field& f : record.fields) {
          const std::string n = Lower(f.text);
          Column c;
          if (n == "time" || n == "timestamp") {
            c = Column::kTime;
          } else if (n == "value") {
            c = Column::kValue;
          } else if (n == "quality") {
            c = Column::kQuality;
          } else {
            return fail(f.line, f.column, "unknown column " + Quote(f.text) + " in the header: the columns are time, value and quality");
          }
          if (seen[static_cast<int>(c)]) return fail(f.line, f.column, "column " + Quote(f.text) + " named twice in the header");
          seen[static_cast<int>(c)] = true;
          columns.push_back(c);
        }
        // Quality may be absent from a header, since every value has a default for it; time and
        // value have none.
        for (Column needed : {Column::kTime, Column::kValue}) {
          if (!seen[static_cast<int>(needed)]) {
            return fail(record.line, 1,
                        std::string("the header has no ") + (needed == Column::kTime ? "time" : "value") +
                            " column: name the columns time,value[,quality]");
          }
        }
        continue;
      }
    }
    if (record.fields.size() > columns.size()) {
      const Field& extra = record.fields[columns.size()];
      std::string message = "one field too many: a line holds " +
                            std::string(columns.size() == 3 ? "time, value and quality" : "the header's columns");
      if (type == VT_BSTR) message += " (put a text that holds commas in quotes)";
      return fail(extra.line, extra.column > 1 ? extra.column - 1 : extra.column, message);
    }
    CsvValue out;
    out.line = record.line;
    // Stands unless a non-empty quality field replaces it, which covers a missing column, a short
    // line and an empty field alike.
    out.entry.quality = 0xC0;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i >= record.fields.size()) {
        // Skips just this column and goes on, so a missing time or value in a later position is
        // still reported.
        if (columns[i] == Column::kQuality) continue;
        return fail(record.line, record.end_column,
                    std::string("the line ends before its ") + (columns[i] == Column::kTime ? "time" : "value") +
                        ": a line holds time,value[,quality]");
      }
      const Field& f = record.fields[i];
      std::string why;
      switch (columns[i]) {
        case Column::kTime: {
          const auto seconds = ParseCsvTime(f.text, &why);
          if (!seconds) return fail(f.line, f.column, why);
          out.entry.time = TicksFromUnix(*seconds);
          break;
        }
        case Column::kValue: {
          auto value = ParseValue(f, type, &why);
          if (!value) return fail(f.line, f.column, why);
          out.entry.value = std::move(*value);
          break;
        }
        case Column::kQuality: {
          if (f.text.empty()) break;
          const auto quality = ParseQuality(f.text);
          if (!quality) {
            return fail(f.line, f.column,
                        "quality " + Quote(f.text) +
                            " is not known: write good, bad or uncertain (with a sub-status or flags as the tool "
                            "writes them, e.g. bad:comm-failure, good+raw) or a number such as 0xC0");
          }
          out.entry.quality = *quality;
          break;
        }
      }
    }
    result.values.push_back(std::move(out));
  }
  // Next returns false both at the end of the text and on a malformed record; only the error tells
  // them apart. Values read before the bad record are dropped here.
  if (result.error) {
    result.values.clear();
    return result;
  }
  std::stable_sort(result.values.begin(), result.values.end(),
                   [](const CsvValue& a, const CsvValue& b) { return a.entry.time < b.entry.time; });
  return result;
}

std::string FormatCsvError(const std::string& file, const CsvError& error) {
  return file + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message;
}

void ValueToVariant(const Value& value, VARIANT* out) {
  // Overwrites *out without freeing it, so the caller must not pass a VARIANT that still owns
  // something.
  VariantInit(out);
  out->vt = value.type;
  // std::get throws when the stored alternative differs from the one asked for. ParseValue sets up
  // the pairing: bool, int64_t or uint64_t by signedness, double for reals, dates and currency,
  // string for text.
  switch (value.type) {
    // VARIANT_TRUE is -1, not 1, so the bool cannot simply be assigned.
    case VT_BOOL: out->boolVal = std::get<bool>(value.data) ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_I1: out->cVal = static_cast<CHAR>(std::get<int64_t>(value.data)); break;
    case VT_I2: out->iVal = static_cast<int16_t>(std::get<int64_t>(value.data)); break;
    case VT_I4: out->lVal = static_cast<LONG>(std::get<int64_t>(value.data)); break;
    case VT_I8: out->llVal = std::get<int64_t>(value.data); break;
    case VT_UI1: out->bVal = static_cast<BYTE>(std::get<uint64_t>(value.data)); break;
    case VT_UI2: out->uiVal = static_cast<uint16_t>(std::get<uint64_t>(value.data)); break;
    case VT_UI4: out->ulVal = static_cast<ULONG>(std::get<uint64_t>(value.data)); break;
    case VT_UI8: out->ullVal = std::get<uint64_t>(value.data); break;
    case VT_R4: out->fltVal = static_cast<float>(std::get<double>(value.data)); break;
    case VT_R8: out->dblVal = std::get<double>(value.data); break;
    case VT_DATE: out->date = std::get<double>(value.data); break;
    // Rounds instead of truncating, because most decimal fractions are inexact in a double and the
    // product can land just below the intended whole number.
    case VT_CY: out->cyVal.int64 = std::llround(std::get<double>(value.data) * 10000.0); break;
    case VT_BSTR: {
      const WString wide = Wide(std::get<std::string>(value.data));
      // Allocates by length, so a NUL inside the text does not cut it short. The BSTR is a copy
      // and outlives wide.
      out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      break;
    }
    // An unlisted type becomes an empty VARIANT, so vt never names a member that was not set.
    default: out->vt = VT_EMPTY; break;
  }
}

}  // namespace qhda
