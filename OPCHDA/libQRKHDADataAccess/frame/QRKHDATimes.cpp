// Time ordering and the clock rule (QRKHDATimes.h).
#include "QRKHDATimes.h"

#include <time.h>

namespace qrkhda {

void OrderTimeRange(FILETIME start, FILETIME end, FILETIME* from, FILETIME* to, BOOL* forward) {
  const bool startGiven = IsTimeGiven(start);
  const bool endGiven = IsTimeGiven(end);
  const LONG order = CompareFileTime(&start, &end);
  if (order < 0) {
    // A missing start is zero and sorts below any given end, so the walk runs backward from the
    // end down to zero.
    if (startGiven) {
      *from = start;
      *to = end;
      *forward = TRUE;
    } else {
      *from = end;
      *to = kZeroTime;
      *forward = FALSE;
    }
  } else if (order > 0) {
    *from = start;
    if (endGiven) {
      *to = end;
      *forward = FALSE;
    } else {
      // A missing end also sorts lowest and lands here; all ones is the largest value, leaving the
      // forward walk unbounded.
      to->dwLowDateTime = 0xFFFFFFFFu;
      to->dwHighDateTime = 0xFFFFFFFFu;
      *forward = TRUE;
    }
  } else {
    *from = start;
    *to = start;
    *forward = TRUE;
  }
}

int64_t NowNs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool TimesSettled(int64_t modifiedNs, int64_t changedNs, int64_t now) {
  int64_t step = 2000000000;
  // One whole-millisecond time is enough to keep the two-second step.
  if (modifiedNs % 1000000 != 0 && changedNs % 1000000 != 0) {
    // These 10 ms stand if the coarse clock is undefined or its query fails.
    struct timespec res{0, 10000000};
#ifdef CLOCK_REALTIME_COARSE
    clock_getres(CLOCK_REALTIME_COARSE, &res);
#endif
    // A 4 ms tick gives 2 * 4 + 1 = 9 ms.
    step = 2 * (static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec) + 1000000;
  }
  // The later time decides, so one lying in the future is not settled.
  return std::max(modifiedNs, changedNs) + step < now;
}

}  // namespace qrkhda
