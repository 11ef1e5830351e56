// Record times (32-bit seconds since 1970) and FILETIMEs (100-ns units
// since 1601).
#include <cstdint>

#include "QRVSInternal.h"

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000ull;
constexpr uint64_t kUnitsAt1970 = QRK_SECONDS_1601_TO_1970 * kUnitsPerSecond;

uint64_t ToUInt64(const FILETIME& ft) {
  // The cast comes first because shifting a 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

QRVSVRCMN_API BOOL QRVSTimeTToFileTime(const QRVSTime32* t, FILETIME* ft) {
  if (t == nullptr || ft == nullptr || *t < 0) return FALSE;
  const uint64_t units = (static_cast<uint64_t>(*t) + QRK_SECONDS_1601_TO_1970) * kUnitsPerSecond;
  ft->dwLowDateTime = static_cast<DWORD>(units);
  ft->dwHighDateTime = static_cast<DWORD>(units >> 32);
  return TRUE;
}

QRVSVRCMN_API BOOL QRVSFileTimeToTimeT(const FILETIME* ft, QRVSTime32* t) {
  if (ft == nullptr || t == nullptr) return FALSE;
  const uint64_t units = ToUInt64(*ft);
  // Keeps the unsigned subtraction below from wrapping; exactly 1970 passes and yields 0.
  if (units < kUnitsAt1970) return FALSE;
  const uint64_t seconds = (units - kUnitsAt1970) / kUnitsPerSecond;  // sub-second cut
  if (seconds > static_cast<uint64_t>(INT32_MAX)) return FALSE;
  *t = static_cast<QRVSTime32>(seconds);
  return TRUE;
}

QRVSVRCMN_API int QRVSCompareFileStamps(const FILETIME* a, const FILETIME* b) {
  // A missing stamp sorts before every other.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  const uint64_t x = ToUInt64(*a);
  const uint64_t y = ToUInt64(*b);
  // Compared, not subtracted, since a 64-bit difference may not fit an int.
  return x < y ? -1 : (x > y ? 1 : 0);
}
