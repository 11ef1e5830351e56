// FILETIME comparison and conversion from POSIX times.
#include "internal.h"

#if !defined(_WIN32)

namespace {

uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Seconds from 1601-01-01 to 1970-01-01, and 100-ns ticks per second.
constexpr int64_t kEpochDelta = static_cast<int64_t>(QRK_SECONDS_1601_TO_1970);
constexpr int64_t kTicksPerSecond = 10000000LL;

}  // namespace

namespace qrkplatform {

FILETIME FileTimeFromTimespec(const struct timespec& when) {
  FILETIME result = {0, 0};
  const int64_t seconds = static_cast<int64_t>(when.tv_sec);
  if (seconds < -kEpochDelta) return result;
  // Far beyond any file time a FILETIME can hold: saturate.
  if (seconds > INT64_MAX / kTicksPerSecond - kEpochDelta - 1) {
    result.dwLowDateTime = 0xFFFFFFFFu;
    result.dwHighDateTime = 0x7FFFFFFFu;
    return result;
  }
  const uint64_t ticks = static_cast<uint64_t>((seconds + kEpochDelta) * kTicksPerSecond +
                                               static_cast<int64_t>(when.tv_nsec) / 100);
  result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return result;
}

}  // namespace qrkplatform

extern "C" LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
  // A missing time sorts before every present one.
  if (first == nullptr || second == nullptr) {
    return first == second ? 0 : (first == nullptr ? -1 : 1);
  }
  const uint64_t a = Ticks(*first);
  const uint64_t b = Ticks(*second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

#endif  // !_WIN32
