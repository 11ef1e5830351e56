// Log stamps back to seconds, the same source for Linux and Windows (which
// has neither strptime nor timegm).
//
//   time_t t;
//   ASSERT_TRUE(qrktest::ParseUtcStamp("2024-05-01T12:00:00", &t));
//   qrktest::FormatUtcStamp(t);   // "2024-05-01T12:00:00Z"
#ifndef QRK_TESTS_SUPPORT_UTC_TIME_H_
#define QRK_TESTS_SUPPORT_UTC_TIME_H_

#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

namespace qrktest {

// "YYYY-MM-DDTHH:MM:SS" read as UTC into *out; false when the text does not
// start with such a stamp.
inline bool ParseUtcStamp(const std::string& text, time_t* out) {
  std::tm parts{};
  std::istringstream in(text);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return false;
#if defined(_WIN32)
  *out = _mkgmtime(&parts);
#else
  *out = timegm(&parts);
#endif
  return *out != static_cast<time_t>(-1);
}

// The seconds of the clock the logs stamp with (CLOCK_REALTIME): time() may
// read a coarser clock that turns to the next second a little later, so a
// stamp could lie a second past a time() taken after it.
inline time_t NowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// t as "YYYY-MM-DDTHH:MM:SSZ" (UTC), the form the tool prints and takes.
inline std::string FormatUtcStamp(time_t t) {
  std::tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &t);
#else
  gmtime_r(&t, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace qrktest

#endif  // QRK_TESTS_SUPPORT_UTC_TIME_H_
