// Raw trend data entry points that read: by time range, at given times,
// and the deleted (modified) values of a range.
#include <vector>

#include "QRKHDARawData.h"
#include "QRKHDAResultLists.h"

namespace qrkhda {
namespace {

// The result arrays of a list under construction, as the walks fill them.
template <typename Blocks>
TrendResultArrays ArraysOf(const Blocks& blocks, DWORD capacity) {
  return {blocks.Times(), blocks.Qualities(), blocks.Values(), capacity};
}

// Entry i of `arrays` answers times[i]: the value of the newest-written
// valid record not later than it, with the time asked for.
HRESULT AnswerAtTimes(const CQRVSTrendFileAccess& file, DWORD numTimes, const FILETIME* times,
                      const TrendResultArrays& arrays) {
  std::vector<uint64_t> wanted(numTimes);
  for (DWORD i = 0; i < numTimes; ++i) wanted[i] = FileTimeValue(times[i]);
  std::vector<DWORD> found(numTimes);
  LocateAtOrBefore(file, wanted.data(), numTimes, kQRVSStatusValid, found.data());

  for (DWORD i = 0; i < numTimes; ++i) {
    arrays.timeStamps[i] = times[i];
    if (found[i] == kNoRecord) {
      arrays.qualities[i] = kQualityNoData;
      continue;
    }
    const uint8_t* record = file.RecordAt(found[i]);
    arrays.qualities[i] = RecordQualityAt(record);
    const HRESULT hr =
        TrendValueToVariant(file.DataType(), record + kQRVSTrRecValue, file.ValueSize(), &arrays.values[i]);
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr)) {
      // A value the file cannot give is answered as no data.
      arrays.qualities[i] = kQualityNoData;
    }
  }
  return S_OK;
}

// The walk a range read asks for: its direction, read mode and capacity.
// Refuses a range without times, or without a count and one of its times
// (E_INVALIDARG), and a count above the limit (kTooManyValues).
HRESULT PlanRangeRead(FILETIME start, FILETIME end, DWORD numValues, bool bounds, uint8_t status,
                      WalkRequest* request, DWORD* capacity) {
  const bool startGiven = IsTimeGiven(start);
  const bool endGiven = IsTimeGiven(end);
  if ((!startGiven && !endGiven) || (!(startGiven && endGiven) && numValues == 0)) return E_INVALIDARG;
  const DWORD limit = g_numRecTrend.load(std::memory_order_relaxed);
  if (numValues > limit) return kTooManyValues;
  *capacity = numValues != 0 ? numValues : limit;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  request->from = FileTimeValue(from);
  request->to = FileTimeValue(to);
  request->forward = forward != FALSE;
  request->bounds = bounds;
  request->readMode = !(startGiven && endGiven) ? ReadMode::kOneTime
                      : numValues != 0           ? ReadMode::kBothTimesCount
                                                 : ReadMode::kBothTimes;
  request->status = status;
  return S_OK;
}

// The readable records of `status` in a range, into the list `Blocks`
// builds (a value list, or a list of deletions).
template <typename Blocks, typename List>
HRESULT ReadRange(FILETIME start, FILETIME end, DWORD numValues, bool bounds, uint8_t status,
                  const WCHAR* itemId, DWORD period, List** result) {
  WalkRequest request;
  DWORD capacity = 0;
  HRESULT hr = PlanRangeRead(start, end, numValues, bounds, status, &request, &capacity);
  if (hr != S_OK) return hr;
  if (result == nullptr) return E_INVALIDARG;

  Blocks blocks;
  hr = blocks.Allocate(capacity);
  if (FAILED(hr)) return hr;

  CQRVSTrendFileAccess file;
  hr = OpenTrendFile(itemId, period, kQRVSGenericRead, &file);
  if (hr != S_OK) return hr;

  DWORD count = 0;
  bool handOver = false;
  hr = CollectTrendRecords(file, request, ArraysOf(blocks, capacity), &count, &handOver);
  hr = CloseAfter(file, hr);
  if (FAILED(hr) || !handOver) return hr;
  blocks.HandOver(count, result);
  return hr;
}

// Entries into runs (EntryRun). The walks store at the end, or over the
// last entry once they cleared it.
class EntryRuns final : public EntrySink {
 public:
  EntryRuns(std::vector<EntryRun>& runs, const qrvs::RingGeometry& ring) : runs_(runs), ring_(ring) {}
  HRESULT Store(DWORD index, const Entry& entry) override {
    Cut(index);
    size_ = index + 1;
    if (entry.kind == Entry::kRecord && !runs_.empty()) {
      EntryRun& last = runs_.back();
      if (last.kind == Entry::kRecord && !last.newestFirst && last.firstIndex + last.count == index &&
          last.firstSlot + last.count == entry.record) {
        ++last.count;
        return S_OK;
      }
    }
    runs_.push_back(EntryRun{index, 1, entry.kind, entry.record, false});
    return S_OK;
  }
  HRESULT StoreSlots(DWORD index, const qrvs::RingGeometry&, DWORD firstSlot, DWORD count, bool newestFirst,
                     DWORD* stored) override {
    Cut(index);
    runs_.push_back(EntryRun{index, count, Entry::kRecord, firstSlot, newestFirst});
    size_ = index + count;
    *stored = count;
    return S_OK;
  }
  void Clear(DWORD index) override { Cut(index); }
  uint64_t TimeAt(DWORD index) const override {
    for (size_t r = runs_.size(); r-- > 0;) {
      const EntryRun& run = runs_[r];
      if (index < run.firstIndex) continue;
      if (index - run.firstIndex >= run.count || run.kind != Entry::kRecord) return 0;
      uint64_t t = 0;
      RecordTimeToFileTime(ring_.TimeAt(run.SlotAt(index - run.firstIndex)), &t);
      return t;
    }
    return 0;
  }
  DWORD Size() const { return size_; }
  // Keeps the first `size` entries.
  void Cut(DWORD size) {
    while (!runs_.empty() && runs_.back().firstIndex >= size) runs_.pop_back();
    if (!runs_.empty() && runs_.back().firstIndex + runs_.back().count > size) {
      runs_.back().count = size - runs_.back().firstIndex;
    }
    size_ = std::min(size_, size);
  }

 private:
  std::vector<EntryRun>& runs_;
  const qrvs::RingGeometry& ring_;
  DWORD size_ = 0;
};

HRESULT ReadRawAtTime(DWORD numTimes, const FILETIME* times, const WCHAR* itemId, DWORD period,
                      ValueList** result) {
  // As many times as a range read may return values: the arrays, and the
  // working lists below, are sized by the count.
  if (numTimes > g_numRecTrend.load(std::memory_order_relaxed)) return kTooManyValues;
  if (result == nullptr || (numTimes != 0 && times == nullptr)) return E_INVALIDARG;
  CQRVSTrendFileAccess file;
  AnsiItemName name;
  char path[MAX_PATH];
  HRESULT hr = ResolveItemId(itemId, kKindTrend, &period, &name, path);
  if (hr != S_OK) return hr;
  QRKHDACacheFlush(period, itemId);

  ValueListBlocks blocks;
  hr = blocks.Allocate(numTimes);
  if (FAILED(hr)) return hr;
  hr = file.Open(path, 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
  if (hr != S_OK) return hr;
  hr = CloseAfter(file, AnswerAtTimes(file, numTimes, times, ArraysOf(blocks, numTimes)));
  if (hr != S_OK) return hr;
  blocks.HandOver(numTimes, result);
  return S_OK;
}

}  // namespace

HRESULT ReadBoundedEntries(FILETIME lo, FILETIME hi, const WCHAR* itemId, DWORD period, CQRVSTrendFileAccess* file,
                           std::vector<EntryRun>* runs) {
  runs->clear();
  WalkRequest request;
  DWORD capacity = 0;
  HRESULT hr = PlanRangeRead(lo, hi, 0, true, kQRVSStatusValid, &request, &capacity);
  if (hr != S_OK) return hr;
  hr = OpenTrendFile(itemId, period, kQRVSGenericRead, file);
  if (hr != S_OK) return hr;
  const ReadableFile readable = ReadableOf(*file);
  EntryRuns sink(*runs, readable.ring);
  DWORD count = 0;
  bool handOver = false;
  hr = LayOutEntries(readable, request, sink, capacity, &count, &handOver);
  sink.Cut(FAILED(hr) || !handOver ? 0 : count);
  return hr;
}

}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadRaw(FILETIME start, FILETIME end, DWORD numValues, BOOL bounds,
                                           const WCHAR* itemId, DWORD period, ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadRaw";
  return RunEntryPoint(g_trendSession, kName, [&] {
    return ReadRange<ValueListBlocks>(start, end, numValues, bounds != FALSE, kQRVSStatusValid, itemId, period,
                                      result);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedRaw(FILETIME start, FILETIME end, DWORD numValues,
                                                   const WCHAR* itemId, DWORD period,
                                                   ModifiedValueList** result) {
  static constexpr char kName[] = "QRKHDAReadModifiedRaw";
  return RunEntryPoint(g_trendSession, kName, [&] {
    // The time of a deletion is not kept.
    return ReadRange<ModifiedListBlocks>(start, end, numValues, false, kQRVSStatusDeleted, itemId, period, result);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadRawAtTime(DWORD numTimes, const FILETIME* times,
                                                 const WCHAR* itemId, DWORD period,
                                                 ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadRawAtTime";
  return RunEntryPoint(g_trendSession, kName, [&] {
    return ReadRawAtTime(numTimes, times, itemId, period, result);
  });
}

}  // extern "C"
