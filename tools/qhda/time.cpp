// Times: FILETIME ticks, ISO 8601 UTC text and relative input times.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "qhda.h"

namespace qhda {

namespace {

// Converts between ticks of 100 nanoseconds since 1601, FILETIME, Unix seconds and text. ParseTime
// takes user input: it handles "now" and signed offsets through ParseOffsetSeconds, sends the rest
// to ParseIso, and turns an empty result from either into a UsageError that ends with this hint.
// FormatTime goes the other way and writes tick 0 as an empty text. The functions share no state.
constexpr const char* kTimeForms =
    "use ISO 8601 UTC (2026-12-22T10:00:00Z, 2026-12-22T10:00Z, 2026-12-22) or a time relative to now "
    "(now, -1h, -30m, -2d, -90s, -1h30m, now-1h)";

// Reads exactly `digits` decimal digits at text[*at].
bool Digits(std::string_view text, size_t* at, size_t digits, int* out) {
  // Position and result change only on success, so a failed read leaves both as they were.
  if (*at + digits > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *at += digits;
  *out = value;
  return true;
}

// A miss leaves the position alone, so ParseIso can try '.' and then ','.
bool Expect(std::string_view text, size_t* at, char c) {
  if (*at < text.size() && text[*at] == c) {
    ++*at;
    return true;
  }
  return false;
}

// A date alone means midnight. Once a 'T' follows, hour and minute are required and seconds stay
// optional.
std::optional<Ticks> ParseIso(std::string_view text) {
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, &at, 4, &year) || !Expect(text, &at, '-') || !Digits(text, &at, 2, &month) ||
      !Expect(text, &at, '-') || !Digits(text, &at, 2, &day)) {
    return std::nullopt;
  }
  uint64_t fraction = 0;  // in ticks
  if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
    ++at;
    if (!Digits(text, &at, 2, &hour) || !Expect(text, &at, ':') || !Digits(text, &at, 2, &minute)) {
      return std::nullopt;
    }
    if (Expect(text, &at, ':')) {
      if (!Digits(text, &at, 2, &second)) return std::nullopt;
      if (Expect(text, &at, '.') || Expect(text, &at, ',')) {
        // The first digit counts tenths of a second, each next one a tenth of that: ".25" adds
        // 2,000,000 + 500,000 ticks. From the eighth digit on the scale is 0, so finer digits are
        // accepted but cut off, not rounded.
        uint64_t scale = kTicksPerSecond / 10;
        size_t digits = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
          fraction += static_cast<uint64_t>(text[at] - '0') * scale;
          scale /= 10;
          ++at;
          ++digits;
        }
        if (digits == 0) return std::nullopt;
      }
    }
  }
  // The rest must be empty or a UTC mark. Other offsets such as +02:00 are refused, not converted.
  const std::string_view zone = text.substr(at);
  if (!(zone.empty() || zone == "Z" || zone == "z" || zone == "+00:00" || zone == "+0000")) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as 02-30. A year before 1601 would fall below tick 0,
  // which the unsigned count cannot hold.
  if (!date.ok() || year < 1601) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return TicksFromUnix(seconds) + fraction;
}

// A signed offset from now: "-90s", "+2h", "-1d", "-1w", "-1h30m".
std::optional<int64_t> ParseOffsetSeconds(std::string_view text) {
  if (text.size() < 3 || (text[0] != '-' && text[0] != '+')) return std::nullopt;
  const int64_t sign = text[0] == '-' ? -1 : 1;
  int64_t total = 0;
  size_t at = 1;
  while (at < text.size()) {
    int64_t amount = 0;
    const size_t digits_at = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      amount = amount * 10 + (text[at] - '0');
      // Tested after each digit, so neither the amount nor its product with the largest unit can
      // overflow 64 bits.
      if (amount > 1000000000) return std::nullopt;
      ++at;
    }
    if (at == digits_at || at == text.size()) return std::nullopt;
    int64_t unit = 0;
    switch (text[at]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 7 * 86400; break;
      default: return std::nullopt;
    }
    ++at;
    // Pairs add up under the one leading sign: "-1h30m" gives -(3600 + 1800) = -5400.
    total += amount * unit;
    if (total > 100000ll * 86400) return std::nullopt;
  }
  return sign * total;
}

}  // namespace

// The high half is widened first, as a 32-bit value cannot be shifted by 32.
Ticks ToTicks(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

FILETIME ToFileTime(Ticks t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }

Ticks TicksFromUnix(int64_t seconds) {
  return static_cast<Ticks>(seconds + static_cast<int64_t>(kUnixEpochSeconds)) * kTicksPerSecond;
}

double UnixSeconds(Ticks t) {
  // Subtracting as signed integers makes times before 1970 negative and keeps the large epoch
  // offset out of the rounding to double.
  return static_cast<double>(static_cast<int64_t>(t) - static_cast<int64_t>(kUnixEpochSeconds * kTicksPerSecond)) /
         static_cast<double>(kTicksPerSecond);
}

Ticks NowTicks() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(now).count();
  return static_cast<Ticks>(ticks + static_cast<int64_t>(kUnixEpochSeconds * kTicksPerSecond));
}

std::string FormatTime(Ticks t) {
  if (t == 0) return "";
  const int64_t since_1970 = static_cast<int64_t>(t / kTicksPerSecond) - static_cast<int64_t>(kUnixEpochSeconds);
  const uint64_t fraction = t % kTicksPerSecond;
  int64_t days = since_1970 / 86400;
  int64_t seconds = since_1970 % 86400;
  // Division truncates towards zero, so times before 1970 need a correction: -1 s becomes day -1
  // and second 86399, which is 1969-12-31T23:59:59.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  std::string out = text;
  if (fraction != 0) {
    // Seven digits with leading zeros, then trailing zeros go: 2,500,000 ticks end as ".25". A
    // nonzero fraction guarantees the loop stops.
    std::snprintf(text, sizeof(text), ".%07u", static_cast<unsigned>(fraction));
    std::string digits = text;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  return out + "Z";
}

Ticks ParseTime(std::string_view text, std::string_view option) {
  const auto refuse = [&]() -> UsageError {
    return UsageError(std::string(option) + ": bad time '" + std::string(text) + "': " + kTimeForms);
  };
  // Relative times are whole seconds, as the store's times are.
  const Ticks now = NowTicks() / kTicksPerSecond * kTicksPerSecond;
  if (text == "now") return now;
  std::string_view offset = text;
  if (offset.rfind("now", 0) == 0) offset.remove_prefix(3);
  if (!offset.empty() && (offset[0] == '-' || offset[0] == '+')) {
    const std::optional<int64_t> seconds = ParseOffsetSeconds(offset);
    if (!seconds) throw refuse();
    return static_cast<Ticks>(static_cast<int64_t>(now) + *seconds * static_cast<int64_t>(kTicksPerSecond));
  }
  const std::optional<Ticks> iso = ParseIso(text);
  if (!iso) throw refuse();
  return *iso;
}

}  // namespace qhda
