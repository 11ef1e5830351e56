// What the close reads and writes take from the ring's rule
// (QRKHDAReadable.h): the readable records of a range of a close file, the
// record a replace writes into, and whether an item has close data at all.
#include <new>
#include <vector>

#include "QRKHDACloseShared.h"

namespace qrkhda {

bool CloseTimeToFileTime(int32_t t, uint64_t* ft) { return RecordTimeToFileTime(t, ft); }

namespace {

// The entries of a close read as the walk or the view finds them: slots and
// times in walk order, the records copied out only once the answer is known.
class EntryList final : public EntrySink {
 public:
  explicit EntryList(std::vector<Entry>* entries) : entries_(*entries) {}

  HRESULT Store(DWORD index, const Entry& entry) override {
    // Entries are stored one past the last, or again where one was cleared.
    if (index < entries_.size()) {
      entries_[index] = entry;
      return S_OK;
    }
    try {
      entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // A run of slots at once: the list grows once, and no call per record.
  HRESULT StoreSlots(DWORD index, const qrvs::RingGeometry& ring, DWORD firstSlot, DWORD count, bool newestFirst,
                     DWORD* stored) override {
    if (index > entries_.size()) return EntrySink::StoreSlots(index, ring, firstSlot, count, newestFirst, stored);
    *stored = 0;
    const size_t end = static_cast<size_t>(index) + count;
    try {
      if (end > entries_.size()) entries_.resize(end);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    Entry* out = entries_.data() + index;
    for (DWORD k = 0; k < count; ++k) {
      const DWORD slot = newestFirst ? firstSlot + (count - 1 - k) : firstSlot + k;
      out[k] = Entry{Entry::kRecord, slot, 0};
      RecordTimeToFileTime(ring.TimeAt(slot), &out[k].time);
    }
    *stored = count;
    return S_OK;
  }
  void Clear(DWORD index) override {
    if (static_cast<size_t>(index) + 1 == entries_.size()) {
      entries_.pop_back();
    } else {
      entries_[index] = Entry{};
    }
  }
  uint64_t TimeAt(DWORD index) const override { return entries_[index].time; }

 private:
  std::vector<Entry>& entries_;
};

}  // namespace

HRESULT CollectCloseRecords(const CQRKHDACloseDataFile& file, uint64_t from, uint64_t to, Direction direction,
                            uint8_t status, std::vector<Entry>* entries) {
  entries->clear();
  const WalkRequest request{from, to, direction == Direction::kForward, false, ReadMode::kBothTimes, status};
  EntryList sink(entries);
  WalkOutcome out;
  const HRESULT hr = FindReadableEntries(ReadableOf(file), request, sink, 0xFFFFFFFFu, &out);
  if (FAILED(hr)) return hr;
  return entries->empty() ? kNoData : S_OK;
}

HRESULT FindCloseRecordAt(const CQRKHDACloseDataFile& file, uint64_t time, DWORD* slot) {
  WalkStart start;
  const HRESULT hr = LocateWalkStart(file.Ring(), time, Direction::kForward, kQRKCloseStatusValid, &start);
  if (hr != S_OK) return hr;
  if (!start.haveStart || start.atOrBefore.time != time) return kNoData;
  *slot = start.atOrBefore.record;
  return S_OK;
}

HRESULT CheckCloseItem(const char* itemName, DWORD fileType) {
  const char* basePath = g_closeBasePath.load(std::memory_order_acquire);
  char path[MAX_PATH];
  const HRESULT hr = QRKHDAGetCloseFilePath(basePath, fileType, itemName, path);
  if (hr != 0) return hr;
  if (StoreEntryType(path, 0) >= 0) return S_OK;
  // No close file yet: is it a trend item of this historian at all?
  DWORD period = 0;
  char trendPath[MAX_PATH];
  if (itemName == nullptr || ResolveItemFile(basePath, kKindTrend, itemName, &period, trendPath) != S_OK) {
    return kItemNotFound;
  }
  return QRKHDAFindCloseItemID(fileType, itemName) ? kNoData : kNoCloseData;
}

}  // namespace qrkhda
