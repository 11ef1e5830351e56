// Record walks over a trend file: which records a raw read returns, in which
// order, with which bounding entries, and the signal of more data.
//
// Forward walks collect in write order onto a stack bounded by the arrays:
// each record first drops the collected values that are not earlier than its
// own time (they are superseded), then is taken when it lies in the range
// and there is room. Keeping only the first N entries of that stack gives
// exactly the first N readable values, so a full array never loses a value
// that a later step-back would have brought back. The walk stops past `to`
// once no step-back lies ahead; from there on times only grow.
//
// Backward walks go from the newest record towards older ones and keep the
// smallest time met so far: a record is readable exactly when its time is
// below it.
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "QRKHDARawData.h"

namespace qrkhda {

namespace {

constexpr uint64_t kNoTime = std::numeric_limits<uint64_t>::max();

// An entry of a read: nothing, a no-bound entry, or a record of the file.
struct Entry {
  enum Kind { kNone, kNoBound, kRecord } kind = kNone;
  DWORD record = 0;
  uint64_t time = 0;
};

// Reads, converts and stores entries of the result arrays.
class EntryWriter {
 public:
  // The shape is the one Open checked, never the image's head: another
  // program may rewrite that while the walk runs.
  EntryWriter(CQRVSTrendFileAccess& file, const TrendResultArrays& arrays)
      : file_(file), arrays_(arrays), dataType_(file.DataType()), valueSize_(file.ValueSize()) {}

  HRESULT Store(DWORD index, const Entry& entry) {
    Clear(index);
    if (entry.kind == Entry::kNoBound) {
      arrays_.qualities[index] = kQualityNoBound;
      return S_OK;
    }
    const uint8_t* record = file_.RecordAt(entry.record);
    arrays_.timeStamps[index] = MakeFileTime(entry.time);
    arrays_.qualities[index] = RecordQualityAt(record);
    return TrendValueToVariant(dataType_, record + kQRVSTrRecValue, valueSize_, &arrays_.values[index]);
  }

  void Clear(DWORD index) {
    arrays_.timeStamps[index] = kZeroTime;
    arrays_.qualities[index] = 0;
    if (arrays_.values[index].vt != VT_EMPTY) VariantClear(&arrays_.values[index]);
  }

  uint64_t TimeAt(DWORD index) const { return FileTimeValue(arrays_.timeStamps[index]); }

 private:
  CQRVSTrendFileAccess& file_;
  const TrendResultArrays& arrays_;
  const uint16_t dataType_;
  const uint16_t valueSize_;
};

// What a walk found, before the entries are laid out.
struct WalkOutcome {
  Entry startSide;       // the bounding entry before the range (walk order)
  DWORD stored = 0;      // entries in the arrays: the start side, then values
  bool overflow = false; // more readable values in the range than were stored
  bool anyValue = false; // the range holds a readable value
  bool severalValues = false;  // it holds more than one (known where the walk
                               // went on to the closing entry)
  Entry lastValue;       // the last readable value of the range (walk order)
  Entry endSide;         // the bounding entry after the range
  bool located = false;  // a readable record at or before `from` exists
};

HRESULT TimeOf(const uint8_t* record, uint64_t* time) {
  return RecordTimeToFileTime(RecordTimeAt(record), time) ? S_OK : E_FAIL;
}

HRESULT TimeConvertError(const CQRVSTrendFileAccess& file, DWORD record) {
  g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerAccessLib, "Time Convert Error File=%s, Rec:%d",
                                file.fileName, static_cast<int>(record));
  return E_FAIL;
}

// Places the start-side entry at index 0 when one is due and there is room.
HRESULT PlaceStartSide(EntryWriter& writer, DWORD capacity, WalkOutcome* out) {
  if (out->startSide.kind == Entry::kNone || capacity == 0) return S_OK;
  out->stored = 1;
  return writer.Store(0, out->startSide);
}

HRESULT WalkForward(CQRVSTrendFileAccess& file, const TrendWalkRequest& rq, EntryWriter& writer,
                    DWORD capacity, WalkOutcome* out) {
  const uint8_t status = rq.status;
  DWORD base;
  if (!file.GetBaseRecordNo(&base, status)) {
    if (rq.bounds) {
      out->startSide.kind = Entry::kNoBound;
      if (rq.readMode != TrendReadMode::kOneTime) out->endSide.kind = Entry::kNoBound;
    }
    return PlaceStartSide(writer, capacity, out);
  }

  // Back from the newest record to the first not later than `from`: every
  // record passed is later than `from`; count the step-backs among them.
  bool haveStart = false;  // a record at or before `from`
  Entry atOrBefore;
  bool haveNewer = false;
  DWORD newer = 0;  // the record visited just before (one newer in write order)
  int64_t newerTime = INT64_MAX;  // no step-back at the newest record
  DWORD stepBacksAhead = 0;
  DWORD current = base;
  // Times compared as stored (RecordTimeAt): a time that converts is not
  // negative, and the conversion keeps the order.
  const int64_t latest = LatestRecordTimeNotAfter(rq.from);
  RecordCursor older(file, base, status, Direction::kBackward);
  for (;;) {
    const int32_t t = RecordTimeAt(older.Record());
    if (t <= latest) {
      uint64_t ft;
      if (!RecordTimeToFileTime(t, &ft)) return E_FAIL;
      haveStart = true;
      atOrBefore = {Entry::kRecord, current, ft};
      break;
    }
    if (newerTime <= t) ++stepBacksAhead;
    haveNewer = true;
    newer = current;
    newerTime = t;
    if (!older.Step()) break;
    current = older.Slot();
  }
  out->located = haveStart;
  const bool exact = haveStart && atOrBefore.time == rq.from;
  if (rq.bounds && !exact) {
    out->startSide = haveStart ? atOrBefore : Entry{Entry::kNoBound, 0, 0};
  }
  HRESULT hr = PlaceStartSide(writer, capacity, out);
  if (FAILED(hr)) return hr;

  // Forward from the first record that can belong to the range.
  DWORD walkStart = current;  // without a start: the oldest record, all later than `from`
  if (exact) {
    walkStart = atOrBefore.record;
  } else if (haveStart) {
    walkStart = newer;
  }
  // Nothing to walk when the record before `from` is the newest one.
  const bool walk = exact || !haveStart || haveNewer;

  const DWORD stackBase = out->stored;
  DWORD top = out->stored;
  uint64_t overflowMin = kNoTime;
  Entry candidate;  // the first readable record past `to` so far
  DWORD remaining = stepBacksAhead;
  bool first = true;
  uint64_t prev = 0;
  const bool needClosing = rq.readMode == TrendReadMode::kBothTimesCount && rq.bounds;
  RecordCursor newerRecords(file, walkStart, status, Direction::kForward);
  while (walk) {
    const DWORD record = newerRecords.Slot();
    uint64_t t;
    if (FAILED(TimeOf(newerRecords.Record(), &t))) return TimeConvertError(file, record);
    if (!first && t <= prev) {
      // A step-back: what was collected from its time on is superseded.
      if (remaining > 0) --remaining;
      if (out->overflow && t <= overflowMin) {
        out->overflow = false;
        overflowMin = kNoTime;
      }
      while (top > stackBase && writer.TimeAt(top - 1) >= t) writer.Clear(--top);
      if (candidate.kind == Entry::kRecord && candidate.time >= t) candidate.kind = Entry::kNone;
    }
    first = false;
    prev = t;
    if (t <= rq.to) {
      out->anyValue = true;
      out->lastValue = {Entry::kRecord, record, t};
      if (!out->overflow && top < capacity) {
        hr = writer.Store(top, out->lastValue);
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
    if (!newerRecords.Step()) break;
  }
  out->stored = top;
  // The smallest readable value of the range is the bottom of the stack, or
  // the first that found no room; readable times differ.
  if (out->anyValue) {
    const bool bottomStored = top > stackBase;
    const uint64_t smallest = bottomStored ? writer.TimeAt(stackBase) : overflowMin;
    out->severalValues = (bottomStored || out->overflow) && smallest < out->lastValue.time;
  }
  if (rq.bounds && !(out->anyValue && out->lastValue.time == rq.to)) {
    if (candidate.kind == Entry::kRecord) {
      out->endSide = candidate;
    } else if (rq.readMode != TrendReadMode::kOneTime) {
      out->endSide.kind = Entry::kNoBound;
    }
  }
  return S_OK;
}

HRESULT WalkBackward(CQRVSTrendFileAccess& file, const TrendWalkRequest& rq, EntryWriter& writer,
                     DWORD capacity, WalkOutcome* out) {
  const uint8_t status = rq.status;
  const bool needClosing = rq.readMode == TrendReadMode::kBothTimesCount && rq.bounds;
  Entry after;  // the readable record just later than `from` so far
  DWORD base;
  bool startPlaced = false;
  bool ended = true;  // the walk ran out of records
  if (file.GetBaseRecordNo(&base, status)) {
    uint64_t smallestNewer = kNoTime;
    RecordCursor older(file, base, status, Direction::kBackward);
    // Down to the first record not later than `from`, the times compared as
    // stored: of the records passed only the readable ones count, and the
    // last of them (the smallest time) is the one just later than `from`.
    bool more = true;  // records are left from the first not later than `from`
    {
      const int64_t latestFrom = LatestRecordTimeNotAfter(rq.from);
      int64_t smallest = INT64_MAX;
      DWORD smallestAt = 0;
      for (;;) {
        const int32_t t = RecordTimeAt(older.Record());
        if (t <= latestFrom) break;  // also a time that does not convert
        if (t < smallest) {
          smallest = t;
          smallestAt = older.Slot();
        }
        if (!older.Step()) {
          more = false;
          break;
        }
      }
      if (smallest != INT64_MAX) {
        RecordTimeToFileTime(static_cast<int32_t>(smallest), &smallestNewer);
        after = {Entry::kRecord, smallestAt, smallestNewer};
      }
    }
    while (more) {
      const DWORD current = older.Slot();
      uint64_t t;
      if (FAILED(TimeOf(older.Record(), &t))) {
        // Until the start record is found the walk is locating it, and a
        // location that fails writes no text record.
        return startPlaced ? TimeConvertError(file, current) : E_FAIL;
      }
      const bool readable = t < smallestNewer;
      if (readable) {
        smallestNewer = t;
        if (t > rq.from) {
          after = {Entry::kRecord, current, t};
        } else {
          if (!startPlaced) {
            startPlaced = true;
            out->located = true;
            if (rq.bounds && t != rq.from) {
              out->startSide = after.kind == Entry::kRecord ? after : Entry{Entry::kNoBound, 0, 0};
            }
            HRESULT hr = PlaceStartSide(writer, capacity, out);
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
            HRESULT hr = writer.Store(out->stored, out->lastValue);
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
      }
      if (!older.Step()) break;
    }
  }
  if (!startPlaced && rq.bounds) {
    out->startSide = after.kind == Entry::kRecord ? after : Entry{Entry::kNoBound, 0, 0};
    HRESULT hr = PlaceStartSide(writer, capacity, out);
    if (FAILED(hr)) return hr;
  }
  if (rq.bounds && ended && out->endSide.kind == Entry::kNone && rq.readMode != TrendReadMode::kOneTime &&
      !(out->anyValue && out->lastValue.time == rq.to)) {
    out->endSide.kind = Entry::kNoBound;
  }
  return S_OK;
}

// What the walks find, taken from the readable records in time order: the
// same entries, in the same order, with the same signals. `r(i)` is
// readable record i of `m`, `upper(t)` how many are not later than t.
template <typename At, typename Upper>
HRESULT FromView(const TrendWalkRequest& rq, EntryWriter& writer, DWORD capacity, uint32_t m, At r, Upper upper,
                 WalkOutcome* out) {
  const bool needClosing = rq.readMode == TrendReadMode::kBothTimesCount && rq.bounds;
  auto record = [&](uint32_t i) {
    const ReadableRecord x = r(i);
    return Entry{Entry::kRecord, x.slot, x.time};
  };
  const Entry noBound{Entry::kNoBound, 0, 0};
  if (m == 0) {
    if (rq.bounds) {
      out->startSide = noBound;
      if (rq.readMode != TrendReadMode::kOneTime) out->endSide = noBound;
    }
    return PlaceStartSide(writer, capacity, out);
  }
  // The readable record at or before `from`: index a, when haveStart.
  const uint32_t atOrBeforeCount = upper(rq.from);
  const bool haveStart = atOrBeforeCount > 0;
  const uint32_t a = atOrBeforeCount - 1;
  const Entry start = haveStart ? record(a) : Entry{};
  const bool exact = haveStart && start.time == rq.from;
  out->located = haveStart;
  HRESULT hr;
  if (rq.forward) {
    if (rq.bounds && !exact) out->startSide = haveStart ? start : noBound;
    hr = PlaceStartSide(writer, capacity, out);
    if (FAILED(hr)) return hr;
    const uint32_t first = exact ? a : atOrBeforeCount;  // the values: first .. end - 1
    const uint32_t end = std::max(first, upper(rq.to));
    DWORD top = out->stored;
    for (uint32_t i = first; i < end; ++i) {
      if (top >= capacity) {
        out->overflow = true;
        break;
      }
      hr = writer.Store(top, record(i));
      ++top;
      if (FAILED(hr)) {
        out->stored = top;
        return hr;
      }
    }
    out->stored = top;
    out->anyValue = end > first;
    out->severalValues = end - first > 1;
    if (out->anyValue) out->lastValue = record(end - 1);
    if (rq.bounds && !(out->anyValue && out->lastValue.time == rq.to)) {
      if (end < m) {
        out->endSide = record(end);
      } else if (rq.readMode != TrendReadMode::kOneTime) {
        out->endSide = noBound;
      }
    }
    return S_OK;
  }

  bool ended = true;  // the walk ran out of records
  if (!haveStart) {
    if (rq.bounds) {
      out->startSide = record(0);
      hr = PlaceStartSide(writer, capacity, out);
      if (FAILED(hr)) return hr;
    }
  } else {
    if (rq.bounds && !exact) out->startSide = a + 1 < m ? record(a + 1) : noBound;
    hr = PlaceStartSide(writer, capacity, out);
    if (FAILED(hr)) return hr;
    // The values, newest first: a down to the first not earlier than `to`.
    const uint32_t below = rq.to == 0 ? 0 : upper(rq.to - 1);  // readable records earlier than `to`
    out->severalValues = a > below;  // the values are a down to below
    bool stopped = false;
    for (uint32_t i = a + 1; i-- > below;) {
      out->anyValue = true;
      out->lastValue = record(i);
      if (!out->overflow && out->stored < capacity) {
        hr = writer.Store(out->stored, out->lastValue);
        ++out->stored;
        if (FAILED(hr)) return hr;
      } else {
        out->overflow = true;
        if (!needClosing) {
          ended = false;
          stopped = true;
          break;
        }
      }
    }
    if (!stopped && below > 0) {
      if (rq.bounds && !(out->anyValue && out->lastValue.time == rq.to)) out->endSide = record(below - 1);
      ended = false;
    }
  }
  if (rq.bounds && ended && out->endSide.kind == Entry::kNone && rq.readMode != TrendReadMode::kOneTime &&
      !(out->anyValue && out->lastValue.time == rq.to)) {
    out->endSide = noBound;
  }
  return S_OK;
}

HRESULT FindEntries(CQRVSTrendFileAccess& file, const TrendWalkRequest& rq, EntryWriter& writer, DWORD capacity,
                    WalkOutcome* out) {
  if (rq.status == kQRVSStatusValid) {
    if (std::shared_ptr<const ReadableView> view = CurrentReadableView(file, rq.from)) {
      ReadableCursor cursor{view.get(), &file};
      return FromView(
          rq, writer, capacity, ReadableCount(*view),
          [&](uint32_t i) { return ReadableAt(cursor, i); },
          [&](uint64_t t) { return ReadableUpperBound(*view, file, t); }, out);
    }
  }
  return rq.forward ? WalkForward(file, rq, writer, capacity, out) : WalkBackward(file, rq, writer, capacity, out);
}

}  // namespace

HRESULT CollectTrendRecords(CQRVSTrendFileAccess& file, const TrendWalkRequest& rq,
                            const TrendResultArrays& arrays, DWORD* count, bool* handOver) {
  EntryWriter writer(file, arrays);
  const DWORD capacity = arrays.capacity;
  WalkOutcome out;
  HRESULT hr = FindEntries(file, rq, writer, capacity, &out);
  *count = out.stored;
  if (FAILED(hr)) return hr;

  if (capacity == 0) {
    // No room at all: say whether the range held anything.
    *count = 0;
    *handOver = out.anyValue || rq.bounds || (!rq.forward && out.located);
    return out.anyValue ? kMoreData : kNoData;
  }

  if (!out.anyValue && !rq.bounds) {
    *handOver = !rq.forward && out.located;
    return kNoData;
  }

  // The entries in walk order: the start side, the values, the end side.
  // Without values the start side is the only entry stored so far.
  *handOver = true;
  const DWORD startCount = out.startSide.kind != Entry::kNone ? 1 : 0;
  const DWORD valueCount = out.stored - startCount;  // exact unless overflow
  const DWORD endCount = out.endSide.kind != Entry::kNone ? 1 : 0;
  const bool fits = !out.overflow && static_cast<uint64_t>(startCount) + valueCount + endCount <= capacity;
  if (fits) {
    if (endCount != 0) {
      hr = writer.Store(out.stored, out.endSide);
      ++out.stored;
    }
    *count = out.stored;
    if (FAILED(hr)) return hr;
    return out.stored == 0 ? kNoData : S_OK;
  }

  // Cut at the capacity. The signal of more data: an entry left out is a
  // record. A left-out no-bound entry tells of nothing that exists.
  if (rq.readMode == TrendReadMode::kBothTimesCount && rq.bounds) {
    // The last slot is kept for the closing entry: the bounding entry after
    // the range, or the value exactly at its end. Left out are the entries
    // between the first capacity - 1 and it: values other than the closing
    // one (there are such whenever there are any, the cut being needed), or
    // with one slot and no such value the start side.
    const Entry closing = endCount != 0 ? out.endSide : out.lastValue;
    const bool valuesLeftOut = endCount != 0 ? out.anyValue : out.severalValues;
    const bool lostRecord = valuesLeftOut || out.startSide.kind == Entry::kRecord;
    const DWORD keep = capacity - 1;
    while (out.stored > keep) writer.Clear(--out.stored);
    hr = writer.Store(keep, closing);
    out.stored = capacity;
    *count = out.stored;
    if (FAILED(hr)) return hr;
    return lostRecord ? kMoreData : S_OK;
  }

  // A plain cut at the capacity: the arrays are full, and left out are the
  // values that found no room or else the end side alone. A read given only
  // one time answers what it found without the signal.
  *count = out.stored;
  if (rq.readMode == TrendReadMode::kOneTime) return S_OK;
  return out.overflow || out.endSide.kind == Entry::kRecord ? kMoreData : S_OK;
}

HRESULT LocateAtOrBefore(const CQRVSTrendFileAccess& file, const uint64_t* times, DWORD count,
                         uint8_t status, DWORD* found) {
  std::fill(found, found + count, kNoRecord);
  if (count == 0) return S_OK;
  if (status == kQRVSStatusValid) {
    // The newest-written record not later than a time is the readable one
    // with the largest time not later than it.
    uint64_t latest = 0;
    for (DWORD k = 0; k < count; ++k) latest = std::max(latest, times[k]);
    if (std::shared_ptr<const ReadableView> view = CurrentReadableView(file, latest)) {
      for (DWORD k = 0; k < count; ++k) {
        const uint32_t n = ReadableUpperBound(*view, file, times[k]);
        if (n > 0) found[k] = ReadableAt(*view, file, n - 1).slot;
      }
      return S_OK;
    }
  }
  DWORD base;
  if (!file.GetBaseRecordNo(&base, status)) return S_OK;
  // The answer to a later time lies no further back than the answer to an
  // earlier one, so one walk from the newest record answers all of them,
  // the latest times first.
  std::vector<DWORD> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](DWORD a, DWORD b) { return times[a] > times[b]; });
  // A record time that does not convert ends the walk: the times still
  // unanswered have no value.
  // Times compared as stored (LatestRecordTimeNotAfter).
  RecordCursor older(file, base, status, Direction::kBackward);
  int32_t t = RecordTimeAt(older.Record());
  for (DWORD k = 0; k < count; ++k) {
    const int64_t latest = LatestRecordTimeNotAfter(times[order[k]]);
    while (t > latest) {
      if (!older.Step()) return S_OK;
      t = RecordTimeAt(older.Record());
    }
    if (t < 0) return S_OK;
    found[order[k]] = older.Slot();
  }
  return S_OK;
}

}  // namespace qrkhda
