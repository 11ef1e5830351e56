// Deletes of trend and close records: which records a delete marks.
//
// A delete promises that afterwards a read of its range returns no value and
// a read of any other time returns what it returned before. Marking the
// records a walk passes is not enough for that: records superseded by the
// ones marked would read again. So the marks are planned on the records
// newer than the range (and the first readable one below it):
//   - the records the delete walk passes, except readable records outside
//     the range, which stay;
//   - every readable record of the range;
//   - every record that, once the others are marked, would no longer be
//     superseded by a record that stays.
#include <algorithm>
#include <vector>

#include "QRKHDAReadable.h"

namespace qrkhda {
namespace {

// The delete walk in write order over `region` (oldest first): from the
// start record towards newer records (forward) or older ones, marking what
// it passes up to `to`. `remaining` counts the step-backs a forward walk
// still has ahead; while there are some, records past `to` may be followed
// by records that fall back into the range, so it does not stop.
void WalkDelete(std::vector<DeleteRegionRecord>& region, size_t start, uint64_t to, bool forward, DWORD remaining) {
  bool first = true;
  uint64_t prev = 0;
  for (size_t i = start; i < region.size();) {
    const uint64_t t = region[i].time;
    if (!first && forward && t <= prev && remaining > 0) --remaining;
    first = false;
    bool last = false;
    if (t < to) {
      if (!forward) return;
    } else if (t == to) {
      last = remaining == 0;
    } else if (forward && remaining == 0) {
      return;
    }
    region[i].walked = true;
    prev = t;
    if (last) return;
    if (forward) {
      ++i;
    } else if (i == 0) {
      return;
    } else {
      --i;
    }
  }
}

}  // namespace

DWORD PlanDeleteMarks(std::vector<DeleteRegionRecord>& region, uint64_t from, uint64_t to, Direction direction,
                      DeleteScope scope) {
  const bool forward = direction == Direction::kForward;
  const bool exactOnly = scope == DeleteScope::kExactTime;
  const uint64_t lo = forward ? from : to;
  const uint64_t hi = forward ? to : from;
  DWORD marked = 0;

  // Where the walk starts. Backward: the newest record not later than
  // `from`. Forward: the record exactly at `from`; else, among the records
  // later than `from` (all newer than the newest one not later than it),
  // the oldest that is earlier than the record written after it. A delete
  // at a time wants the exact record.
  const size_t none = region.size();
  size_t atOrBefore = none;
  for (size_t i = region.size(); i-- > 0;) {
    if (region[i].time <= from) {
      atOrBefore = i;
      break;
    }
  }
  size_t start = none;
  if (!forward) {
    start = atOrBefore;
  } else if (atOrBefore != none && region[atOrBefore].time == from) {
    start = atOrBefore;
  } else if (!exactOnly) {
    const size_t oldestLater = atOrBefore == none ? 0 : atOrBefore + 1;
    for (size_t i = region.size(); i-- > oldestLater;) {
      if (i + 1 == region.size() || region[i + 1].time > region[i].time) start = i;
    }
  }
  bool inRange = false;
  for (const DeleteRegionRecord& r : region) inRange |= r.readable && r.time >= lo && r.time <= hi;
  if (start < region.size() && inRange) {
    DWORD stepBacksAhead = 0;
    if (forward && !exactOnly) {
      for (size_t i = start + 1; i < region.size(); ++i) stepBacksAhead += region[i].time <= region[i - 1].time;
    }
    WalkDelete(region, start, to, forward, stepBacksAhead);
  }

  // Newest first: what stays must leave the readable records outside the
  // range as they are and no record inside it readable.
  uint64_t smallestKept = UINT64_MAX;
  for (size_t i = region.size(); i-- > 0;) {
    DeleteRegionRecord& r = region[i];
    const bool keepReadable = r.readable && (r.time < lo || r.time > hi);
    bool mark;
    if (keepReadable) {
      mark = false;
    } else if (r.time < smallestKept) {
      mark = true;  // it would read once the records that superseded it are gone
    } else {
      mark = r.walked;
    }
    r.mark = mark;
    if (mark) {
      ++marked;
    } else {
      smallestKept = std::min(smallestKept, r.time);
    }
  }
  return marked;
}

HRESULT MarkRecordsDeleted(const qrvs::RingGeometry& ring, const char* path, uint64_t from, uint64_t to,
                           Direction direction, DeleteScope scope, DWORD* marked) {
  const bool forward = direction == Direction::kForward;
  *marked = 0;
  const uint64_t lo = forward ? from : to;

  // Collect, newest first, the records down to the first readable one below
  // the range: older records can neither be in the range nor read again.
  std::vector<DeleteRegionRecord> region;
  uint32_t base;
  if (!qrvs::NewestOfStatus(ring, kQRVSStatusValid, &base)) return kNoData;
  uint64_t smallestNewer = UINT64_MAX;
  // Until a backward delete has passed a record not later than `from`, the
  // records are those the location of its start walks over; a forward
  // delete's location walks over all of them. A time that fails to convert
  // there is reported without a text record, in the delete walk with one.
  bool walking = false;
  for (qrvs::RingCursor older(ring, base, kQRVSStatusValid, Direction::kBackward);;) {
    const DWORD current = older.Slot();
    uint64_t t;
    if (!RecordTimeToFileTime(ring.TimeOf(older.Record()), &t)) {
      if (walking) ReportTimeConvertError(path, current);
      return E_FAIL;
    }
    walking = walking || (!forward && t <= from);
    DeleteRegionRecord rec{current, t};
    rec.readable = t < smallestNewer;
    smallestNewer = std::min(smallestNewer, t);
    region.push_back(rec);
    if (rec.readable && t < lo) break;
    if (!older.Step()) break;
  }
  std::reverse(region.begin(), region.end());  // oldest first, newest last

  PlanDeleteMarks(region, from, to, direction, scope);
  for (const DeleteRegionRecord& r : region) {
    if (!r.mark) continue;
    ring.RecordAt(r.slot)[ring.statusOffset] = kQRVSStatusDeleted;
    ++*marked;
  }
  return *marked != 0 ? S_OK : kNoData;
}

}  // namespace qrkhda
