// The file forms of qhda's import, export and plot, without a store: the CSV
// reader (its malformed lines with their line and column, columns chosen by
// name, lines out of order), the reading of values and qualities every
// command shares, the CSV, JSON and InfluxDB line protocol writers, and the
// SVG chart read back as XML.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv_import.h"
#include "export_formats.h"
#include "svg_chart.h"
#include "xml_check.h"

namespace qhda {
namespace {

using namespace std::string_literals;

// The time falls on a whole hour, and the expected tick labels (10:00, 10:30 ...), the timestamps
// spelled out in the CSV texts and the subtitle strings all rest on that. Moving it means
// rewriting those expectations too.
constexpr int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z

// Takes Unix seconds and stores ticks, so a test can do its time arithmetic in seconds. The
// default quality 0xC0 is the one the exporters write as "good"; a test passes another only where
// the quality matters.
Entry At(int64_t seconds, Value value, DWORD quality = 0xC0) {
  return Entry{TicksFromUnix(seconds), quality, std::move(value)};
}
// Shorthand for a VT_R8 value. The template parameter of the same name in
// ExpectShortestOverRandomNumbers hides this function inside that template.
Value Real(double d) { return Value{VT_R8, d}; }

// ---- Numbers ---------------------------------------------------------------

TEST(Numbers, ShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // Each text is the shortest decimal that reads back as the same double: the neighbour just above
  // 5.14 needs 16 digits, while 5.14 itself needs three. The pairs 0.0001 with -0.00001 and 1e15
  // with 1e16 sit on either side of the change between the plain and the exponent form. Minus zero
  // keeps its sign, but a NaN loses it.
  const Case cases[] = {
      {5.14, "5.14"},
      {std::nextafter(5.14, 6.0), "5.140000000000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123456789, "123456789.12345679"},
      {100, "100"},
      {-0.0, "-0"},
      {0.0001, "0.0001"},
      {-0.00001, "-1e-05"},
      {1e15, "1000000000000000"},
      {1e16, "1e+16"},
      {31322315702267408.0, "3.132231570226741e+16"},
      {1e300, "1e+300"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberText(c.value), c.text);
  struct FloatCase {
    float value;
    const char* text;
  };
  // Here the argument is a float, so the shortest text is measured against the neighbouring floats
  // and not the neighbouring doubles. 1.78f prints as 1.78, although the same number widened to a
  // double would need 1.7799999713897705 to read back.
  const FloatCase floats[] = {
      {1.78f, "1.78"},
      {0.1f, "0.1"},
      {std::nextafter(1.0f, 2.0f), "1.0000001"},
      {16777216.0f, "16777216"},
      {3.4e38f, "3.4e+38"},
      {1e-45f, "1e-45"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const FloatCase& c : floats) EXPECT_EQ(NumberText(c.value), c.text);
}

// The number of significant digits of a number's text.
int Digits(const std::string& text) {
  std::string digits;
  // The exponent is cut off first, or its digits would be counted as well: "3.132231570226741e+16"
  // has 16 significant digits, not 18. When there is no 'e', find gives npos and substr takes the
  // whole text.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Leading zeros only place the decimal point. "0.0001" collects 00001, where the first and the
  // last nonzero digit are the same, so the count is 1.
  const size_t first = digits.find_first_not_of('0');
  // A text made of zeros alone ("0" or "-0") has no nonzero digit to measure from. It counts as
  // one digit, which also keeps the caller from trying to shorten it.
  if (first == std::string::npos) return 1;
  const size_t last = digits.find_last_not_of('0');
  // Trailing zeros of a whole number are places, not digits ("100").
  return static_cast<int>(last - first + 1);
}

// Random bit patterns (every magnitude), then random numbers from 1e-7 to
// 1e18, where the plain and the exponent forms meet.
template <class Real>
void ExpectShortestOverRandomNumbers(uint64_t seed) {
  // The seed is fixed by the caller, so a number that fails comes up again in the next run.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int i = 0; i < 200000; ++i) {
    Real r;
    if (i % 2 == 0) {
      const uint64_t bits = random();
      // For a float this copies just the first four of the eight random bytes. Copying bits rather
      // than converting a number reaches the subnormal numbers, both zeros and the extreme
      // exponents, which a range of plain numbers would hardly ever hit.
      std::memcpy(&r, &bits, sizeof r);
    } else {
      // The exponent runs from -7 to 18, since random() % 26 gives 0 to 25. The cast to int comes
      // before the subtraction; in unsigned arithmetic a remainder below 7 would wrap round to a
      // huge number.
      r = static_cast<Real>(mantissa(random) * std::pow(10.0, static_cast<int>(random() % 26) - 7));
    }
    // Random bits also produce NaNs and infinities. They have no digits to shorten, and a NaN's
    // payload is not in its text, so the bitwise comparison below would fail for it.
    if (!std::isfinite(r)) continue;
    const std::string text = NumberText(r);
    // A float is read with strtof and not with strtod plus a cast, because that would round twice,
    // first to a double and then to a float, and could end on the neighbouring float.
    const Real back = sizeof(Real) == 4 ? static_cast<Real>(std::strtof(text.c_str(), nullptr))
                                        : static_cast<Real>(std::strtod(text.c_str(), nullptr));
    // The bytes are compared rather than the numbers, because == holds -0.0 and 0.0 equal and
    // would let a lost sign pass.
    ASSERT_EQ(std::memcmp(&back, &r, sizeof r), 0) << text;
    // No fewer digits read back: the number rounded to one digit less does
    // not.
    const int digits = Digits(text);
    // A one-digit text cannot be shortened. With a precision of 0, to_chars in the general form
    // still writes one digit, so the number would read back and the check below would fail
    // wrongly.
    if (digits > 1) {
      char shorter[64] = {};
      // to_chars writes no terminating NUL, so the buffer starts out zeroed and its last byte is
      // held back for strtof and strtod. Example: 5.140000000000001 has 16 digits; rounded to 15
      // it becomes 5.14, which is a different double, so the longer text was needed.
      std::to_chars(shorter, shorter + sizeof shorter - 1, r, std::chars_format::general, digits - 1);
      const Real again = sizeof(Real) == 4 ? static_cast<Real>(std::strtof(shorter, nullptr))
                                           : static_cast<Real>(std::strtod(shorter, nullptr));
      ASSERT_NE(again, r) << text << " could be " << shorter;
    }
  }
}

// A failed ASSERT inside the helper returns from the helper only, so the float run still takes
// place after the double run has stopped early.
TEST(Numbers, EveryDoubleAndFloatReadsBackFromNoMoreDigitsThanItNeeds) {
  ExpectShortestOverRandomNumbers<double>(1);
  ExpectShortestOverRandomNumbers<float>(2);
}

TEST(Numbers, ValuesPrintByTheirType) {
  struct Case {
    Value value;
    const char* text;
  };
  // text() goes by the type tag and not just by the number held. The two forms of 1.78f differ as
  // doubles but must print alike, the largest VT_UI8 would lose digits if it passed through a
  // double, and a text that looks like a number stays untouched. A value without a type gives an
  // empty text.
  const Case cases[] = {
      {Real(std::nextafter(5.14, 6.0)), "5.140000000000001"},
      // An R4 as its float, whether widened (a file's value) or short (a read's).
      {Value{VT_R4, static_cast<double>(1.78f)}, "1.78"},
      {Value{VT_R4, ShortDecimal(1.78f)}, "1.78"},
      {Value{VT_R4, static_cast<double>(std::nextafter(1.0f, 2.0f))}, "1.0000001"},
      // Currency always plainly: the CSV reader takes no exponent for it.
      {Value{VT_CY, -0.0001}, "-0.0001"},
      {Value{VT_CY, 922337203685.4775}, "922337203685.4775"},
      {Value{VT_DATE, 46378.5}, "46378.5"},
      {Value{VT_I8, std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {Value{VT_UI8, std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {Value{VT_BOOL, true}, "true"},
      {Value{VT_BSTR, std::string("1.7799999713897705")}, "1.7799999713897705"},
      {Value{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.text(), c.text);
  }
}

TEST(Numbers, AnR4ReadIsItsShortDecimalInEveryForm) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R4;
  v.fltVal = 1.78f;
  // This follows one R4 from the VARIANT a read delivers through Value and Cell to its JSON text.
  // The float is turned into the double nearest to its short decimal at this first step, so the
  // later forms need no knowledge that it was once a float.
  const Value value = FromVariant(v);
  EXPECT_EQ(std::get<double>(value.data), 1.78);  // not 1.7799999713897705
  EXPECT_EQ(value.text(), "1.78");
  EXPECT_EQ(JsonText(ToCell(value)), "1.78");
  // A widened float becomes the same cell.
  EXPECT_EQ(ToCell(Value{VT_R4, static_cast<double>(1.78f)}), Cell{1.78});
}

TEST(Numbers, JsonTextOfEachCell) {
  struct Case {
    Cell cell;
    const char* json;
  };
  // A whole real keeps ".0", so that a JSON reader does not take it for an integer; 1e+17 is
  // already marked as a real by its exponent. NaN and the infinities become null, as JSON has no
  // number for them. The broken UTF-8 byte is replaced by U+FFFD and the character after it is
  // kept, so the output remains valid JSON.
  const Case cases[] = {
      {Cell{}, "null"},
      {Cell{true}, "true"},
      {Cell{int64_t{-3}}, "-3"},
      {Cell{100.0}, "100.0"},  // a real stays a real for the reader
      {Cell{-0.0}, "-0.0"},
      {Cell{1e17}, "1e+17"},
      {Cell{0.1 + 0.2}, "0.30000000000000004"},
      // Longer in the JSON library's own writer.
      {Cell{296.251497005988}, "296.251497005988"},
      {Cell{std::numeric_limits<double>::quiet_NaN()}, "null"},
      {Cell{-std::numeric_limits<double>::infinity()}, "null"},
      {Cell{std::string("a\"b\\c\n")}, "\"a\\\"b\\\\c\\n\""},
      {Cell{std::string("\xC3(")}, "\"\xEF\xBF\xBD(\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonText(c.cell), c.json);
    // Index 3 must be the double among Cell's alternatives: if their order changes, the std::get
    // on this line throws. NaN and the infinities are passed over because their text is null,
    // which does not convert back to a double.
    if (c.cell.index() == 3 && std::isfinite(std::get<double>(c.cell))) {
      EXPECT_EQ(nlohmann::json::parse(JsonText(c.cell)).get<double>(), std::get<double>(c.cell));
    }
  }
}

// A value as the store takes it, for the tables: the VARIANT's type and its
// 8-byte data, or the text.
struct Stored {
  // An expected value is compared as a type tag plus raw data and not as a number, so a right
  // number under the wrong type fails too. Texts leave bits at 0 and the other types leave text
  // empty, which lets one comparison serve both.
  VARTYPE type;
  uint64_t bits = 0;
  std::string text;
};
// Copies the value's own bytes into bits, so T has to be the exact C++ type of the VARIANT member
// and no more than 8 bytes long. A VT_I2 given as a plain int would carry the sign into bytes the
// VARIANT side leaves at zero.
template <class T>
Stored Bits(VARTYPE type, T value) {
  // The bits start at zero because a narrow value fills just the first bytes. StoredOf starts the
  // same way, so the unused bytes agree on both sides.
  Stored s{type, 0, {}};
  std::memcpy(&s.bits, &value, sizeof value);
  return s;
}
Stored Text(std::string text) { return Stored{VT_BSTR, 0, std::move(text)}; }

// What *v holds, in the same form.
Stored StoredOf(const VARIANT& v) {
  // A BSTR's data is a pointer, which would differ between two equal texts, so its characters are
  // compared instead.
  if (v.vt == VT_BSTR) return Text(Narrow(v.bstrVal));
  Stored s{v.vt, 0, {}};
  // Eight bytes is the size for the types the switch does not name, such as VT_I8, VT_UI8, VT_R8,
  // VT_CY and VT_DATE. A narrower type added to the tests needs a case of its own, or bytes beyond
  // its member enter the comparison.
  size_t size = 8;
  switch (v.vt) {
    case VT_I1: case VT_UI1: size = 1; break;
    case VT_I2: case VT_UI2: case VT_BOOL: size = 2; break;
    case VT_I4: case VT_UI4: case VT_R4: case VT_INT: case VT_UINT: size = 4; break;
    default: break;
  }
  // The members of the VARIANT's union share one address, so copying from cVal reads whichever
  // member the type uses. Size limits the copy to that member, as the bytes behind it may hold
  // anything.
  std::memcpy(&s.bits, &v.cVal, size);
  return s;
}

// Comparing bits tells -0.0 from 0 and a float from its neighbour, which a comparison of printed
// or converted numbers could miss. The printed form is there only to make a failure readable.
void ExpectStored(const VARIANT& got, const Stored& want) {
  const Stored s = StoredOf(got);
  EXPECT_EQ(s.type, want.type);
  EXPECT_EQ(s.bits, want.bits) << "as a read gives it: " << FromVariant(got).text();
  EXPECT_EQ(s.text, want.text);
}

// Goes through a double, so it suits the small whole numbers and simple fractions of these tests;
// the limits of the 64-bit types are compared with ExpectStored instead. A missing column makes
// at() throw, which fails the test.
double RowNumber(const CsvRow& row, size_t column = 0) { return FromVariant(row.values.at(column).v).number(); }

// A layout with a single value column that has no name, for lines in the order time, value and an
// optional quality. A max_text_bytes of 0 sets no limit on a text; the length tests pass 8.
CsvLayout Plain(VARTYPE type, size_t max_text_bytes = 0) {
  CsvLayout layout;
  layout.values = {ValueColumn{"", type, max_text_bytes}};
  return layout;
}

// A layout that finds its columns by the names in the header. With no quality name given, a column
// called quality is still used when there is one, and without it each row gets 0xC0. skip_empty
// decides whether an empty field is left out or is a fault.
CsvLayout Named(const std::string& time, std::vector<ValueColumn> values, const std::string& quality = "",
                bool skip_empty = false) {
  CsvLayout layout;
  layout.by_name = true;
  layout.time_column = time;
  layout.values = std::move(values);
  layout.quality_column = quality;
  layout.skip_empty = skip_empty;
  return layout;
}

// ---- CSV reader ------------------------------------------------------------

TEST(CsvImport, ReadsTimesValuesAndQualities) {
  // One text mixes what a file may contain: a byte order mark ahead of a comment, an empty line,
  // both kinds of line end, and three ways to write a time. 12:03 at +02:00 is 10:03 UTC, so the
  // four rows lie exactly one minute apart.
  const std::string text =
      "\xEF\xBB\xBF# exported from line 3\r\n"
      "2026-12-22T10:00:00Z,12.5,good\r\n"
      "\r\n"
      "2026-12-22 10:01:00, 13 ,\r\n"
      "1797933720,14,0x00\n"
      "2026-12-22T12:03:00+02:00,15.25,uncertain:last-usable\n";
  const CsvParseResult r = ParseValueCsv(text, VT_R8);
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_EQ(r.rows.size(), 4u);
  const int64_t times[] = {kT0, kT0 + 60, kT0 + 120, kT0 + 180};
  const double values[] = {12.5, 13, 14, 15.25};
  // An empty quality field counts as 0xC0, the same as "good". 0x00 is a valid quality and must
  // not be mistaken for a missing one.
  const DWORD qualities[] = {0xC0, 0xC0, 0x00, 0x44};
  const size_t lines[] = {2, 4, 5, 6};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.rows[i].time, TicksFromUnix(times[i]));
    EXPECT_EQ(RowNumber(r.rows[i]), values[i]);
    EXPECT_EQ(r.rows[i].quality, qualities[i]);
    EXPECT_EQ(r.rows[i].line, lines[i]);
  }
}

TEST(CsvImport, HeaderNamesTheColumnsInAnyOrder) {
  // Here the quality stands before the value, so a reader that went by position would fail. The
  // quoted value holds a comma, doubled quotes and a line break, each of which would end or break
  // an unquoted field.
  const CsvParseResult r = ParseValueCsv(
      "time,quality,value\n2026-12-22T10:00:00Z,bad,\"a, \"\"quoted\"\"\nline\"\n2026-12-22T10:01:00Z,good,  b\n",
      VT_BSTR);
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_EQ(r.rows.size(), 2u);
  ExpectStored(r.rows[0].values[0].v, Text("a, \"quoted\"\nline"));
  EXPECT_EQ(r.rows[0].quality, 0x00u);
  ExpectStored(r.rows[1].values[0].v, Text("b"));  // unquoted: trimmed
  EXPECT_EQ(r.rows[1].line, 4u);  // the quoted line break counts
}

TEST(CsvImport, SortsByTimeKeepingTheFileOrderOfEqualTimes) {
  // The values are numbered in the order expected back. The two rows at 10:02 carry 3 and 4 in
  // file order, so a sort that does not keep equal times in place could hand over 4 before 3.
  const CsvParseResult r = ParseValueCsv(
      "2026-12-22T10:02:00Z,3\n2026-12-22T10:00:00Z,1\n2026-12-22T10:02:00Z,4\n2026-12-22T10:01:00Z,2\n", VT_I4);
  ASSERT_FALSE(r.error);
  std::vector<double> order;
  for (const CsvRow& row : r.rows) order.push_back(RowNumber(row));
  EXPECT_EQ(order, (std::vector<double>{1, 2, 3, 4}));
}

// Many lines out of order, longer than the reader's windows: each line is
// fetched again where it lies, in time order, with its own line number.
TEST(CsvImport, LinesOutOfOrderAreHandedOverSortedFromWhereTheyLie) {
  const int n = 20000;
  std::string text = "time,value\n";
  std::vector<int> minute_of_line;
  for (int i = 0; i < n; ++i) {
    // 7919 shares no factor with 20000, so each minute turns up exactly once. The minutes begin 0,
    // 7919, 15838, 3757: the fourth data line is the first to go back in time, and neighbouring
    // minutes lie far apart in the file.
    const int minute = static_cast<int>((static_cast<int64_t>(i) * 7919) % n);  // a permutation
    minute_of_line.push_back(minute);
    // Every third line ends in CR-LF and the numbers differ in length, so a line's place in the
    // file cannot be worked out from its number.
    text += std::to_string(kT0 + minute * 60) + "," + std::to_string(minute) + (i % 3 == 0 ? "\r\n" : "\n");
  }
  CsvLayout layout = Plain(VT_I4);
  TextSource source(text);
  // The first pass checks the whole file and gathers what the second one needs: the row count,
  // whether the times ascend, and the time range of each value column. ReadCsvRows is given this
  // result together with the same source and layout.
  const CsvScan scan = ScanCsv(source, layout);
  ASSERT_FALSE(scan.error) << scan.error->message;
  EXPECT_FALSE(scan.in_time_order);
  EXPECT_EQ(scan.rows, static_cast<size_t>(n));
  EXPECT_EQ(scan.summaries[0].first, TicksFromUnix(kT0));
  // The last time is the greatest one and not that of the last line in the file, which carries
  // minute 12081.
  EXPECT_EQ(scan.summaries[0].last, TicksFromUnix(kT0 + (n - 1) * 60));
  int expected = 0;
  const auto error = ReadCsvRows(source, layout, scan, [&](CsvRow& row) {
    EXPECT_EQ(row.time, TicksFromUnix(kT0 + expected * 60));
    EXPECT_EQ(RowNumber(row), expected);
    EXPECT_EQ(minute_of_line.at(row.line - 2), expected);
    ++expected;
    // Returning true lets the pass go on to the next row.
    return true;
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(expected, n);
}

// A file that another program rewrites between the check and the import:
// the lines that no longer read as checked stop the import.
TEST(CsvImport, AFileThatChangedAfterItsCheckStopsTheSecondPass) {
  struct SwappedSource : CsvSource {
    std::string text;
    size_t ReadAt(uint64_t offset, char* out, size_t size) override {
      // Builds a new TextSource for each read, so a text that is replaced between two reads takes
      // effect at once, as it would with a file on disk.
      return TextSource(text).ReadAt(offset, out, size);
    }
  };
  const std::string sorted = "2026-12-22T10:00:00Z,1\n2026-12-22T10:01:00Z,2\n2026-12-22T10:02:00Z,3\n";
  const std::string unsorted = "2026-12-22T10:01:00Z,2\n2026-12-22T10:00:00Z,1\n";
  const struct {
    const char* name;
    std::string before, after;
    size_t line;
    std::string message_part;
  } cases[] = {
      {"a time goes back", sorted, "2026-12-22T10:00:00Z,1\n2026-12-22T10:01:00Z,2\n2026-12-22T09:02:00Z,3\n", 3,
       "the file changed while it was read"},
      {"lines gone", sorted, "2026-12-22T10:00:00Z,1\n", 2, "the file changed while it was read"},
      {"a value no longer reads", sorted, "2026-12-22T10:00:00Z,1\n2026-12-22T10:01:00Z,x\n", 2, "is not a number"},
      {"a line's time changed", unsorted, "2026-12-22T10:01:00Z,2\n2026-12-22T10:00:09Z,1\n", 2,
       "the file changed while it was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwappedSource source;
    source.text = c.before;
    const CsvLayout layout = Plain(VT_R8);
    const CsvScan scan = ScanCsv(source, layout);
    ASSERT_FALSE(scan.error);
    // The swap has to come between the two calls: the scan describes the old text, while the rows
    // are read from the new one.
    source.text = c.after;
    size_t taken = 0;
    const std::optional<CsvError> error = ReadCsvRows(source, layout, scan, [&](CsvRow&) {
      ++taken;
      return true;
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, c.line);
    EXPECT_NE(error->message.find(c.message_part), std::string::npos) << error->message;
    // Rows ahead of the changed line may already have been handed over when the error is found.
    // The caller can therefore rely on the error but not on having received nothing.
    EXPECT_LT(taken, scan.rows);
  }
}

// Records of every length, line breaks and doubled quotes inside quoted
// fields and CR-LF ends, so that each falls across the edge of a window
// somewhere: every value and line number as written.
TEST(CsvImport, RecordsAcrossTheReadersWindowsReadAsWritten) {
  std::string text;
  std::vector<std::string> texts;
  std::vector<size_t> lines;
  size_t line = 1;
  for (int i = 0; i < 3000; ++i) {
    // 37 and 1500 have no common factor, so over 3000 rows each length from 0 to 1499 comes up
    // twice, and the ends of the records drift across the places where a window may end.
    std::string value(static_cast<size_t>(i * 37 % 1500), static_cast<char>('a' + i % 26));
    if (i % 5 == 0) value += "\n\"x\", y";
    // A two-byte letter in front makes the byte count differ from the character count and gives a
    // window edge the chance to split a character.
    if (i % 7 == 0) value = "\xC3\xA4" + value;
    texts.push_back(value);
    // The record's first line is noted before the breaks inside its value are counted, because a
    // row reports the line on which it begins.
    lines.push_back(line);
    std::string field = "\"";
    // Inside a quoted field a quote is written twice, so the text "x" inside a value goes into the
    // file as ""x"".
    for (char c : value) field += c == '"' ? std::string("\"\"") : std::string(1, c);
    field += "\"";
    text += std::to_string(kT0 + i) + "," + field + ",good" + (i % 2 == 0 ? "\r\n" : "\n");
    // Each record takes one line plus one for each break inside its value. Here that means every
    // fifth record takes two lines, so a reader that counted records would be off from the second
    // record on.
    line += 1 + static_cast<size_t>(std::count(value.begin(), value.end(), '\n'));
  }
  const CsvParseResult r = ParseValueCsv(text, VT_BSTR);
  ASSERT_FALSE(r.error) << FormatCsvError("text", *r.error);
  ASSERT_EQ(r.rows.size(), texts.size());
  // The times rise by one second a row, so the rows come back in the order they were written and
  // the index can pair them.
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectStored(r.rows[i].values[0].v, Text(texts[i]));
    EXPECT_EQ(r.rows[i].line, lines[i]);
  }
}

// A year of hourly weather, the columns picked by header name into items of
// their own; columns not picked are not read, even where they hold no value.
TEST(CsvImport, ColumnsChosenByHeaderNameGoIntoAnItemEach) {
  // The wind column holds "n/a" or nothing, neither of which would read as a number. The file is
  // accepted only because that column is not asked for.
  const std::string text =
      "station,Date,Temperature,humidity,wind,quality\n"
      "SEA,2010-01-01T00:00:00Z,5.2,88,n/a,good\n"
      "SEA,2010-01-01T01:00:00Z,4.9,,n/a,0x40\n"
      "\"SEA, WA\",2010-01-01T02:00:00Z,-0.5,90,,bad:comm-failure\n";
  const CsvParseResult r = ParseCsv(
      text, Named("date", {{"temperature", VT_R8, 0}, {"Humidity", VT_UI1, 0}, {"station", VT_BSTR, 8}}, "quality",
                  true));
  ASSERT_FALSE(r.error) << FormatCsvError("weather", *r.error);
  ASSERT_EQ(r.rows.size(), 3u);
  // The values follow the order of the layout and not that of the file: temperature, humidity,
  // station, although station is the first column. The names match without regard to case, "date"
  // to Date and "Humidity" to humidity.
  const double temperatures[] = {5.2, 4.9, -0.5};
  const DWORD qualities[] = {0xC0, 0x40, 0x18};
  const char* stations[] = {"SEA", "SEA", "SEA, WA"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.rows[i].time, TicksFromUnix(1262304000 + static_cast<int64_t>(i) * 3600));
    EXPECT_EQ(r.rows[i].quality, qualities[i]);
    ExpectStored(r.rows[i].values[0].v, Bits(VT_R8, temperatures[i]));
    ExpectStored(r.rows[i].values[2].v, Text(stations[i]));
  }
  ExpectStored(r.rows[0].values[1].v, Bits(VT_UI1, uint8_t{88}));
  // The row keeps a place for each column of the layout, so station stays at index 2 when humidity
  // is empty. Code that uses a row with skip_empty has to look for VT_EMPTY before taking the
  // value.
  EXPECT_EQ(r.rows[1].values[1].v.vt, VT_EMPTY);  // the empty field, skipped
  ExpectStored(r.rows[2].values[1].v, Bits(VT_UI1, uint8_t{90}));

  // The column named quality is the qualities' unless another is named.
  const CsvParseResult by_default = ParseCsv(text, Named("date", {{"temperature", VT_R8, 0}}));
  ASSERT_FALSE(by_default.error) << by_default.error->message;
  ASSERT_EQ(by_default.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(by_default.rows[i].quality, qualities[i]);
  const CsvParseResult without =
      ParseCsv("date,temperature\n2010-01-01T00:00:00Z,1\n", Named("date", {{"temperature", VT_R8, 0}}));
  ASSERT_EQ(without.rows.size(), 1u);
  EXPECT_EQ(without.rows[0].quality, 0xC0u);

  TextSource source(text);
  // The summaries count values for each column and not lines: three temperatures, but two
  // humidities because one field is empty. data_line is the first line after the header.
  const CsvScan scan = ScanCsv(source, Named("date", {{"temperature", VT_R8, 0}, {"humidity", VT_UI1, 0}}, "", true));
  ASSERT_FALSE(scan.error);
  EXPECT_EQ(scan.summaries[0].count, 3u);
  EXPECT_EQ(scan.summaries[1].count, 2u);
  EXPECT_EQ(scan.data_line, 2u);
  EXPECT_TRUE(scan.in_time_order);
}

// One text that must be refused. Line and column both count from 1 and the column counts
// characters, so the place can be found in an editor. message_part is just the telling piece of
// the message, which leaves the rest of the wording free to change.
struct MalformedCase {
  std::string name;
  CsvLayout layout;
  std::string text;
  size_t line;
  size_t column;
  std::string message_part;
};

TEST(CsvImport, MalformedLineGivesItsLineAndColumnAndNoValues) {
  const std::string t = "2026-12-22T10:00:00Z,";  // the value starts in column 22
  // A field of 16,777,216 digits. It must be refused by its range like any short number that is
  // too large, and must not be copied whole into the message.
  const std::string digits(16 << 20, '7');
  const CsvLayout weather = Named("date", {{"temperature", VT_R8, 0}});
  const MalformedCase cases[] = {
      // Times.
      {"bad time", Plain(VT_R8), t + "1\n2026-12-22X10:00:00Z,2\n", 2, 1, "is not a time"},
      {"no such day", Plain(VT_R8), "2026-02-29T10:00:00Z,1\n", 1, 1, "not a date and time"},
      {"fraction", Plain(VT_R8), "2026-12-22T10:00:00.5Z,1\n", 1, 1, "whole seconds"},
      {"zero fraction is fine", Plain(VT_R8), "2026-12-22T10:00:00.000Z,1\nx,1\n", 2, 1, "is not a time"},
      {"before 1970", Plain(VT_R8), "1969-12-31T23:59:59Z,1\n", 1, 1, "before 1970"},
      {"after 2038", Plain(VT_R8), "2038-01-19T03:14:08Z,1\n", 1, 1, "after 2038"},
      {"16 MiB time", Plain(VT_R8), digits + ",1\n", 1, 1, "after 2038"},
      // Numbers.
      {"not a number", Plain(VT_R8), t + "1\n2026-12-22T10:01:00Z,  12.5x\n", 2, 24, "\"12.5x\" is not a number"},
      {"not a number, quoted", Plain(VT_R8), t + "\"1.5x\"\n", 1, 22, "is not a number"},
      {"decimal comma, quoted", Plain(VT_R8), t + "\"1,5\"\n", 1, 22, "decimal separator as a point"},
      {"hex real", Plain(VT_R8), t + "0x10\n", 1, 22, "\"0x10\" is not a number"},
      {"two signs", Plain(VT_R8), t + "+-1\n", 1, 22, "is not a number"},
      {"empty value", Plain(VT_R8), t + ",good\n", 1, 22, "the value is empty"},
      {"no value", Plain(VT_R8), "2026-12-22T10:00:00Z\n", 1, 21, "ends before its value"},
      {"R8 overflow", Plain(VT_R8), t + "1e999\n", 1, 22, "\"1e999\" is out of the range of VT_R8"},
      {"R8 negative overflow", Plain(VT_R8), t + "-1e400\n", 1, 22, "out of the range of VT_R8"},
      {"R8 underflow to 0", Plain(VT_R8), t + "1e-400\n", 1, 22, "out of the range of VT_R8"},
      {"16 MiB of digits", Plain(VT_R8), t + digits + "\n", 1, 22, "out of the range of VT_R8"},
      {"NaN", Plain(VT_R8), t + "nan\n", 1, 22, "not a finite number"},
      {"infinity", Plain(VT_R8), t + "-inf\n", 1, 22, "not a finite number"},
      {"R4 overflow", Plain(VT_R4), t + "1e40\n", 1, 22, "out of the range of VT_R4"},
      {"R4 underflow to 0", Plain(VT_R4), t + "1e-50\n", 1, 22, "out of the range of VT_R4"},
      {"I1 above", Plain(VT_I1), t + "128\n", 1, 22, "out of the range of VT_I1 (-128 to 127)"},
      {"I2 below", Plain(VT_I2), t + "-32769\n", 1, 22, "out of the range of VT_I2 (-32768 to 32767)"},
      {"I4 above", Plain(VT_I4), t + "2147483648\n", 1, 22, "out of the range of VT_I4"},
      {"I8 above", Plain(VT_I8), t + "9223372036854775808\n", 1, 22, "out of the range of VT_I8"},
      {"UI1 above", Plain(VT_UI1), t + "256\n", 1, 22, "out of the range of VT_UI1 (0 to 255)"},
      {"UI2 above", Plain(VT_UI2), t + "65536\n", 1, 22, "out of the range of VT_UI2"},
      {"UI4 negative", Plain(VT_UI4), t + "-1\n", 1, 22, "out of the range of VT_UI4"},
      {"UI8 above", Plain(VT_UI8), t + "18446744073709551616\n", 1, 22, "out of the range of VT_UI8"},
      {"16 MiB integer", Plain(VT_I4), t + digits + "\n", 1, 22, "out of the range of VT_I4"},
      {"real for integer", Plain(VT_I4), t + "1.5\n", 1, 22, "not a whole number"},
      {"exponent for integer", Plain(VT_I8), t + "1e3\n", 1, 22, "not a whole number"},
      {"currency digits", Plain(VT_CY), t + "1.23456\n", 1, 22, "4 fraction digits"},
      {"currency above", Plain(VT_CY), t + "922337203685477.5808\n", 1, 22, "out of the range of VT_CY"},
      {"currency exponent", Plain(VT_CY), t + "1e3\n", 1, 22, "not a decimal number"},
      {"bad boolean", Plain(VT_BOOL), t + "maybe\n", 1, 22, "not a boolean"},
      {"boolean 2", Plain(VT_BOOL), t + "2\n", 1, 22, "not a boolean"},
      {"date month 13", Plain(VT_DATE), t + "2026-13-01T00:00:00Z\n", 1, 22, "not a date and time"},
      {"date before year 100", Plain(VT_DATE), t + "0099-12-31\n", 1, 22, "outside the dates VT_DATE holds"},
      {"date days beyond 9999", Plain(VT_DATE), t + "2958466\n", 1, 22, "outside the days VT_DATE holds"},
      {"date neither", Plain(VT_DATE), t + "tomorrow\n", 1, 22, "neither a date and time"},
      // Qualities: a decimal is most likely a decimal comma.
      {"bad quality", Plain(VT_R8), t + "1,great\n", 1, 24, "quality \"great\" is not a quality"},
      {"decimal comma", Plain(VT_R8), "2010-01-01T00:00:00Z,1,5\n", 1, 24,
       "quality \"5\" is a decimal number (0x05 in hex): write a name"},
      {"decimal comma named", Plain(VT_R8), "2010-01-01T00:00:00Z,1,5\n", 1, 24,
       "if 1,5 is one number written with a decimal comma, write it with a point (1.5) or in quotes (\"1,5\")"},
      {"decimal quality 192", Plain(VT_BSTR), t + "x,192\n", 1, 24, "is a decimal number (0xC0 in hex)"},
      {"decimal comma, named columns", weather, "date,temperature\n2010-01-01T00:00:00Z,1,5\n", 2, 23,
       "a number with a decimal comma?"},
      // Texts.
      {"extra field", Plain(VT_R8), t + "1,good,x\n", 1, 28, "one field too many"},
      {"unquoted comma in text", Plain(VT_BSTR), t + "a,b,c\n", 1, 25, "put a text that holds commas"},
      {"quote inside field", Plain(VT_BSTR), t + "ab\"c\n", 1, 24, "a quote inside"},
      {"text after quote", Plain(VT_BSTR), t + "\"ab\"c\n", 1, 26, "after the closing quote"},
      {"quote never closed", Plain(VT_BSTR), t + "1\n2026-12-22T10:01:00Z,\"abc\n\n", 2, 22, "not closed"},
      {"not UTF-8", Plain(VT_BSTR), t + "\xC3(\n", 1, 22, "not UTF-8"},
      {"longer than the item keeps", Plain(VT_BSTR, 8), t + "\"123456789\"\n", 1, 22,
       "is 9 bytes long (in UTF-8), but the item keeps at most 8 bytes"},
      {"longer in bytes than in characters", Plain(VT_BSTR, 8), t + "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\n", 1,
       22, "is 10 bytes long"},
      {"NUL in a text", Plain(VT_BSTR), t + "\"ab\0cd\"\n"s, 1, 25, "a NUL byte"},
      {"NUL in a number", Plain(VT_R8), t + "1\n" + t + "1\0\n"s, 2, 23, "a NUL byte"},
      {"NUL in a comment", Plain(VT_R8), "# a\0\n"s + t + "1\n", 1, 4, "a NUL byte"},
      {"UTF-16", Plain(VT_R8), "\xFF\xFE" "2\0" "0\0"s, 1, 4, "saved as UTF-16"},
      // Columns count characters: the two-byte letters before the fault.
      {"columns in characters", Plain(VT_BSTR), t + "\xC3\xA4\xC3\xB6,good,x\n", 1, 29, "one field too many"},
      // Headers.
      {"unknown header", Plain(VT_R8), "time,value,flag\n", 1, 12, "unknown column \"flag\""},
      {"header without value", Plain(VT_R8), "time,quality\n", 1, 1, "no value column"},
      {"named column missing", weather, "date,temp\n", 1, 1,
       "the header has no column \"temperature\" for the values (its columns: date, temp)"},
      {"named column twice", weather, "date,Temperature,TEMPERATURE\n", 1, 18,
       "names column \"temperature\" more than once (columns 2 and 3)"},
      {"no time column", Named("", {{"temperature", VT_R8, 0}}), "date,temperature\n", 1, 1,
       "no column time or timestamp: name the time column with --time"},
      {"named quality missing", Named("date", {{"temperature", VT_R8, 0}}, "flag"), "date,temperature\n", 1, 1,
       "no column \"flag\" for the qualities"},
      {"named line too short", weather, "date,temperature\n2010-01-01T00:00:00Z\n", 2, 21,
       "the line ends before its column \"temperature\""},
      {"named empty without skipping", weather, "date,temperature\n2010-01-01T00:00:00Z,\n", 2, 22,
       "--skip-empty leaves empty fields out"},
      {"malformed after many good lines", Plain(VT_I4),
       t + "1\n2026-12-22T10:01:00Z,2\n# note\n2026-12-22T10:02:00Z,3\n2026-12-22T10:03:00Z,x\n", 5, 22,
       "not a whole number"},
      // Of two faults on a line, the leftmost.
      {"leftmost fault", Plain(VT_R8), t + "abc,xyz\n", 1, 22, "\"abc\" is not a number"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CsvParseResult r = ParseCsv(c.text, c.layout);
    ASSERT_TRUE(r.error.has_value());
    // Several cases have good lines ahead of the bad one, and even those must not come out: a file
    // is taken whole or not at all.
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.error->line, c.line);
    // A wrong column still leads to a plausible message, so it is compared exactly, while the text
    // is only searched for its telling part.
    EXPECT_EQ(r.error->column, c.column);
    EXPECT_NE(r.error->message.find(c.message_part), std::string::npos) << r.error->message.substr(0, 400);
    EXPECT_LT(r.error->message.size(), 1000u);  // a long field is shown cut short
  }
}

// One field that must be accepted, with the exact type and bits it has to produce. The field goes
// into the line as it stands, so a text with blanks or quotes brings its own CSV quoting.
struct AcceptedCase {
  VARTYPE type;
  std::string text;
  Stored expected;
  size_t max_text_bytes = 0;
};

TEST(CsvImport, ValuesOfEachType) {
  // The integer cases sit on the limits whose next neighbours the malformed cases refuse. Currency
  // is kept in ten-thousandths, so -12.3456 becomes -123456 and ".05" becomes 500. A date is a
  // count of days from 1899-12-30 with the time as a fraction: noon is .5 and 18:00 is .75. Before
  // that day the fraction still counts forward, so 06:00 on the day before is -1.25 and not -0.75.
  const AcceptedCase cases[] = {
      {VT_I1, "-128", Bits(VT_I1, int8_t{-128})},
      {VT_I2, "+32767", Bits(VT_I2, int16_t{32767})},
      {VT_I4, "\" -2147483648 \"", Bits(VT_I4, int32_t{INT32_MIN})},
      {VT_I8, "-9223372036854775808", Bits(VT_I8, std::numeric_limits<int64_t>::min())},
      {VT_UI1, "255", Bits(VT_UI1, uint8_t{255})},
      {VT_UI1, "-0", Bits(VT_UI1, uint8_t{0})},
      {VT_UI2, "0065535", Bits(VT_UI2, uint16_t{65535})},
      {VT_UI4, "4294967295", Bits(VT_UI4, uint32_t{UINT32_MAX})},
      {VT_UI8, "18446744073709551615", Bits(VT_UI8, std::numeric_limits<uint64_t>::max())},
      {VT_R8, "1.5e3", Bits(VT_R8, 1500.0)},
      {VT_R8, "-0", Bits(VT_R8, -0.0)},
      {VT_R8, "1.7976931348623157e308", Bits(VT_R8, DBL_MAX)},
      {VT_R8, "4.9e-324", Bits(VT_R8, std::numeric_limits<double>::denorm_min())},
      {VT_R8, ".5", Bits(VT_R8, 0.5)},
      {VT_R4, "0.1", Bits(VT_R4, 0.1f)},
      {VT_R4, "3.4028234e38", Bits(VT_R4, FLT_MAX)},
      {VT_R4, "1.5e-45", Bits(VT_R4, std::numeric_limits<float>::denorm_min())},
      {VT_CY, "-12.3456", Bits(VT_CY, int64_t{-123456})},
      {VT_CY, "922337203685477.5807", Bits(VT_CY, std::numeric_limits<int64_t>::max())},
      {VT_CY, "-922337203685477.5808", Bits(VT_CY, std::numeric_limits<int64_t>::min())},
      {VT_CY, "5.", Bits(VT_CY, int64_t{50000})},
      {VT_CY, ".05", Bits(VT_CY, int64_t{500})},
      {VT_DATE, "46378.5", Bits(VT_DATE, 46378.5)},
      {VT_DATE, "2026-12-22T12:00:00Z", Bits(VT_DATE, 46378.5)},
      {VT_DATE, "2026-12-22T14:00:00+02:00", Bits(VT_DATE, 46378.5)},
      {VT_DATE, "2026-12-22 18:00", Bits(VT_DATE, 46378.75)},
      {VT_DATE, "1899-12-30", Bits(VT_DATE, 0.0)},
      {VT_DATE, "1899-12-29T06:00:00Z", Bits(VT_DATE, -1.25)},  // days count down, the hours up
      {VT_DATE, "2026-12-22T12:00:00.5Z", Bits(VT_DATE, 46378.5 + 0.5 / 86400)},
      {VT_DATE, "9999-12-31", Bits(VT_DATE, 2958465.0)},
      {VT_BOOL, "TRUE", Bits(VT_BOOL, VARIANT_TRUE)},
      {VT_BOOL, "0", Bits(VT_BOOL, VARIANT_FALSE)},
      {VT_BOOL, "yes", Bits(VT_BOOL, VARIANT_TRUE)},
      {VT_BOOL, "Off", Bits(VT_BOOL, VARIANT_FALSE)},
      {VT_BSTR, "\"\"", Text("")},
      {VT_BSTR, "\" keep  spaces \"", Text(" keep  spaces ")},
      {VT_BSTR, "12345678", Text("12345678"), 8},  // exactly the value size
      {VT_BSTR, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4", Text("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4"), 8},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(VtName(c.type) + " " + c.text);
    const CsvParseResult r = ParseCsv("2026-12-22T10:00:00Z," + c.text + "\n", Plain(c.type, c.max_text_bytes));
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_EQ(r.rows.size(), 1u);
    ExpectStored(r.rows[0].values[0].v, c.expected);
  }
}

// append and replace read their value as import reads a CSV field.
TEST(ValueText, CommandValuesAreReadAsCsvFields) {
  // The limit of 8 bytes is passed for every type but applies to texts alone: the 20-character
  // date is accepted, while "nine byte", at 9 bytes, is refused.
  const struct {
    VARTYPE type;
    const char* text;
    const char* message;  // "" when accepted
  } cases[] = {
      {VT_R8, "1e999", "value \"1e999\" is out of the range of VT_R8"},
      {VT_R4, "1e40", "value \"1e40\" is out of the range of VT_R4"},
      {VT_R8, "nan", "value \"nan\" is not a finite number"},
      {VT_I2, "40000", "value \"40000\" is out of the range of VT_I2 (-32768 to 32767)"},
      {VT_BSTR, "nine byte", "value \"nine byte\" is 9 bytes long (in UTF-8), but the item keeps at most 8"},
      {VT_DATE, "2026-12-22T12:00:00Z", ""},
      {VT_CY, " 1.25 ", ""},
      {VT_ERROR, "1", "cannot be written: qhda writes no values of type VT_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Variant v;
    if (c.message[0] == '\0') {
      ASSERT_NO_THROW(ToVariant(c.text, c.type, &v.v, 8));
      EXPECT_EQ(v.v.vt, c.type);
      continue;
    }
    // EXPECT_THROW would not give access to the message, so the exception is caught by hand.
    // ADD_FAILURE is reached only when ToVariant returns without throwing.
    try {
      ToVariant(c.text, c.type, &v.v, 8);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // A refused text leaves the VARIANT as it was, so a caller that catches the error holds no
      // half-made value.
      EXPECT_EQ(v.v.vt, VT_EMPTY);
    }
  }
}

TEST(ValueText, MessagesShowALongTextCutAndControlsEscaped) {
  EXPECT_EQ(QuoteForMessage("a\tb\nc\x01"), "\"a\\tb\\nc\\x01\"");
  // The text has 61 characters in 63 bytes. The message keeps 60 of them, which is the 59 letters
  // and the first two-byte one, and marks the cut with three dots.
  const std::string long_text = std::string(59, 'x') + "\xC3\xA4\xC3\xB6";
  EXPECT_EQ(QuoteForMessage(long_text), "\"" + std::string(59, 'x') + "\xC3\xA4...\"");  // never half a character
  // Exactly 60 characters still fit, so there are no dots: the dots tell the reader that something
  // was left out.
  EXPECT_EQ(QuoteForMessage(std::string(60, 'y')), "\"" + std::string(60, 'y') + "\"");
}

TEST(CsvImport, MapListsSplitAsCsvRecords) {
  std::string why;
  // Blanks around an unquoted entry are dropped, and a quoted entry may hold a comma that would
  // otherwise split it in two.
  EXPECT_EQ(SplitCsvRecord("a=X, b=Y ,\"c=Pump 3,State\"", &why),
            (std::vector<std::string>{"a=X", "b=Y", "c=Pump 3,State"}));
  EXPECT_EQ(SplitCsvRecord("one", &why), (std::vector<std::string>{"one"}));
  // "a=X," takes four characters, so the opening quote stands in column 5. The message names the
  // place where the quote begins and not the end of the text where its partner was missed.
  EXPECT_FALSE(SplitCsvRecord("a=X,\"b", &why));
  EXPECT_NE(why.find("column 5: the quoted field is not closed"), std::string::npos) << why;
  // The text has to be one record, so a line break outside quotes is refused rather than taken as
  // the start of a second record.
  EXPECT_FALSE(SplitCsvRecord("a=X\nb=Y", &why));
  EXPECT_NE(why.find("a line break"), std::string::npos) << why;
}

// ---- Qualities -------------------------------------------------------------

// Every quality reads back from its name: what export writes, import reads.
TEST(Qualities, EveryNameReadsBackAsItsQuality) {
  std::vector<DWORD> qualities;
  // The counter is a DWORD because a byte could never exceed 0xFF and the loop would not end.
  // Together with the five sets of flags, this gives 1280 qualities.
  for (DWORD opc = 0; opc <= 0xFF; ++opc) {
    for (DWORD flags : {0x0u, 0x00040000u, 0x00440000u, 0x00010000u | 0x01000000u, 0x80000000u}) {
      qualities.push_back(opc | flags);
    }
  }
  // These set bits 8 to 15, which the loop above leaves at zero, or flags in the high word that it
  // does not try. Each must still get a text that reads back bit for bit, even where no plain name
  // describes it.
  for (DWORD q : {0x0123u, 0xFFFFu, 0x00100000u, 0x00200000u, 0x00340000u, 0x00100000u | 0x00040000u}) {
    qualities.push_back(q);
  }
  for (const DWORD q : qualities) {
    const std::string name = QualityName(q);
    std::string why;
    const std::optional<DWORD> back = ParseQuality(name, &why);
    // This has to stop the test, because the next line reads the optional and an empty one holds
    // no value.
    ASSERT_TRUE(back.has_value()) << name << ": " << why;
    EXPECT_EQ(*back, q) << name;
  }
}

TEST(Qualities, NamesAndHexAreTakenDecimalsAndUnknownsRefused) {
  // Names and the 0x prefix are taken in either case. A hex number may follow a status name if its
  // two top status bits agree with it: 0xC4 under good, 0x24 under bad. The last entry adds up as
  // 0x40 for uncertain, 0x04 for last-usable, 0x01 for low-limited, and 0x00040000 and 0x00080000
  // for raw and calculated, which makes 0x000C0045.
  const struct {
    const char* text;
    DWORD quality;
  } accepted[] = {
      {"GOOD", 0xC0},       {"0XC0", 0xC0},         {"0x0", 0x00},         {"0x0123+raw", 0x00040123},
      {"good:0xc4", 0xC4},  {"quality-0x80", 0x80}, {"bad:0x24", 0x24},    {"nodata", 0x00200000},
      {"uncertain:last-usable:low-limited+raw+calculated", 0x000C0045},
  };
  for (const auto& c : accepted) {
    std::string why;
    EXPECT_EQ(ParseQuality(c.text, &why), std::optional<DWORD>(c.quality)) << c.text << ": " << why;
  }
  // A decimal is refused even when it would be a valid quality, and the message shows its hex
  // form: 192 is 0xC0. 0x123456789 has nine hex digits and does not fit into 32 bits.
  const struct {
    const char* text;
    const char* why;
  } refused[] = {
      {"192", "is a decimal number (0xC0 in hex): write a name (good, uncertain or bad"},
      {"0", "is a decimal number (0x00 in hex)"},
      {"great", "is not a quality: write a name"},
      {"good+splendid", "is not a quality"},
      {"bad:0x44", "is not a quality"},  // the bits of another status
      {"0x", "is not a quality"},
      {"0x1G", "is not a quality"},
      {"0x123456789", "is not a quality"},
      {"nobound:low-limited", "is not a quality"},
      {"", "is not a quality"},
  };
  for (const auto& c : refused) {
    std::string why;
    EXPECT_FALSE(ParseQuality(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    // Whatever the reason for the refusal, the message ends by saying what could be written
    // instead.
    EXPECT_NE(why.find("or a hex number (0xC0)"), std::string::npos) << why;
  }
  try {
    QualityOption("192");
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the option's name.
    EXPECT_EQ(std::string(e.what()).rfind("--quality: '192' is a decimal number (0xC0 in hex): write ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(QualityOption("bad:comm-failure"), 0x18u);
}

// ---- Export forms ----------------------------------------------------------

std::string Export(ExportFormat format, const std::string& item, const std::vector<Entry>& entries,
                   InfluxPrecision precision = InfluxPrecision::kNanoseconds, size_t* left_out = nullptr) {
  std::ostringstream out;
  BeginExport(out, format);
  // The call returns how many entries had no form in this format and were left out. EndExport is
  // then told whether at least one was written, which is false both for an empty list and for one
  // whose entries were all left out.
  const size_t skipped = WriteExportEntries(out, format, item, entries, precision, true);
  EndExport(out, format, entries.size() > skipped);
  if (left_out != nullptr) *left_out = skipped;
  return out.str();
}

TEST(ExportFormats, CsvReadsBackAsTheSameValues) {
  struct Case {
    VARTYPE type;
    std::vector<Value> values;
  };
  // The values are picked to be lost by a careless writer or reader: digits beyond six places,
  // integers no double can hold, an empty text, and a text with blanks at both ends, quotes, a
  // comma and a line break.
  const Case cases[] = {
      {VT_R8, {Real(0.1), Real(-1e-300), Real(123456789.123456789), Real(2.0 / 3.0)}},
      {VT_R4, {Value{VT_R4, static_cast<double>(0.1f)}, Value{VT_R4, static_cast<double>(3.4e38f)}}},
      {VT_I8, {Value{VT_I8, std::numeric_limits<int64_t>::min()}, Value{VT_I8, int64_t{7}}}},
      {VT_UI8, {Value{VT_UI8, std::numeric_limits<uint64_t>::max()}}},
      {VT_CY, {Value{VT_CY, 1234.5678}, Value{VT_CY, -0.0001}}},
      {VT_BOOL, {Value{VT_BOOL, true}, Value{VT_BOOL, false}}},
      {VT_BSTR,
       {Value{VT_BSTR, std::string("plain")}, Value{VT_BSTR, std::string(" padded, \"quoted\"\nline ")},
        Value{VT_BSTR, std::string()}, Value{VT_BSTR, std::string("#not a comment")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VtName(c.type));
    std::vector<Entry> entries;
    // Value i takes quality i, so a case can hold at most four values unless this list grows as
    // well.
    const DWORD qualities[] = {0xC0, 0x18, 0x00440054, 0x57};
    for (size_t i = 0; i < c.values.size(); ++i) entries.push_back(At(kT0 + static_cast<int64_t>(i), c.values[i], qualities[i]));
    const std::string csv = Export(ExportFormat::kCsv, "X", entries);
    // The header puts quality ahead of value, while a file without a header has them the other way
    // round. The reader depends on this first line, so there is no point in going on without it.
    ASSERT_EQ(csv.rfind("time,quality,value\n", 0), 0u);
    const CsvParseResult back = ParseValueCsv(csv, c.type);
    ASSERT_FALSE(back.error) << FormatCsvError("export", *back.error) << "\n" << csv;
    ASSERT_EQ(back.rows.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(back.rows[i].time, entries[i].time);
      EXPECT_EQ(back.rows[i].quality, entries[i].quality) << QualityName(entries[i].quality);
      const VARIANT& v = back.rows[i].values[0].v;
      ASSERT_EQ(v.vt, c.type);
      // What the store keeps of the written value.
      if (c.type == VT_R4) {
        // The entry holds the float widened to a double, while the file holds its short decimal.
        // Both give the same float, which is what a VT_R4 keeps.
        EXPECT_EQ(v.fltVal, static_cast<float>(entries[i].value.number())) << csv;
      } else if (c.type == VT_CY) {
        // Currency is compared in its stored ten-thousandths, 1234.5678 as 12345678. The product
        // may come out a hair off the whole number, so it is rounded and not cut.
        EXPECT_EQ(v.cyVal.int64, std::llround(entries[i].value.number() * 10000)) << csv;
      } else {
        EXPECT_EQ(FromVariant(v).data, entries[i].value.data) << csv;
      }
    }
  }
}

TEST(ExportFormats, JsonIsAnArrayOfTypedObjects) {
  const std::vector<Entry> entries = {At(kT0, Real(1.5)), At(kT0 + 60, Value{VT_I4, int64_t{-3}}, 0x18),
                                      At(kT0 + 120, Value{VT_BOOL, true}), At(kT0 + 180, Value{VT_BSTR, std::string("a\"b")}),
                                      At(kT0 + 240, Real(std::nan("")))};
  // The output is parsed as a whole, so a missing bracket or a comma too many between the entries
  // fails here, before any field is looked at.
  const nlohmann::json doc = nlohmann::json::parse(Export(ExportFormat::kJson, "X", entries));
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 5u);
  EXPECT_EQ(doc[0]["time"], "2026-12-22T10:00:00Z");
  EXPECT_EQ(doc[0]["quality"], "good");
  EXPECT_EQ(doc[0]["value"], 1.5);
  EXPECT_EQ(doc[1]["quality"], "bad:comm-failure");
  EXPECT_EQ(doc[1]["value"], -3);
  EXPECT_EQ(doc[2]["value"], true);
  EXPECT_EQ(doc[3]["value"], "a\"b");
  EXPECT_TRUE(doc[4]["value"].is_null());  // JSON has no NaN
  // With no entries the output must still be a complete document, an empty array and not an empty
  // text.
  EXPECT_EQ(nlohmann::json::parse(Export(ExportFormat::kJson, "X", {})), nlohmann::json::array());
}

TEST(ExportFormats, InfluxEscapesEachPartByItsRules) {
  struct Case {
    const char* text;
    const char* measurement;  // commas and spaces
    const char* tag;          // tag keys, tag values, field keys: also equals signs
  };
  // An equals sign is escaped in a tag but not in a measurement, which is why the two have
  // functions of their own. Backslashes and double quotes are passed through as they are in both,
  // and that is what makes some measurement names impossible to write.
  const Case cases[] = {
      {"Tank1.Level", "Tank1.Level", "Tank1.Level"},
      {"Pump 3,State", "Pump\\ 3\\,State", "Pump\\ 3\\,State"},
      {"a=b", "a=b", "a\\=b"},
      {" lead", "\\ lead", "\\ lead"},
      {"back\\slash \"q\"", "back\\slash\\ \"q\"", "back\\slash\\ \"q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(InfluxMeasurement(c.text), c.measurement);
    EXPECT_EQ(InfluxTagValue(c.text), c.tag);
  }
  struct FieldCase {
    Value value;
    // An empty text means that the value cannot be written as a field, and the exporter leaves its
    // whole line out. An empty string value is different: it is written as two quotes.
    const char* field;
  };
  // Integers carry the suffix i, which sets them apart from reals: -7i but -2. An unsigned value
  // is written as a signed one as long as it fits, so 9223372036854775807 is the largest. In a
  // text the quotes and backslashes are escaped, and commas, blanks, equals signs and line breaks
  // stay as they are between the quotes.
  const FieldCase fields[] = {
      {Real(1.5), "1.5"},
      {Real(-2), "-2"},
      {Real(std::nextafter(5.14, 6.0)), "5.140000000000001"},
      {Value{VT_R4, static_cast<double>(1.78f)}, "1.78"},
      {Value{VT_I2, int64_t{-7}}, "-7i"},
      {Value{VT_UI4, uint64_t{7}}, "7i"},
      {Value{VT_UI8, uint64_t{std::numeric_limits<int64_t>::max()}}, "9223372036854775807i"},
      // 1.x has no unsigned form: no field at all rather than one it refuses.
      {Value{VT_UI8, std::numeric_limits<uint64_t>::max()}, ""},
      {Value{VT_BOOL, false}, "false"},
      {Value{VT_BSTR, std::string("say \"hi\" C:\\ ,= ok")}, "\"say \\\"hi\\\" C:\\\\ ,= ok\""},
      {Value{VT_BSTR, std::string("two\nlines\r\n")}, "\"two\nlines\r\n\""},
      {Value{VT_BSTR, std::string()}, "\"\""},
      {Real(std::numeric_limits<double>::infinity()), ""},
      {Value{}, ""},
  };
  for (const FieldCase& f : fields) {
    SCOPED_TRACE(f.field);
    EXPECT_EQ(InfluxFieldValue(f.value), f.field);
  }
}

TEST(ExportFormats, InfluxRefusesMeasurementsThatWouldNotReadBack) {
  struct Case {
    const char* name;
    const char* problem;  // "" when the name reads back
  };
  // A backslash is not escaped itself, so one in front of a character that takes an escape would
  // be read as that escape. One at the end would swallow the comma that separates the measurement
  // from its tags. A backslash before an ordinary letter, or two of them, is harmless.
  const Case cases[] = {
      {"#1 Pump", "begins with '#'"},
      {"\tTank", "begins with a tab"},
      {"", "empty"},
      {"a\nb", "line break"},
      {"a\rb", "line break"},
      {"ends\\", "ends with a backslash"},
      {"a\\ b", "backslash before ' '"},
      {"a\\,b", "backslash before ','"},
      {"a\\=b", "backslash before '='"},
      {"a\\\"b", "backslash before '\"'"},
      {"a\\\\ b", "backslash before ' '"},
      {"a#b", ""},
      {" #a", ""},  // written "\ #a": the line does not begin with '#'
      {"a\\b", ""},
      {"a\\\\b", ""},
      {"a\"b=c d", ""},
      {"Tank\t1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = InfluxMeasurementProblem(c.name);
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
      EXPECT_NO_THROW(CheckInfluxMeasurement(c.name));
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      // InfluxMeasurementProblem describes the fault and CheckInfluxMeasurement throws, so both
      // are run on each name to show that they draw the line in the same place.
      EXPECT_THROW(CheckInfluxMeasurement(c.name), UsageError);
    }
  }
  // Nothing is written for such a name, not even the lines before a fault.
  std::ostringstream out;
  EXPECT_THROW(WriteExportEntries(out, ExportFormat::kInflux, "#1", {At(kT0, Real(1))}, InfluxPrecision::kSeconds, true),
               UsageError);
  EXPECT_EQ(out.str(), "");
  // The other forms do not name their lines.
  EXPECT_EQ(Export(ExportFormat::kCsv, "#1", {At(kT0, Real(1))}), "time,quality,value\n2026-12-22T10:00:00Z,good,1\n");
}

TEST(ExportFormats, InfluxLinesWithTimestampsInTheStatedPrecision) {
  // The NaN stands between two good entries, so the test shows that its line is dropped without
  // taking a neighbour along or leaving an empty line behind.
  const std::vector<Entry> entries = {At(kT0, Real(1.5)), At(kT0 + 1, Real(std::nan("")), 0x18),
                                      At(kT0 + 2, Value{VT_I4, int64_t{4}}, 0x00440018)};
  size_t left_out = 0;
  EXPECT_EQ(Export(ExportFormat::kInflux, "Boiler 1,T=a", entries, InfluxPrecision::kNanoseconds, &left_out),
            "Boiler\\ 1\\,T=a,quality=good value=1.5 1797933600000000000\n"
            "Boiler\\ 1\\,T=a,quality=bad:comm-failure+raw+datalost value=4i 1797933602000000000\n");
  EXPECT_EQ(left_out, 1u);  // NaN has no form in the protocol
  // The one value here is beyond the signed 64-bit range, so nothing at all is written, and the
  // count is what tells the caller that an entry was lost.
  EXPECT_EQ(Export(ExportFormat::kInflux, "u", {At(kT0, Value{VT_UI8, std::numeric_limits<uint64_t>::max()})},
                   InfluxPrecision::kSeconds, &left_out),
            "");
  EXPECT_EQ(left_out, 1u);
  EXPECT_EQ(Export(ExportFormat::kInflux, "x", {At(kT0, Real(2))}, InfluxPrecision::kSeconds),
            "x,quality=good value=2 1797933600\n");
  // A tick is 100 ns, so 12345 ticks are 1234.5 microseconds. The part below the chosen precision
  // is cut off and not rounded: 1234 microseconds, or 1 millisecond.
  EXPECT_EQ(InfluxTimestamp(TicksFromUnix(kT0) + 12345, InfluxPrecision::kMicroseconds), "1797933600001234");
  EXPECT_EQ(InfluxTimestamp(TicksFromUnix(kT0) + 12345, InfluxPrecision::kMilliseconds), "1797933600001");
}

// ---- SVG chart -------------------------------------------------------------

struct ParsedChart {
  std::unique_ptr<qrktest::XmlElement> root;
  // These pointers refer to elements owned by root and are valid only as long as it lives. Moving
  // a ParsedChart is fine, since the unique_ptr hands the tree over without moving its elements.
  std::vector<const qrktest::XmlElement*> all;
  const qrktest::XmlElement* Group(const std::string& cls) const {
    for (const auto* e : all) {
      // The first group of the class in document order is returned, and nullptr if there is none.
      // Tests that go on to use a group they are not sure of check for that first.
      if (e->name == "g" && e->Attr("class") == cls) return e;
    }
    return nullptr;
  }
  size_t Count(const std::string& name, const std::string& cls = "") const {
    size_t n = 0;
    // Each comparison adds 0 or 1. An empty class counts the elements of that name whatever their
    // class is.
    for (const auto* e : all) n += e->name == name && (cls.empty() || e->Attr("class") == cls);
    return n;
  }
  // Vertices of the series' polylines and its dots.
  size_t SeriesPoints(size_t* polylines = nullptr) const {
    std::vector<const qrktest::XmlElement*> below;
    // The chart must have a series group. Where a solid and a dashed line meet, both hold the
    // shared vertex and it is counted twice, so the result equals the number of values only for a
    // chart without such joints.
    Group("series")->Collect(&below);
    size_t n = 0;
    size_t lines = 0;
    for (const auto* e : below) {
      if (e->name == "circle") ++n;
      if (e->name == "polyline") {
        ++lines;
        // The vertices are written as x,y pairs parted by blanks, so one word read from the stream
        // is one vertex.
        std::istringstream in(e->Attr("points"));
        std::string pair;
        while (in >> pair) ++n;
      }
    }
    if (polylines != nullptr) *polylines = lines;
    return n;
  }
  std::vector<std::string> TickLabels(const std::string& axis) const {
    std::vector<std::string> labels;
    for (const auto& tick : Group(axis)->children) {
      if (tick->Attr("class") != "tick") continue;
      for (const auto& c : tick->children) {
        if (c->name == "text") {
          labels.push_back(c->text);
          // The first text of a tick is its label. A second one, where there is one, is the date
          // line below it and must not be listed as a label.
          break;
        }
      }
    }
    return labels;
  }
};

ParsedChart Parse(const std::string& svg) {
  ParsedChart chart;
  qrktest::XmlReader reader;
  chart.root = reader.Parse(svg);
  // A function that returns a value cannot use ASSERT, so this records the parser's message and
  // goes on. Each test then checks root itself before it uses the chart.
  EXPECT_NE(chart.root, nullptr) << reader.error();
  if (chart.root != nullptr) chart.all = chart.root->All();
  return chart;
}

std::vector<Entry> Ramp(int count, int64_t step_seconds) {
  std::vector<Entry> entries;
  // The values run from 10 to 16 and start over, so the y axis has known ends whenever there are
  // at least seven entries.
  for (int i = 0; i < count; ++i) entries.push_back(At(kT0 + i * step_seconds, Real(10 + i % 7)));
  return entries;
}

TEST(SvgChart, WellFormedWithAxesUnitsAndEveryPoint) {
  // The name and the unit hold characters that XML reserves, as well as a letter outside ASCII, so
  // that a text written without escaping either breaks the parse or reads back changed.
  ChartRequest request;
  request.item = "Tank<1> & \"Level\"";
  request.units = "m\xC2\xB3/h <flow>";
  request.entries = Ramp(180, 60);  // three hours a minute apart
  ChartSummary summary;
  const ParsedChart chart = Parse(RenderSvgChart(request, &summary));
  ASSERT_NE(chart.root, nullptr);
  EXPECT_EQ(chart.root->name, "svg");
  EXPECT_EQ(chart.root->Attr("xmlns"), "http://www.w3.org/2000/svg");
  ASSERT_NE(chart.Group("x-axis"), nullptr);
  ASSERT_NE(chart.Group("y-axis"), nullptr);
  ASSERT_NE(chart.Group("series"), nullptr);
  // The escaped texts read back as they were.
  bool title = false;
  bool units = false;
  for (const auto* e : chart.all) {
    title |= e->name == "title" && e->text == request.item;
    units |= e->Attr("class") == "axis-title" && e->text == request.units;
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(units);
  // Three hours: ticks every 30 minutes on whole half hours, in UTC.
  const std::vector<std::string> times = chart.TickLabels("x-axis");
  // No start or end is requested, so the axis spans the entries, 10:00 to 12:59. That is why 12:30
  // is the last tick and 13:00 is not there.
  EXPECT_EQ(times, (std::vector<std::string>{"10:00", "10:30", "11:00", "11:30", "12:00", "12:30"}));
  // Values 10..16: nice steps.
  const std::vector<std::string> values = chart.TickLabels("y-axis");
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values.front(), "10");
  EXPECT_EQ(values.back(), "16");
  size_t lines = 0;
  // All 180 values are drawn as they are. Merging values into columns happens for far denser
  // series and must not set in here.
  EXPECT_EQ(chart.SeriesPoints(&lines), 180u);
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(chart.Group("series")->Attr("data-points"), "180");
  EXPECT_EQ(summary.drawn, 180u);
  EXPECT_EQ(chart.Count("rect", "gap-bad") + chart.Count("rect", "gap-nodata"), 0u);
}

TEST(SvgChart, BadQualityAndMissingDataBreakTheLine) {
  ChartRequest request;
  request.item = "X";
  // The loop further down moves entries 25 to 29 by a difference of two tick values, because
  // TicksFromUnix gives a point in time: TicksFromUnix(29 * 60) alone would add the distance to
  // 1970 as well.
  std::vector<Entry> entries = Ramp(30, 60);
  entries[10].quality = 0x18;                  // bad: comm failure
  entries[11].quality = 0x00;                  // bad
  entries[20].quality = QRKHDA_QUALITY_NODATA; // no data
  entries[20].value = Value{};
  // A stretch without values: 29 minutes missing after the 25th value.
  for (size_t i = 25; i < entries.size(); ++i) entries[i].time += TicksFromUnix(29 * 60) - TicksFromUnix(0);
  request.entries = entries;
  ChartSummary summary;
  const ParsedChart chart = Parse(RenderSvgChart(request, &summary));
  ASSERT_NE(chart.root, nullptr);
  size_t lines = 0;
  // 30 entries less the two bad ones and the one without data.
  EXPECT_EQ(chart.SeriesPoints(&lines), 27u);
  // Runs: 0-9, 12-19, 21-24, 25-29.
  EXPECT_EQ(lines, 4u);
  // The two bad values in a row shade one stretch.
  EXPECT_EQ(chart.Count("rect", "gap-bad"), 1u);
  // One shaded stretch comes from the entry marked as having no data, the other from the half hour
  // in which no entry exists at all. The summary counts these two causes apart, as without_data
  // and gaps.
  EXPECT_EQ(chart.Count("rect", "gap-nodata"), 2u);
  EXPECT_EQ(summary.bad, 2u);
  EXPECT_EQ(summary.without_data, 1u);
  EXPECT_EQ(summary.gaps, 1u);
  ASSERT_NE(chart.Group("legend"), nullptr);
}

TEST(SvgChart, LoneValueIsADotAndBooleansAStepLine) {
  ChartRequest request;
  request.item = "Pump.Running";
  request.type = VT_BOOL;
  // The bad value at 180 seconds parts the series into a run of three and a single value. One
  // value makes no line, so it has to appear as a dot or it would not be seen at all.
  request.entries = {At(kT0, Value{VT_BOOL, false}), At(kT0 + 60, Value{VT_BOOL, true}),
                     At(kT0 + 120, Value{VT_BOOL, true}), At(kT0 + 180, Value{VT_BOOL, false}, 0x00),
                     At(kT0 + 240, Value{VT_BOOL, true})};
  const ParsedChart chart = Parse(RenderSvgChart(request, nullptr));
  ASSERT_NE(chart.root, nullptr);
  EXPECT_EQ(chart.TickLabels("y-axis"), (std::vector<std::string>{"false", "true"}));
  EXPECT_EQ(chart.Count("circle"), 1u);  // the value after the bad one
  // Three values held as steps: 3 + 2 corners.
  size_t lines = 0;
  // Five corners of the step line and the lone dot make 6 vertices, while data-points below says
  // 4, the number of values drawn.
  EXPECT_EQ(chart.SeriesPoints(&lines), 6u);
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(chart.Group("series")->Attr("data-points"), "4");
}

TEST(SvgChart, TextsAreRefusedAndAnEmptyReadStillDrawsAxes) {
  ChartRequest request;
  request.item = "Batch.Name";
  request.type = VT_BSTR;
  // The type alone decides: the request has no entries, and it is still refused.
  EXPECT_THROW(RenderSvgChart(request, nullptr), UsageError);
  request.type = VT_R8;
  request.start = TicksFromUnix(kT0);
  request.end = TicksFromUnix(kT0 + 86400 * 3);
  const ParsedChart chart = Parse(RenderSvgChart(request, nullptr));
  ASSERT_NE(chart.root, nullptr);
  EXPECT_EQ(chart.SeriesPoints(), 0u);
  // Three days: a tick every 12 hours from the first one after the start,
  // the date under the first tick and where it changes.
  const std::vector<std::string> times = chart.TickLabels("x-axis");
  // The range begins at 10:00 on the 22nd and ends at 10:00 on the 25th. The first whole twelve
  // hours are at 12:00 and the last at midnight of the 25th, which leaves six ticks.
  EXPECT_EQ(times, (std::vector<std::string>{"12:00", "00:00", "12:00", "00:00", "12:00", "00:00"}));
  std::vector<std::string> dates;
  for (const auto& tick : chart.Group("x-axis")->children) {
    // A tick consists of its line and its label, and has a third child only where it carries a
    // date.
    if (tick->children.size() == 3) dates.push_back(tick->children[2]->text);
  }
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-12-22", "2026-12-23", "2026-12-24", "2026-12-25"}));
  request.width = 100;
  EXPECT_THROW(RenderSvgChart(request, nullptr), UsageError);
}

TEST(SvgChart, NiceValueSteps) {
  double step = 0;
  // A range of 0.74 over 5 steps asks for 0.148, which goes up to the next round step of 0.2. The
  // ticks then reach out past both ends of the range to whole steps, from 0 to 1.0, which makes
  // six of them.
  const std::vector<double> ticks = NiceValueTicks(0.13, 0.87, 5, &step);
  EXPECT_DOUBLE_EQ(step, 0.2);
  ASSERT_EQ(ticks.size(), 6u);
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], 0.2 * static_cast<double>(i), 1e-12);
  // 6912 over 6 steps is 1152 and goes up to 2000, so the same rounding holds for large numbers
  // and for a range on both sides of zero.
  NiceValueTicks(-1234, 5678, 6, &step);
  EXPECT_DOUBLE_EQ(step, 2000);
}

// ---- Time axis ---------------------------------------------------------------

int64_t Seconds(const char* iso) { return static_cast<int64_t>(UnixSeconds(ParseTime(iso, "test"))); }

// A time broken down with the standard library's calendar, apart from the
// chart's own arithmetic.
struct Civil {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned weekday = 0;  // 0 Sunday, 1 Monday
  int64_t second_of_day = 0;
  int64_t month_number = 0;  // months since January of year 0
};

Civil CivilOf(int64_t seconds) {
  // floor goes to the earlier day for times before 1970 too. Plain integer division would round
  // toward zero and put the last second of 1969 into the first day of 1970.
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
  const std::chrono::year_month_day date{days};
  Civil c;
  c.year = static_cast<int>(date.year());
  c.month = static_cast<unsigned>(date.month());
  c.day = static_cast<unsigned>(date.day());
  c.weekday = std::chrono::weekday{days}.c_encoding();
  // As the day was rounded down, this lies between 0 and 86399 for times before 1970 as well:
  // second -1 is day -1 and second 86399.
  c.second_of_day = seconds - days.time_since_epoch().count() * 86400;
  // Counting months through makes the distance between two dates a plain subtraction, across a new
  // year too. December 2026 is 2026 * 12 + 11 = 24323.
  c.month_number = int64_t{c.year} * 12 + c.month - 1;
  return c;
}

int64_t MonthStart(int64_t month_number) {
  // Reverses the count that CivilOf makes: 24323 / 12 is 2026, and the remainder 11 plus 1 is
  // December. Month numbers must not be negative, or the remainder would be too.
  const std::chrono::year_month_day first{std::chrono::year{static_cast<int>(month_number / 12)},
                                          std::chrono::month{static_cast<unsigned>(month_number % 12 + 1)},
                                          std::chrono::day{1}};
  return std::chrono::sys_days{first}.time_since_epoch().count() * 86400;
}

std::string Two(int64_t n) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02d", static_cast<int>(n));
  return text;
}

// The label and date line a tick of `unit` at `seconds` must carry.
std::string LabelOf(TimeUnit unit, const Civil& c) {
  // The remainder by 60 takes the full hours out of the minutes: second 37800 gives hour 10 and
  // 630 % 60 = 30, so "10:30".
  const std::string hh_mm = Two(c.second_of_day / 3600) + ":" + Two(c.second_of_day / 60 % 60);
  switch (unit) {
    case TimeUnit::kSecond: return hh_mm + ":" + Two(c.second_of_day % 60);
    case TimeUnit::kMinute:
    case TimeUnit::kHour: return hh_mm;
    case TimeUnit::kDay:
    case TimeUnit::kWeek: return Two(c.month) + "-" + Two(c.day);
    case TimeUnit::kMonth: return std::to_string(c.year) + "-" + Two(c.month);
    case TimeUnit::kYear: return std::to_string(c.year);
  }
  return "";
}
std::string ContextOf(TimeUnit unit, const Civil& c) {
  // The context is the part of the date that the label leaves out: the whole date under a time of
  // day, the year under a month and day. Labels of months and years contain their year and get
  // none.
  switch (unit) {
    case TimeUnit::kSecond:
    case TimeUnit::kMinute:
    case TimeUnit::kHour: return std::to_string(c.year) + "-" + Two(c.month) + "-" + Two(c.day);
    case TimeUnit::kDay:
    case TimeUnit::kWeek: return std::to_string(c.year);
    default: return "";
  }
}

// Whether `seconds` lies on a whole step, and the distance in the step's
// own unit (seconds, or months) from a to b.
bool OnBoundary(const TimeStep& step, const Civil& c, int64_t seconds) {
  switch (step.unit) {
    // The Unix epoch began at midnight UTC, so whole minutes and hours since then are whole ones
    // on the clock. A remainder of 0 is also right for times before 1970.
    case TimeUnit::kSecond: return seconds % step.count == 0;
    case TimeUnit::kMinute: return seconds % (60 * step.count) == 0;
    case TimeUnit::kHour: return seconds % (3600 * step.count) == 0;
    case TimeUnit::kDay: return c.second_of_day == 0 && (seconds / 86400) % step.count == 0;
    case TimeUnit::kWeek:
      // 1970 began on a Thursday, so day 4 was its first Monday, and subtracting 4 lets the weeks
      // count from there. With a step of two weeks, 2026-01-19 is day 20472, (20472 - 4) / 7 =
      // 2924, which is even and gets a tick; the Monday before it is week 2923 and gets none.
      return c.second_of_day == 0 && c.weekday == 1 && ((seconds / 86400 - 4) / 7) % step.count == 0;
    // Months are counted from January, so a step of two gives January, March, May and so on in
    // every year rather than depending on where the span starts.
    case TimeUnit::kMonth: return c.second_of_day == 0 && c.day == 1 && (c.month - 1) % step.count == 0;
    case TimeUnit::kYear: return c.second_of_day == 0 && c.day == 1 && c.month == 1 && c.year % step.count == 0;
  }
  return false;
}
int64_t StepLength(const TimeStep& step) {  // seconds, or months for months and years
  switch (step.unit) {
    case TimeUnit::kSecond: return step.count;
    case TimeUnit::kMinute: return 60 * step.count;
    case TimeUnit::kHour: return 3600 * step.count;
    case TimeUnit::kDay: return 86400 * step.count;
    case TimeUnit::kWeek: return 7 * 86400 * step.count;
    case TimeUnit::kMonth: return step.count;
    case TimeUnit::kYear: return 12 * step.count;
  }
  return 0;
}
int64_t Distance(const TimeStep& step, int64_t a, int64_t b) {
  // Months and years differ in length, so a distance in seconds would vary from tick to tick.
  // Counted in months it is the same each time and can be compared with StepLength.
  if (step.unit == TimeUnit::kMonth || step.unit == TimeUnit::kYear) {
    return CivilOf(b).month_number - CivilOf(a).month_number;
  }
  return b - a;
}

TEST(TimeAxis, TicksOnCalendarBoundariesForEverySpan) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    int max_ticks;
    TimeStep step;
    size_t least;  // ticks
    size_t most;
    std::vector<std::string> labels;    // every label, or the first few
    std::vector<std::string> contexts;  // the date lines, in order
  };
  // The step is the finest one that stays within max_ticks. A day from 10:00 to 10:00 would take
  // 13 ticks at two hours, so it gets three hours and 8 ticks; with room for just 3 ticks it gets
  // twelve hours. The quarter holds 13 Mondays, too many for weekly ticks, so it takes every
  // second one.
  const Case cases[] = {
      {"45 seconds", "2026-12-22T10:00:07Z", "2026-12-22T10:00:52Z", 10, {TimeUnit::kSecond, 5}, 9, 9,
       {"10:00:10", "10:00:15", "10:00:20"}, {"2026-12-22"}},
      {"an hour", "2026-12-22T10:07:00Z", "2026-12-22T11:07:00Z", 10, {TimeUnit::kMinute, 10}, 6, 6,
       {"10:10", "10:20", "10:30", "10:40", "10:50", "11:00"}, {"2026-12-22"}},
      {"a day", "2026-12-22T10:00:00Z", "2026-12-23T10:00:00Z", 10, {TimeUnit::kHour, 3}, 8, 8,
       {"12:00", "15:00", "18:00", "21:00", "00:00", "03:00", "06:00", "09:00"}, {"2026-12-22", "2026-12-23"}},
      {"a day, narrow", "2026-12-22T10:00:00Z", "2026-12-23T10:00:00Z", 3, {TimeUnit::kHour, 12}, 2, 2,
       {"12:00", "00:00"}, {"2026-12-22", "2026-12-23"}},
      {"a week over the new year", "2026-12-28T06:00:00Z", "2027-01-04T06:00:00Z", 10, {TimeUnit::kDay, 1}, 7, 7,
       {"12-29", "12-30", "12-31", "01-01", "01-02", "01-03", "01-04"}, {"2026", "2027"}},
      {"a month", "2026-02-01T00:00:00Z", "2026-03-03T00:00:00Z", 10, {TimeUnit::kWeek, 1}, 4, 5,
       {"02-02", "02-09", "02-16", "02-23", "03-02"}, {"2026"}},
      {"a quarter", "2026-01-10T00:00:00Z", "2026-04-10T00:00:00Z", 10, {TimeUnit::kWeek, 2}, 5, 7,
       {"01-19", "02-02", "02-16", "03-02", "03-16", "03-30"}, {"2026"}},
      {"a year of hourly values", "2026-01-01T00:00:00Z", "2026-12-31T23:00:00Z", 10, {TimeUnit::kMonth, 2}, 6, 6,
       {"2026-01", "2026-03", "2026-05", "2026-07", "2026-09", "2026-11"}, {}},
      {"ten years", "2020-06-15T00:00:00Z", "2030-06-15T00:00:00Z", 10, {TimeUnit::kYear, 1}, 10, 10,
       {"2021", "2022", "2023", "2024", "2025", "2026", "2027", "2028", "2029", "2030"}, {}},
      {"a century, before 1970 too", "1950-01-01T00:00:00Z", "2050-01-01T00:00:00Z", 10, {TimeUnit::kYear, 20}, 5,
       5, {"1960", "1980", "2000", "2020", "2040"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = Seconds(c.start);
    const int64_t end = Seconds(c.end);
    const TimeAxis axis = CalendarTimeTicks(start, end, c.max_ticks);
    EXPECT_EQ(axis.step.unit, c.step.unit);
    EXPECT_EQ(axis.step.count, c.step.count);
    // At least two ticks are asked for in every case, which is also what allows front() and back()
    // to be used further down.
    ASSERT_GE(axis.ticks.size(), c.least);
    ASSERT_LE(axis.ticks.size(), c.most);
    ASSERT_LE(axis.ticks.size(), static_cast<size_t>(c.max_ticks));
    // Every whole step of the span and nothing else: on a boundary, one step
    // apart, none missed before the first or after the last.
    const int64_t length = StepLength(axis.step);
    std::vector<std::string> labels;
    std::vector<std::string> contexts;
    std::string previous_context;
    for (size_t i = 0; i < axis.ticks.size(); ++i) {
      const TimeTick& tick = axis.ticks[i];
      SCOPED_TRACE(tick.label);
      const Civil civil = CivilOf(tick.seconds);
      EXPECT_TRUE(OnBoundary(axis.step, civil, tick.seconds));
      EXPECT_GE(tick.seconds, start);
      EXPECT_LE(tick.seconds, end);
      if (i > 0) {
        EXPECT_EQ(Distance(axis.step, axis.ticks[i - 1].seconds, tick.seconds), length);
      }
      EXPECT_EQ(tick.label, LabelOf(axis.step.unit, civil));
      const std::string context = ContextOf(axis.step.unit, civil);
      EXPECT_EQ(tick.context, context == previous_context ? "" : context);
      // The full context is remembered and not the text shown, which is empty for most ticks.
      // Otherwise the date would come back on every second tick.
      previous_context = context;
      labels.push_back(tick.label);
      if (!tick.context.empty()) contexts.push_back(tick.context);
    }
    if (axis.step.unit == TimeUnit::kMonth || axis.step.unit == TimeUnit::kYear) {
      // One step before the first tick must lie ahead of the span, and one step after the last
      // beyond it. Together with the even distances checked in the loop, this shows that no tick
      // is missing at either end.
      EXPECT_LT(MonthStart(CivilOf(axis.ticks.front().seconds).month_number - length), start);
      EXPECT_GT(MonthStart(CivilOf(axis.ticks.back().seconds).month_number + length), end);
    } else {
      EXPECT_LT(axis.ticks.front().seconds - length, start);
      EXPECT_GT(axis.ticks.back().seconds + length, end);
    }
    // A case may list just its first labels, as "45 seconds" lists three of nine. The minimum
    // keeps resize from filling up a list that is too short with empty labels.
    labels.resize(std::min(labels.size(), c.labels.size()));
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(contexts, c.contexts);
  }
}

TEST(TimeAxis, IntervalsAsAReaderSaysThem) {
  // The text uses the largest unit that divides the interval without a rest: 5400 seconds are no
  // whole number of hours, so they stay 90 minutes, while 3600 become 1 hour.
  const std::pair<uint32_t, const char*> cases[] = {{1, "1 s"},      {90, "90 s"},   {60, "1 min"},
                                                    {900, "15 min"}, {5400, "90 min"}, {3600, "1 h"},
                                                    {43200, "12 h"}, {86400, "1 d"},  {7 * 86400, "7 d"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(IntervalText(seconds), text) << seconds;
}

// ---- Quality, dense data, subtitle ---------------------------------------------

std::vector<std::pair<double, double>> Vertices(const qrktest::XmlElement& e) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(e.Attr("points"));
  std::string pair;
  while (in >> pair) {
    // Each word is one pair, with x before the comma and y after it. A pair that holds no numbers
    // makes stod throw, which fails the test.
    const size_t comma = pair.find(',');
    out.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  return out;
}

std::vector<const qrktest::XmlElement*> Below(const ParsedChart& chart, const std::string& group,
                                              const std::string& name) {
  std::vector<const qrktest::XmlElement*> out;
  const qrktest::XmlElement* g = chart.Group(group);
  // A group that does not exist counts as one without children, so a test can expect no dots
  // whether or not the chart writes an empty group for them.
  if (g == nullptr) return out;
  for (const auto& c : g->children) {
    if (c->name == name) out.push_back(c.get());
  }
  return out;
}

std::vector<std::string> LegendKinds(const ParsedChart& chart) {
  std::vector<std::string> kinds;
  for (const auto* e : chart.all) {
    // The kinds come in document order, and the tests compare that order as well as the set.
    if (e->Attr("class") == "legend-entry") kinds.push_back(e->Attr("data-kind"));
  }
  return kinds;
}

std::string Subtitle(const ParsedChart& chart) {
  for (const auto* e : chart.all) {
    if (e->Attr("class") == "subtitle") return e->text;
  }
  return "";
}

TEST(SvgChart, EachQualityIsDrawnAsItsKind) {
  struct Case {
    DWORD quality;
    const char* kind;  // the dot's class, or "bad" for a shaded value
  };
  // The two top bits of the low byte decide the kind: 11 is good, 00 is bad, and both 01 and 10
  // are drawn as uncertain. The lower bits do not change it, and neither does the flag in the high
  // word.
  const Case cases[] = {{0xC0, "good"},      {0xD8, "good"},      {0xC0 | 0x00040000u, "good"},
                        {0x40, "uncertain"}, {0x44, "uncertain"}, {0x54, "uncertain"},
                        {0x80, "uncertain"}, {0x00, "bad"},       {0x18, "bad"},
                        {0x04, "bad"}};
  // In the middle of the span, and at its very end (no room after it).
  for (const Case& c : cases) {
    // With the end at kT0 a bad value has no time left after it, so its shaded stretch would be
    // zero wide. It must still show up as a rectangle.
    for (const int64_t end : {kT0 + 600, kT0}) {
      SCOPED_TRACE(c.quality);
      SCOPED_TRACE(end - kT0);
      ChartRequest request;
      request.item = "X";
      request.start = TicksFromUnix(kT0 - 600);
      request.end = TicksFromUnix(end);
      request.entries = {At(kT0, Real(5), c.quality)};
      ChartSummary summary;
      const ParsedChart chart = Parse(RenderSvgChart(request, &summary));
      ASSERT_NE(chart.root, nullptr);
      const auto dots = Below(chart, "dots", "circle");
      if (std::string(c.kind) == "bad") {
        EXPECT_TRUE(dots.empty());
        EXPECT_EQ(chart.Count("rect", "gap-bad"), 1u);  // a pixel at least
        EXPECT_EQ(summary.bad, 1u);
        // A bad value is shown by its shading alone: its number is not drawn and does not count
        // among the values drawn.
        EXPECT_EQ(summary.drawn, 0u);
      } else {
        ASSERT_EQ(dots.size(), 1u);
        EXPECT_EQ(dots[0]->Attr("class"), c.kind);
        EXPECT_EQ(chart.Count("rect", "gap-bad"), 0u);
        EXPECT_EQ(summary.drawn, 1u);
        EXPECT_EQ(summary.uncertain, std::string(c.kind) == "uncertain" ? 1u : 0u);
      }
    }
  }
}

TEST(SvgChart, UncertainStretchesAreDashedApartFromGoodAndBad) {
  ChartRequest request;
  request.item = "X";
  std::vector<Entry> entries = Ramp(30, 60);
  // Five uncertain values lie inside a good run. A piece of line is dashed if either of its ends
  // is uncertain, so the dashed stretch reaches from the good value 9 to the good value 15.
  for (int i = 10; i < 15; ++i) entries[i].quality = 0x44;  // uncertain: last usable
  entries[20].quality = 0x00;
  entries[21].quality = 0x40;  // between two bad values: a dot of its own
  entries[22].quality = 0x18;
  request.entries = entries;
  ChartSummary summary;
  const ParsedChart chart = Parse(RenderSvgChart(request, &summary));
  ASSERT_NE(chart.root, nullptr);
  EXPECT_EQ(summary.drawn, 28u);
  // The five in the row and the single one at index 21.
  EXPECT_EQ(summary.uncertain, 6u);
  EXPECT_EQ(summary.bad, 2u);

  // Runs 0-19 and 23-29; in the first, the stretch from 9 to 15 touches
  // uncertain values.
  const auto good = Below(chart, "line-good", "polyline");
  const auto uncertain = Below(chart, "line-uncertain", "polyline");
  ASSERT_EQ(good.size(), 3u);
  ASSERT_EQ(uncertain.size(), 1u);
  // The solid pieces cover values 0 to 9, 15 to 19 and 23 to 29, which gives 10, 5 and 7 vertices.
  // The dashed one covers 9 to 15, which gives 7.
  EXPECT_EQ(Vertices(*good[0]).size(), 10u);
  EXPECT_EQ(Vertices(*uncertain[0]).size(), 7u);
  EXPECT_EQ(Vertices(*good[1]).size(), 5u);
  EXPECT_EQ(Vertices(*good[2]).size(), 7u);
  // The stretches meet: the dashed one starts where the solid one ends.
  EXPECT_EQ(Vertices(*uncertain[0]).front(), Vertices(*good[0]).back());
  EXPECT_EQ(Vertices(*uncertain[0]).back(), Vertices(*good[1]).front());
  const auto dots = Below(chart, "dots", "circle");
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0]->Attr("class"), "uncertain");
  // The value at index 21 is uncertain but drawn, so it parts the two bad ones and their shading
  // does not merge into one stretch.
  EXPECT_EQ(chart.Count("rect", "gap-bad"), 2u);
  // Told apart: dashed in another colour, and each kind in the legend.
  const qrktest::XmlElement* dashed = chart.Group("line-uncertain");
  EXPECT_FALSE(dashed->Attr("stroke-dasharray").empty());
  EXPECT_TRUE(chart.Group("line-good")->Attr("stroke-dasharray").empty());
  EXPECT_NE(dashed->Attr("stroke"), chart.Group("line-good")->Attr("stroke"));
  EXPECT_NE(dots[0]->Attr("fill"), chart.Group("line-good")->Attr("stroke"));
  EXPECT_EQ(LegendKinds(chart), (std::vector<std::string>{"good", "uncertain", "bad"}));
  EXPECT_NE(Subtitle(chart).find("28 values drawn (6 uncertain)"), std::string::npos) << Subtitle(chart);
}

// The plot's width in pixel columns, as the frame of a chart shows it.
int PixelColumns(int width) {
  // Draws a chart without entries and measures its frame, so the tests need not repeat the chart's
  // margins. It returns 0 when there is no frame.
  ChartRequest request;
  request.width = width;
  request.start = TicksFromUnix(kT0);
  request.end = TicksFromUnix(kT0 + 60);
  const ParsedChart chart = Parse(RenderSvgChart(request, nullptr));
  for (const auto* e : chart.all) {
    if (e->Attr("class") == "frame") return static_cast<int>(std::stod(e->Attr("width")));
  }
  return 0;
}

// Pixel rows of values, from the value axis' first and last tick.
struct ValueScale {
  double v0 = 0, y0 = 0, v1 = 0, y1 = 0;
  // Draws a straight line through two known ticks. Their values have to differ, so the axis needs
  // at least two ticks. Values beyond the ticks are carried on along the same line.
  double Y(double v) const { return y0 + (v - v0) * (y1 - y0) / (v1 - v0); }
};
ValueScale ScaleOf(const ParsedChart& chart) {
  std::vector<std::pair<double, double>> ticks;  // value, y
  for (const auto& tick : chart.Group("y-axis")->children) {
    if (tick->Attr("class") != "tick") continue;
    // A tick's first child is its line, which gives the pixel row, and its second is the label,
    // which gives the value. The labels must be plain numbers for stod, so this does not suit a
    // boolean axis.
    ticks.emplace_back(std::stod(tick->children[1]->text), std::stod(tick->children[0]->Attr("y1")));
  }
  return ValueScale{ticks.front().first, ticks.front().second, ticks.back().first, ticks.back().second};
}

TEST(SvgChart, DenseSeriesIsEachColumnsLeastAndGreatestWithTheMeanLineInside) {
  const int columns = PixelColumns(960);
  ASSERT_GT(columns, 300);
  constexpr int kPerColumn = 10;
  ChartRequest request;
  request.item = "Boiler.Pressure";
  request.start = TicksFromUnix(kT0);
  // The span is 1000 seconds for each pixel column, so column c holds exactly the entries from c *
  // 1000 seconds on, and the expected least, greatest and mean can be worked out here without the
  // chart's own code.
  request.end = TicksFromUnix(kT0 + int64_t{columns} * 1000);
  // The starting values lie far outside anything the series holds, so the first value of each
  // column replaces both.
  std::vector<double> least(columns, 1e300), greatest(columns, -1e300), sum(columns, 0);
  for (int c = 0; c < columns; ++c) {
    for (int j = 0; j < kPerColumn; ++j) {
      // 1000 s a column: the values lie well inside it, none on its edges.
      const double v = c % 40 + ((c * 31 + j * 17) % 23) * 0.5;
      // The ten values of a column lie between 50 and 860 seconds after its start, so a small
      // rounding error in the time scale cannot push one into the next column.
      request.entries.push_back(At(kT0 + int64_t{c} * 1000 + 50 + 90 * j, Real(v)));
      least[c] = std::min(least[c], v);
      greatest[c] = std::max(greatest[c], v);
      sum[c] += v;
    }
  }
  ChartSummary summary;
  const std::string svg = RenderSvgChart(request, &summary);
  const ParsedChart chart = Parse(svg);
  ASSERT_NE(chart.root, nullptr);
  EXPECT_TRUE(summary.dense);
  // The count is of the values read into the picture and not of the vertices that remain after
  // they were merged.
  EXPECT_EQ(summary.drawn, request.entries.size());
  EXPECT_EQ(chart.Group("series")->Attr("data-points"), std::to_string(request.entries.size()));
  double frame_x = 0;
  for (const auto* e : chart.all) {
    if (e->Attr("class") == "frame") frame_x = std::stod(e->Attr("x"));
  }
  const ValueScale scale = ScaleOf(chart);
  // Subtracting the frame's left edge and rounding down turns an x coordinate into the index of
  // its pixel column.
  const auto column_of = [&](double x) { return static_cast<int>(std::floor(x - frame_x)); };

  // One band: the greatest values left to right, then the least back.
  const auto bands = Below(chart, "envelope", "polygon");
  ASSERT_EQ(bands.size(), 1u);
  const auto outline = Vertices(*bands[0]);
  ASSERT_EQ(outline.size(), 2u * static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    SCOPED_TRACE(c);
    const auto& top = outline[static_cast<size_t>(c)];
    // The band is one closed outline: the top edge runs left to right and the lower edge returns
    // right to left, so the lower vertex of column c is counted from the end of the list.
    const auto& bottom = outline[outline.size() - 1 - static_cast<size_t>(c)];
    ASSERT_EQ(column_of(top.first), c);
    ASSERT_EQ(column_of(bottom.first), c);
    EXPECT_NEAR(top.second, scale.Y(greatest[c]), 0.15);
    EXPECT_NEAR(bottom.second, scale.Y(least[c]), 0.15);
  }
  // The line: one vertex a column, at its mean.
  const auto lines = Below(chart, "line-good", "polyline");
  ASSERT_EQ(lines.size(), 1u);
  const auto line = Vertices(*lines[0]);
  ASSERT_EQ(line.size(), static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(column_of(line[c].first), c);
    // The mean lies between the two edges checked above, so a line that drew the first or the last
    // value of each column instead would fail here.
    EXPECT_NEAR(line[c].second, scale.Y(sum[c] / kPerColumn), 0.15);
  }
  EXPECT_EQ(LegendKinds(chart), (std::vector<std::string>{"good", "envelope"}));
}

TEST(SvgChart, DenseSeriesSizeDependsOnTheWidthNotOnTheValues) {
  const int columns = PixelColumns(960);
  struct Case {
    const char* name;
    int every;  // every so many values ...
    DWORD quality;  // ... have this quality (or no value, for nodata)
    bool nodata;
    size_t bad_bands;
  };
  // With every third value bad, each column holds at least three bad ones, so the shading has to
  // join into a single rectangle across the chart instead of one for each value or column.
  const Case cases[] = {{"all good", 0, 0xC0, false, 0},
                        {"every third bad", 3, 0x00, false, 1},
                        {"every other uncertain", 2, 0x40, false, 0},
                        {"every fifth without data", 5, 0xC0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t sizes[2] = {0, 0};
    int index = 0;
    // Both runs cover the same time range, so the second has ten times as many values in each
    // column and nothing else to draw.
    for (int per_column : {10, 100}) {
      ChartRequest request;
      request.item = "X";
      request.start = TicksFromUnix(kT0);
      request.end = TicksFromUnix(kT0 + int64_t{columns} * 1000);
      const int n = columns * per_column;
      for (int i = 0; i < n; ++i) {
        Entry e = At(kT0 + int64_t{i} * 1000 / per_column, Real(std::sin(i * 0.01) * 50 + i % 7));
        // 0 stands for a case in which no value is altered, and testing it first also avoids a
        // remainder by zero.
        if (c.every != 0 && i % c.every == 0) {
          e.quality = c.quality;
          if (c.nodata) e.value = Value{};
        }
        request.entries.push_back(e);
      }
      const std::string svg = RenderSvgChart(request, nullptr);
      const ParsedChart chart = Parse(svg);
      ASSERT_NE(chart.root, nullptr);
      EXPECT_EQ(chart.Count("rect", "gap-bad"), c.bad_bands);
      // The limit depends on the number of columns alone, so elements that grew with the number of
      // values would break it.
      EXPECT_LE(chart.Count("circle") + chart.Count("polyline") + chart.Count("polygon"),
                2 * static_cast<size_t>(columns));
      sizes[index++] = svg.size();
    }
    // Ten times the values: about the same document, and a small one.
    EXPECT_LT(sizes[0], 128u * 1024);
    EXPECT_LT(sizes[1], 128u * 1024);
    // The larger document may exceed the smaller by less than a quarter. Some difference is
    // expected, as the coordinates and the counts have other digits.
    EXPECT_LT(std::max(sizes[0], sizes[1]), std::min(sizes[0], sizes[1]) * 5 / 4);
  }
}

TEST(SvgChart, SubtitleSaysHowTheValuesWereTaken) {
  struct Case {
    const char* name;
    uint32_t interval;
    int values;
    bool only_start;
    std::string subtitle;
  };
  // Without a requested end the range stops at the last entry: 180 values a minute apart end at
  // 12:59, and 12 values a quarter of an hour apart end at 12:45. With nothing but a start and no
  // entries, the chart shows the hour after that start.
  const Case cases[] = {
      {"stored values", 0, 180, false,
       "2026-12-22T10:00:00Z to 2026-12-22T12:59:00Z \xC2\xB7 180 values drawn \xC2\xB7 VT_R8"},
      {"resampled", 900, 12, false,
       "2026-12-22T10:00:00Z to 2026-12-22T12:45:00Z \xC2\xB7 resampled every 15 min from 2026-12-22T10:00:00Z "
       "\xC2\xB7 12 values drawn \xC2\xB7 VT_R8"},
      {"resampled, nothing there", 3600, 0, false,
       "2026-12-22T10:00:00Z to 2026-12-22T13:00:00Z \xC2\xB7 resampled every 1 h from 2026-12-22T10:00:00Z "
       "\xC2\xB7 no values in this range"},
      {"only a start, nothing there", 0, 0, true,
       "2026-12-22T10:00:00Z to 2026-12-22T11:00:00Z \xC2\xB7 no values in this range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChartRequest request;
    request.item = "X";
    // Stored values are laid a minute apart; resampled ones follow the interval, as a resampling
    // read would deliver them.
    const int64_t step = c.interval != 0 ? c.interval : 60;
    request.entries = Ramp(c.values, step);
    if (c.interval != 0) {
      request.interval_seconds = c.interval;
      request.grid_start = TicksFromUnix(kT0);
      request.start = TicksFromUnix(kT0);
      // With no entries there is no last value to take the end from, so this case states it.
      if (c.values == 0) request.end = TicksFromUnix(kT0 + 3 * 3600);
    }
    if (c.only_start) request.start = TicksFromUnix(kT0);
    const ParsedChart chart = Parse(RenderSvgChart(request, nullptr));
    ASSERT_NE(chart.root, nullptr);
    EXPECT_EQ(Subtitle(chart), c.subtitle);
  }
}

}  // namespace
}  // namespace qhda
