// Raw reads of a trend file: the readable records a range read returns,
// laid out in the result arrays with the bounding entries and the cut at
// the capacity, and the records a read at given times answers with. Which
// records are readable, and the walks and the view that find them, are the
// ring's (QRKHDAReadable.h).
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "QRKHDARawData.h"

namespace qrkhda {

namespace {

// Reads, converts and stores entries of the result arrays.
class EntryWriter final : public EntrySink {
 public:
  // The shape is the one Open checked, never the image's head: another
  // program may rewrite that while the walk runs.
  EntryWriter(CQRVSTrendFileAccess& file, const TrendResultArrays& arrays)
      : file_(file), arrays_(arrays), dataType_(file.DataType()), valueSize_(file.ValueSize()) {}

  HRESULT Store(DWORD index, const Entry& entry) override {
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

  // The records straight from the image into the arrays, in one pass.
  HRESULT StoreSlots(DWORD index, const qrvs::RingGeometry& ring, DWORD firstSlot, DWORD count, bool newestFirst,
                     DWORD* stored) override {
    const ptrdiff_t stride = newestFirst ? -static_cast<ptrdiff_t>(ring.recordSize) : ring.recordSize;
    const uint8_t* record = ring.RecordAt(newestFirst ? firstSlot + count - 1 : firstSlot);
    if (dataType_ != VT_BSTR && QRVSIsTrendValueType(dataType_)) {
      // Numbers: the decoder's result, without its checks per record.
      const size_t width = std::min<size_t>(valueSize_, QRK_VARIANT_DATA_SIZE);
      if (width == QRK_VARIANT_DATA_SIZE) {
        StoreNumbers<QRK_VARIANT_DATA_SIZE>(index, ring.timeOffset, record, stride, count, width);
      } else {
        StoreNumbers<0>(index, ring.timeOffset, record, stride, count, width);
      }
      *stored = count;
      return S_OK;
    }
    for (DWORD k = 0; k < count; ++k, record += stride) {
      const DWORD i = index + k;
      VARIANT& value = arrays_.values[i];
      if (value.vt != VT_EMPTY) VariantClear(&value);
      uint64_t time = 0;
      RecordTimeToFileTime(ring.TimeOf(record), &time);
      arrays_.timeStamps[i] = MakeFileTime(time);
      arrays_.qualities[i] = RecordQualityAt(record);
      const HRESULT hr = TrendValueToVariant(dataType_, record + kQRVSTrRecValue, valueSize_, &value);
      if (FAILED(hr)) {
        *stored = k + 1;
        return hr;
      }
    }
    *stored = count;
    return S_OK;
  }

  // `count` number records from `record` on, `stride` bytes apart, into
  // the arrays from `index`: `kWidth` value bytes each (0: `width`).
  template <size_t kWidth>
  void StoreNumbers(DWORD index, uint32_t timeOffset, const uint8_t* record, ptrdiff_t stride, DWORD count,
                    size_t width) const {
    FILETIME* const times = arrays_.timeStamps + index;
    DWORD* const qualities = arrays_.qualities + index;
    VARIANT* const values = arrays_.values + index;
    const VARTYPE type = dataType_;
    for (DWORD k = 0; k < count; ++k, record += stride) {
      VARIANT& value = values[k];
      if (value.vt != VT_EMPTY) VariantClear(&value);
      uint64_t time = 0;
      RecordTimeToFileTime(static_cast<int32_t>(qrkle::Load32(record + timeOffset)), &time);
      times[k] = MakeFileTime(time);
      qualities[k] = RecordQualityAt(record);
      uint64_t data = 0;
      std::memcpy(&data, record + kQRVSTrRecValue, kWidth != 0 ? kWidth : width);
      value.vt = type;
      std::memcpy(QRKVariantData(&value), &data, sizeof data);
    }
  }

  void Clear(DWORD index) override {
    arrays_.timeStamps[index] = kZeroTime;
    arrays_.qualities[index] = 0;
    if (arrays_.values[index].vt != VT_EMPTY) VariantClear(&arrays_.values[index]);
  }

  uint64_t TimeAt(DWORD index) const override { return FileTimeValue(arrays_.timeStamps[index]); }

 private:
  CQRVSTrendFileAccess& file_;
  const TrendResultArrays& arrays_;
  const uint16_t dataType_;
  const uint16_t valueSize_;
};

}  // namespace

HRESULT CollectTrendRecords(CQRVSTrendFileAccess& file, const WalkRequest& rq,
                            const TrendResultArrays& arrays, DWORD* count, bool* handOver) {
  EntryWriter writer(file, arrays);
  return LayOutEntries(ReadableOf(file), rq, writer, arrays.capacity, count, handOver);
}

HRESULT LayOutEntries(const ReadableFile& file, const WalkRequest& rq, EntrySink& writer, DWORD capacity,
                      DWORD* count, bool* handOver) {
  WalkOutcome out;
  HRESULT hr = FindReadableEntries(file, rq, writer, capacity, &out);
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
  if (rq.readMode == ReadMode::kBothTimesCount && rq.bounds) {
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
  if (rq.readMode == ReadMode::kOneTime) return S_OK;
  return out.overflow || out.endSide.kind == Entry::kRecord ? kMoreData : S_OK;
}

HRESULT LocateAtOrBefore(const CQRVSTrendFileAccess& file, const uint64_t* times, DWORD count,
                         uint8_t status, DWORD* found) {
  std::fill(found, found + count, kNoRecord);
  if (count == 0) return S_OK;
  if (status == kQRVSStatusValid) {
    // The newest-written record not later than a time is the readable one
    // with the largest time not later than it.
    uint64_t latest = 0, earliest = UINT64_MAX;
    for (DWORD k = 0; k < count; ++k) {
      latest = std::max(latest, times[k]);
      earliest = std::min(earliest, times[k]);
    }
    // The view must hold the readable record at or before the earliest time.
    const uint64_t lowest = earliest == UINT64_MAX ? earliest : earliest + 1;
    if (std::shared_ptr<const ReadableView> view = CurrentReadableView(file, latest, lowest)) {
      const qrvs::RingGeometry ring = file.Ring();
      for (DWORD k = 0; k < count; ++k) {
        const uint32_t n = ReadableUpperBound(*view, ring, times[k]);
        if (n > 0) found[k] = ReadableAt(*view, ring, n - 1).slot;
      }
      return S_OK;
    }
  }
  uint32_t base;
  const qrvs::RingGeometry ring = file.Ring();
  if (!qrvs::NewestOfStatus(ring, status, &base)) return S_OK;
  // The answer to a later time lies no further back than the answer to an
  // earlier one, so one walk from the newest record answers all of them,
  // the latest times first.
  std::vector<DWORD> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](DWORD a, DWORD b) { return times[a] > times[b]; });
  // A record time that does not convert ends the walk: the times still
  // unanswered have no value.
  // Times compared as stored (LatestRecordTimeNotAfter).
  qrvs::RingCursor older(ring, base, status, Direction::kBackward);
  int32_t t = ring.TimeOf(older.Record());
  for (DWORD k = 0; k < count; ++k) {
    const int64_t latest = LatestRecordTimeNotAfter(times[order[k]]);
    while (t > latest) {
      if (!older.Step()) return S_OK;
      t = ring.TimeOf(older.Record());
    }
    if (t < 0) return S_OK;
    found[order[k]] = older.Slot();
  }
  return S_OK;
}

}  // namespace qrkhda
