// Times as the library handles them: FILETIME values, the ordering of a
// requested range, stored record times (seconds since 1970), and the clock
// rule by which a file's or directory's times prove a change.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDATIMES_H_
#define OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDATIMES_H_

#include <algorithm>
#include <cstdint>

#include "QRVSRingWalk.h"
#include "qrkplatform/win32.h"

namespace qrkhda {

inline bool IsTimeGiven(const FILETIME& t) { return t.dwLowDateTime != 0 || t.dwHighDateTime != 0; }
inline uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME MakeFileTime(uint64_t v) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}
inline constexpr FILETIME kZeroTime = {0, 0};

// Which way a walk over stored records goes: the ring walk's direction
// (kBackward towards older records and descending times, kForward towards
// newer records and ascending times).
using Direction = qrvs::RingDirection;
inline Direction DirectionOf(bool forward) { return forward ? Direction::kForward : Direction::kBackward; }

// Turns a start and an end time into the walk's `from`, `to` and direction.
void OrderTimeRange(FILETIME start, FILETIME end, FILETIME* from, FILETIME* to, BOOL* forward);

// FILETIME value of a stored record time (seconds since 1970); false for a
// time that does not convert (before 1970).
inline bool RecordTimeToFileTime(int32_t t, uint64_t* ft) {
  if (t < 0) return false;
  *ft = (static_cast<uint64_t>(t) + QRK_SECONDS_1601_TO_1970) * QRK_FILETIME_TICKS_PER_SECOND;
  return true;
}

// The latest stored record time whose FILETIME value is not later than
// `ft`, or -1 when no time that converts is: t <= LatestRecordTimeNotAfter(ft)
// exactly when t does not convert or converts to a value not later than ft.
inline int64_t LatestRecordTimeNotAfter(uint64_t ft) {
  const uint64_t seconds = ft / QRK_FILETIME_TICKS_PER_SECOND;
  if (seconds < QRK_SECONDS_1601_TO_1970) return -1;
  return static_cast<int64_t>(std::min<uint64_t>(seconds - QRK_SECONDS_1601_TO_1970, INT32_MAX));
}

// The wall clock in nanoseconds since 1970.
int64_t NowNs();

// Whether the modification and change times of a file or directory, read
// at `now`, would show a later change by a program outside the rules (one
// that moves no change counter): they lie further back than the coarsest
// step in which the system stamps a write, two coarse clock ticks, or two
// seconds when a time of whole milliseconds shows a file system that keeps
// coarse times. Only ever a reason to read again, never a proof.
bool TimesSettled(int64_t modifiedNs, int64_t changedNs, int64_t now);

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDATIMES_H_
