// Range walks over a ring of timed records: which records a read returns,
// in which order, with which bounding entries, and the signal of more data;
// for trend and close files alike.
//
// Forward walks collect in write order onto a stack bounded by the sink's
// capacity: each record first drops the collected values that are not
// earlier than its own time (they are superseded), then is taken when it
// lies in the range and there is room. Keeping only the first N entries of
// that stack gives exactly the first N readable values, so a full sink never
// loses a value that a later step-back would have brought back. The walk
// stops past `to` once no step-back lies ahead; from there on times only
// grow.
//
// Backward walks go from the newest record towards older ones and keep the
// smallest time met so far: a record is readable exactly when its time is
// below it.
#include <algorithm>
#include <limits>

#include "QRKHDAReadable.h"

namespace qrkhda {

void ReportTimeConvertError(const char* path, DWORD slot) {
  g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerAccessLib, "Time Convert Error File=%s, Rec:%d", path,
                                static_cast<int>(slot));
}

HRESULT LocateWalkStart(const qrvs::RingGeometry& ring, uint64_t from, Direction direction, uint8_t status,
                        WalkStart* out) {
  *out = WalkStart{};
  uint32_t base;
  if (!qrvs::NewestOfStatus(ring, status, &base)) return kNoData;
  // Times compared as stored: a time that converts is not negative, and the
  // conversion keeps the order (LatestRecordTimeNotAfter).
  const int64_t latest = LatestRecordTimeNotAfter(from);
  int64_t newerTime = INT64_MAX;  // no step-back at the newest record
  int64_t smallest = INT64_MAX;
  DWORD counted = 0;  // step-backs at the records passed so far
  qrvs::RingCursor older(ring, base, status, Direction::kBackward);
  for (;;) {
    const int32_t t = ring.TimeOf(older.Record());
    if (t <= latest) {
      uint64_t ft;
      if (!RecordTimeToFileTime(t, &ft)) return E_FAIL;
      out->haveStart = true;
      out->atOrBefore = {Entry::kRecord, older.Slot(), ft};
      break;
    }
    // Later than `from`. A record that a step-back follows directly is
    // superseded by it: no forward walk needs to begin there.
    if (newerTime > t) {
      out->walkStart = older.Slot();
      out->stepBacks = counted;
    } else {
      ++counted;
    }
    if (t < smallest) {
      smallest = t;
      out->justLater = {Entry::kRecord, older.Slot(), 0};
      RecordTimeToFileTime(t, &out->justLater.time);
    }
    out->haveNewer = true;
    newerTime = t;
    if (!older.Step()) break;
  }
  const bool exact = out->haveStart && out->atOrBefore.time == from;
  if (direction == Direction::kBackward || exact) {
    out->walkStart = out->atOrBefore.record;
    out->stepBacks = direction == Direction::kBackward ? 0 : counted;
  }
  return S_OK;
}

HRESULT EntrySink::StoreSlots(DWORD index, const qrvs::RingGeometry& ring, DWORD firstSlot, DWORD count,
                              bool newestFirst, DWORD* stored) {
  *stored = 0;
  for (DWORD k = 0; k < count; ++k) {
    const DWORD slot = newestFirst ? firstSlot + (count - 1 - k) : firstSlot + k;
    Entry entry{Entry::kRecord, slot, 0};
    RecordTimeToFileTime(ring.TimeAt(slot), &entry.time);
    ++*stored;
    const HRESULT hr = Store(index + k, entry);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

namespace {

constexpr uint64_t kNoTime = std::numeric_limits<uint64_t>::max();
const Entry kNoBoundEntry{Entry::kNoBound, 0, 0};

HRESULT TimeOf(const qrvs::RingGeometry& ring, const uint8_t* record, uint64_t* time) {
  return RecordTimeToFileTime(ring.TimeOf(record), time) ? S_OK : E_FAIL;
}

// Places the start-side entry at index 0 when one is due and there is room.
HRESULT PlaceStartSide(EntrySink& sink, DWORD capacity, WalkOutcome* out) {
  if (out->startSide.kind == Entry::kNone || capacity == 0) return S_OK;
  out->stored = 1;
  return sink.Store(0, out->startSide);
}

// A ring without a record of the walk's status: only the no-bound entries.
HRESULT NothingToWalk(const WalkRequest& rq, EntrySink& sink, DWORD capacity, WalkOutcome* out) {
  if (rq.bounds) {
    out->startSide = kNoBoundEntry;
    if (rq.readMode != ReadMode::kOneTime) out->endSide = kNoBoundEntry;
  }
  return PlaceStartSide(sink, capacity, out);
}

HRESULT WalkForward(const ReadableFile& file, const WalkRequest& rq, EntrySink& sink, DWORD capacity,
                    WalkOutcome* out) {
  const qrvs::RingGeometry& ring = file.ring;
  WalkStart loc;
  HRESULT hr = LocateWalkStart(ring, rq.from, Direction::kForward, rq.status, &loc);
  if (hr == kNoData) return NothingToWalk(rq, sink, capacity, out);
  if (FAILED(hr)) return hr;
  out->located = loc.haveStart;
  const bool exact = loc.haveStart && loc.atOrBefore.time == rq.from;
  if (rq.bounds && !exact) out->startSide = loc.haveStart ? loc.atOrBefore : kNoBoundEntry;
  hr = PlaceStartSide(sink, capacity, out);
  if (FAILED(hr)) return hr;

  // Nothing to walk when the record before `from` is the newest one.
  const bool walk = exact || loc.haveNewer;
  const DWORD stackBase = out->stored;
  DWORD top = out->stored;
  uint64_t overflowMin = kNoTime;
  Entry candidate;  // the first readable record past `to` so far
  DWORD remaining = loc.stepBacks;
  bool first = true;
  uint64_t prev = 0;
  const bool needClosing = rq.readMode == ReadMode::kBothTimesCount && rq.bounds;
  qrvs::RingCursor newer(ring, loc.walkStart, rq.status, Direction::kForward);
  while (walk) {
    const DWORD record = newer.Slot();
    uint64_t t;
    if (FAILED(TimeOf(ring, newer.Record(), &t))) {
      ReportTimeConvertError(file.path, record);
      return E_FAIL;
    }
    if (!first && t <= prev) {
      // A step-back: what was collected from its time on is superseded.
      if (remaining > 0) --remaining;
      if (out->overflow && t <= overflowMin) {
        out->overflow = false;
        overflowMin = kNoTime;
      }
      while (top > stackBase && sink.TimeAt(top - 1) >= t) sink.Clear(--top);
      if (candidate.kind == Entry::kRecord && candidate.time >= t) candidate.kind = Entry::kNone;
    }
    first = false;
    prev = t;
    if (t <= rq.to) {
      out->anyValue = true;
      out->lastValue = {Entry::kRecord, record, t};
      if (!out->overflow && top < capacity) {
        hr = sink.Store(top, out->lastValue);
        ++top;
        if (FAILED(hr)) {
          out->stored = top;
          return hr;
        }
      } else if (!out->overflow) {
        out->overflow = true;
        overflowMin = t;
      }
    } else if (candidate.kind == Entry::kNone) {
      candidate = {Entry::kRecord, record, t};
    }
    if (remaining == 0) {
      if (t > rq.to) break;                       // times only grow from here
      if (out->overflow && !needClosing) break;   // the cut is final
    }
    if (!newer.Step()) break;
  }
  out->stored = top;
  // The smallest readable value of the range is the bottom of the stack, or
  // the first that found no room; readable times differ.
  if (out->anyValue) {
    const bool bottomStored = top > stackBase;
    const uint64_t smallest = bottomStored ? sink.TimeAt(stackBase) : overflowMin;
    out->severalValues = (bottomStored || out->overflow) && smallest < out->lastValue.time;
  }
  if (rq.bounds && !(out->anyValue && out->lastValue.time == rq.to)) {
    if (candidate.kind == Entry::kRecord) {
      out->endSide = candidate;
    } else if (rq.readMode != ReadMode::kOneTime) {
      out->endSide = kNoBoundEntry;
    }
  }
  return S_OK;
}

HRESULT WalkBackward(const ReadableFile& file, const WalkRequest& rq, EntrySink& sink, DWORD capacity,
                     WalkOutcome* out) {
  const qrvs::RingGeometry& ring = file.ring;
  const bool needClosing = rq.readMode == ReadMode::kBothTimesCount && rq.bounds;
  WalkStart loc;
  HRESULT hr = LocateWalkStart(ring, rq.from, Direction::kBackward, rq.status, &loc);
  if (FAILED(hr)) return hr;
  // The readable record just later than `from` so far: of the records later
  // than `from` only the readable ones count, and the last of them (the
  // smallest time) is the one just later than `from`.
  Entry after = loc.haveNewer ? loc.justLater : Entry{};
  uint64_t smallestNewer = loc.haveNewer ? loc.justLater.time : kNoTime;
  bool startPlaced = false;
  bool ended = true;  // the walk ran out of records
  if (loc.haveStart) {
    qrvs::RingCursor older(ring, loc.walkStart, rq.status, Direction::kBackward);
    for (;;) {
      const DWORD current = older.Slot();
      uint64_t t;
      if (FAILED(TimeOf(ring, older.Record(), &t))) {
        ReportTimeConvertError(file.path, current);
        return E_FAIL;
      }
      const bool readable = t < smallestNewer;
      if (readable) {
        smallestNewer = t;
        if (!startPlaced) {
          startPlaced = true;
          out->located = true;
          if (rq.bounds && t != rq.from) out->startSide = after.kind == Entry::kRecord ? after : kNoBoundEntry;
          hr = PlaceStartSide(sink, capacity, out);
          if (FAILED(hr)) return hr;
        }
        if (t < rq.to) {
          // A value exactly at `to` already closes the range.
          if (rq.bounds && !(out->anyValue && out->lastValue.time == rq.to)) {
            out->endSide = {Entry::kRecord, current, t};
          }
          ended = false;
          break;
        }
        out->severalValues = out->anyValue;
        out->anyValue = true;
        out->lastValue = {Entry::kRecord, current, t};
        if (!out->overflow && out->stored < capacity) {
          hr = sink.Store(out->stored, out->lastValue);
          ++out->stored;
          if (FAILED(hr)) return hr;
        } else {
          out->overflow = true;
          if (!needClosing) {
            ended = false;
            break;
          }
        }
      }
      if (!older.Step()) break;
    }
  }
  if (!startPlaced && rq.bounds) {
    out->startSide = after.kind == Entry::kRecord ? after : kNoBoundEntry;
    hr = PlaceStartSide(sink, capacity, out);
    if (FAILED(hr)) return hr;
  }
  if (rq.bounds && ended && out->endSide.kind == Entry::kNone && rq.readMode != ReadMode::kOneTime &&
      !(out->anyValue && out->lastValue.time == rq.to)) {
    out->endSide = kNoBoundEntry;
  }
  return S_OK;
}

// What the walks find, taken from the readable records in time order: the
// same entries, in the same order, with the same signals. `r(i)` is
// readable record i of `m`, `upper(t)` how many are not later than t,
// `span(i, lo, hi)` the records around i in consecutive slots of `ring`
// (ReadableSpanAt); the values go to the sink a span at a time.
template <typename At, typename Upper, typename Span>
HRESULT FromView(const WalkRequest& rq, EntrySink& sink, DWORD capacity, const qrvs::RingGeometry& ring,
                 uint32_t m, At r, Upper upper, Span span, WalkOutcome* out) {
  const bool needClosing = rq.readMode == ReadMode::kBothTimesCount && rq.bounds;
  auto record = [&](uint32_t i) {
    const ReadableRecord x = r(i);
    return Entry{Entry::kRecord, x.slot, x.time};
  };
  if (m == 0) return NothingToWalk(rq, sink, capacity, out);
  // The readable record at or before `from`: index a, when haveStart.
  const uint32_t atOrBeforeCount = upper(rq.from);
  const bool haveStart = atOrBeforeCount > 0;
  const uint32_t a = atOrBeforeCount - 1;
  const Entry start = haveStart ? record(a) : Entry{};
  const bool exact = haveStart && start.time == rq.from;
  out->located = haveStart;
  HRESULT hr;
  if (rq.forward) {
    if (rq.bounds && !exact) out->startSide = haveStart ? start : kNoBoundEntry;
    hr = PlaceStartSide(sink, capacity, out);
    if (FAILED(hr)) return hr;
    const uint32_t first = exact ? a : atOrBeforeCount;  // the values: first .. end - 1
    const uint32_t end = std::max(first, upper(rq.to));
    DWORD top = out->stored;
    const uint32_t room = capacity > top ? capacity - top : 0;
    out->overflow = end - first > room;
    const uint32_t last = out->overflow ? first + room : end;
    for (uint32_t i = first; i < last;) {
      const ReadableSpan s = span(i, i, last);
      DWORD stored = 0;
      hr = sink.StoreSlots(top, ring, s.firstSlot, s.end - i, false, &stored);
      top += stored;
      if (FAILED(hr)) {
        out->stored = top;
        return hr;
      }
      i = s.end;
    }
    out->stored = top;
    out->anyValue = end > first;
    out->severalValues = end - first > 1;
    if (out->anyValue) out->lastValue = record(end - 1);
    if (rq.bounds && !(out->anyValue && out->lastValue.time == rq.to)) {
      if (end < m) {
        out->endSide = record(end);
      } else if (rq.readMode != ReadMode::kOneTime) {
        out->endSide = kNoBoundEntry;
      }
    }
    return S_OK;
  }

  bool ended = true;  // the walk ran out of records
  if (!haveStart) {
    if (rq.bounds) {
      out->startSide = record(0);
      hr = PlaceStartSide(sink, capacity, out);
      if (FAILED(hr)) return hr;
    }
  } else {
    if (rq.bounds && !exact) out->startSide = a + 1 < m ? record(a + 1) : kNoBoundEntry;
    hr = PlaceStartSide(sink, capacity, out);
    if (FAILED(hr)) return hr;
    // The values, newest first: a down to the first not earlier than `to`.
    const uint32_t below = rq.to == 0 ? 0 : upper(rq.to - 1);  // readable records earlier than `to`
    out->severalValues = a > below;  // the values are a down to below
    bool stopped = false;
    const uint32_t values = a + 1 > below ? a + 1 - below : 0;
    const uint32_t room = capacity > out->stored ? capacity - out->stored : 0;
    const uint32_t fitting = std::min(values, room);
    // Stored: a down to a + 1 - fitting, a span at a time.
    for (uint32_t end = a + 1; end > a + 1 - fitting;) {
      const ReadableSpan s = span(end - 1, a + 1 - fitting, end);
      DWORD stored = 0;
      hr = sink.StoreSlots(out->stored, ring, s.firstSlot, end - s.first, true, &stored);
      out->stored += stored;
      if (FAILED(hr)) {
        out->anyValue = true;
        out->lastValue = record(end - stored);
        return hr;
      }
      end = s.first;
    }
    if (values > 0) {
      out->anyValue = true;
      out->overflow = values > room;
      if (out->overflow && !needClosing) {
        // The walk stops at the first value that found no room.
        out->lastValue = record(a - fitting);
        ended = false;
        stopped = true;
      } else {
        out->lastValue = record(below);
      }
    }
    if (!stopped && below > 0) {
      if (rq.bounds && !(out->anyValue && out->lastValue.time == rq.to)) out->endSide = record(below - 1);
      ended = false;
    }
  }
  if (rq.bounds && ended && out->endSide.kind == Entry::kNone && rq.readMode != ReadMode::kOneTime &&
      !(out->anyValue && out->lastValue.time == rq.to)) {
    out->endSide = kNoBoundEntry;
  }
  return S_OK;
}

}  // namespace

HRESULT FindReadableEntries(const ReadableFile& file, const WalkRequest& rq, EntrySink& sink, DWORD capacity,
                            WalkOutcome* out) {
  if (rq.status == kQRVSStatusValid) {
    // The answer needs the records from the newest down to the readable one
    // earlier than the range.
    if (std::shared_ptr<const ReadableView> view = CurrentReadableView(file, rq.from, std::min(rq.from, rq.to))) {
      ReadableCursor cursor{view.get(), &file.ring};
      return FromView(
          rq, sink, capacity, file.ring, ReadableCount(*view), [&](uint32_t i) { return ReadableAt(cursor, i); },
          [&](uint64_t t) { return ReadableUpperBound(*view, file.ring, t); },
          [&](uint32_t i, uint32_t lo, uint32_t hi) { return ReadableSpanAt(cursor, i, lo, hi); }, out);
    }
  }
  return rq.forward ? WalkForward(file, rq, sink, capacity, out) : WalkBackward(file, rq, sink, capacity, out);
}

}  // namespace qrkhda
