// The walks over a trend file shared by the raw trend entry points.
//
// Records of one status form a sequence in write order. When the clock went
// back, records written after it supersede, from their time on, the records
// written before them: a record is *readable* when no record of its status
// written after it has a time not later than its own. Readable records have
// strictly increasing times in write order; every read returns readable
// records only.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_QRKHDARAWDATA_H_
#define OPCHDA_LIBQRKHDADATAACCESS_QRKHDARAWDATA_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QRKHDAResolve.h"
#include "QRKHDAResultCodes.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"
#include "QRVSTrendValue.h"

namespace qrkhda {

inline int32_t RecordTimeAt(const uint8_t* record) { return QRVSTrendRecordTime(record); }
inline uint32_t RecordQualityAt(const uint8_t* record) { return QRVSTrendRecordQuality(record); }

// Steps through the records of one status in write order from a slot of an
// open trend file, towards older records down to the oldest slot or towards
// newer ones up to the newest: the records, the order and the end of
// stepping with GetRecordNoforDir from there, which never comes round to
// the start again. The ring position is worked out once: the slots form at
// most two contiguous ranges of the image, so a step is a pointer move and a
// look at the status byte, inlined into the walk.
class RecordCursor {
 public:
  RecordCursor(const CQRVSTrendFileAccess& file, DWORD start, uint8_t status, Direction direction)
      : slot_(start), record_(file.RecordAt(start)), status_(status) {
    const bool newer = direction == Direction::kForward;
    const uint32_t count = file.RecordCount();
    const uint32_t oldest = file.NextRecord();  // the oldest slot once the ring has wrapped
    const auto size = static_cast<std::ptrdiff_t>(file.RecordSize());
    if (newer) {
      step_ = 1;
      stride_ = size;
      // Up to the last slot and on from 0, or, before the wrap, up to the newest.
      last_ = start >= oldest ? count - 1 : oldest - 1;
      wrapped_ = start >= oldest && oldest > 0 ? file.RecordAt(0) : nullptr;
      wrappedSlot_ = 0;
      wrappedLast_ = oldest - 1;
    } else {
      step_ = ~uint32_t{0};  // minus one
      stride_ = -size;
      // Down to the oldest slot, or, past the wrap, down to 0 and on from the last.
      last_ = start >= oldest ? oldest : 0;
      wrapped_ = start < oldest ? file.RecordAt(count - 1) : nullptr;
      wrappedSlot_ = count - 1;
      wrappedLast_ = oldest;
    }
    ahead_ = static_cast<uintptr_t>(newer ? kPrefetchBytes : -kPrefetchBytes);
  }

  DWORD Slot() const { return slot_; }
  const uint8_t* Record() const { return record_; }

  // Moves to the next record of the status; false at the end of the ring.
  bool Step() {
    for (;;) {
      while (slot_ != last_) [[likely]] {
        slot_ += step_;
        record_ += stride_;
        Prefetch();
        if (record_[kQRVSTrRecStatus] == status_) [[likely]] return true;
      }
      if (wrapped_ == nullptr) return false;
      // On into the second range, whose first slot is a step like any other.
      slot_ = wrappedSlot_;
      record_ = wrapped_;
      last_ = wrappedLast_;
      wrapped_ = nullptr;
      if (record_[kQRVSTrRecStatus] == status_) return true;
    }
  }

 private:
  // A long walk waits on memory: asking for the records a little ahead of
  // the step keeps more of them on their way. A prefetch never faults, also
  // where the address lies past the image.
  static constexpr std::ptrdiff_t kPrefetchBytes = 4096;
  void Prefetch() const {
#if defined(__GNUC__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(record_) + ahead_));
#endif
  }

  uint32_t slot_;
  const uint8_t* record_;
  uint32_t last_;           // the last slot of the current range
  uint32_t step_;           // +1 or -1 (mod 2^32)
  std::ptrdiff_t stride_;   // bytes between neighbouring slots, signed like step_
  uintptr_t ahead_;         // the distance prefetched ahead, signed like step_ (mod 2^n)
  const uint8_t* wrapped_;  // the first record of the second range; null when none is left
  uint32_t wrappedSlot_;
  uint32_t wrappedLast_;
  uint8_t status_;
};

// The record's value as a VARIANT of the file's data type (the shared
// record codec, QRVSTrendValue.h). E_FAIL for a data type a VARIANT cannot
// carry by value, E_OUTOFMEMORY when the string cannot be allocated.
inline HRESULT TrendValueToVariant(uint16_t dataType, const uint8_t* valueBytes, uint16_t valueSize,
                                   VARIANT* variant) {
  const HRESULT hr = QRVSDecodeTrendValue(dataType, valueBytes, valueSize, variant);
  if (hr == S_OK || hr == E_OUTOFMEMORY) return hr;
  return E_FAIL;
}

// Closes the file after the work that ended with `hr`. A file that changed
// under the object (kQRVSBadFormat) or a write-back that failed
// (kQRVSWriteFault) decides the result: what was read or written cannot be
// relied on, so a read hands nothing over and a write does not succeed.
// What is kept of such a file across calls is dropped with it.
void ForgetReadableView(const char* path);
inline HRESULT CloseAfter(CQRVSTrendFileAccess& file, HRESULT hr) {
  char path[MAX_PATH];
  std::memcpy(path, file.fileName, sizeof path);
  const HRESULT closed = file.Close();
  if (FAILED(closed)) ForgetReadableView(path);
  return FAILED(closed) ? closed : hr;
}

// The three result arrays of a value list, with room for `capacity` entries.
struct TrendResultArrays {
  FILETIME* timeStamps;
  DWORD* qualities;
  VARIANT* values;
  DWORD capacity;
};

// How a range read ends at its count.
enum class TrendReadMode {
  kBothTimes = 0,       // both times, no count: more data is reported
  kOneTime = 1,         // one time and a count: the read stops quietly at the count
  kBothTimesCount = 2,  // both times and a count: more data is reported
};

// What a raw walk is asked for.
struct TrendWalkRequest {
  uint64_t from;   // where the walk starts (FILETIME value)
  uint64_t to;     // where it ends
  bool forward;    // towards newer records, ascending times
  bool bounds;     // also the bounding values (or no-bound entries)
  TrendReadMode readMode;
  uint8_t status;  // 0x80 valid records, 1 deleted records
};

// Collects what a raw read returns: the readable records between `from` and
// `to` in walk order, with the bounding entries when asked for, into
// `arrays`. Sets *count and *handOver (whether a record goes to the caller).
// Returns 0, kMoreData, kNoData, E_FAIL (a record time did not convert) or
// E_OUTOFMEMORY.
HRESULT CollectTrendRecords(CQRVSTrendFileAccess& file, const TrendWalkRequest& request,
                            const TrendResultArrays& arrays, DWORD* count, bool* handOver);

// The newest-written record of `status` whose time is not later than each
// of `times` (FILETIME values): found[i] is the record number, or
// kNoRecord; a record time that does not convert leaves the times whose
// answer lies beyond it without one.
inline constexpr DWORD kNoRecord = 0xFFFFFFFFu;
HRESULT LocateAtOrBefore(const CQRVSTrendFileAccess& file, const uint64_t* times, DWORD count,
                         uint8_t status, DWORD* found);

// The readable valid records of an open trend file in time order, kept per
// file across calls (QRKHDARawDataView.cpp; how it stays exact is in the
// storage library's README).
struct ReadableView;
struct ReadableRecord {
  DWORD slot;
  uint64_t time;  // FILETIME value
};
// The view of `file` as it is now, or null when none can be proven current
// at a cost below a walk's (the caller then walks): `from` is where the
// read starts, for that choice only. Never fails otherwise.
std::shared_ptr<const ReadableView> CurrentReadableView(const CQRVSTrendFileAccess& file, uint64_t from);
uint32_t ReadableCount(const ReadableView& view);
// Record `index` (below ReadableCount) of the view, read from `file`, the
// object the view was proven current for.
ReadableRecord ReadableAt(const ReadableView& view, const CQRVSTrendFileAccess& file, uint32_t index);
// ReadableAt for many indexes of one view: the run of the index asked for
// last is tried first, so a pass over consecutive indexes (a read's pass
// through its range) searches the runs only where it crosses into another.
struct ReadableCursor {
  const ReadableView* view;
  const CQRVSTrendFileAccess* file;
  size_t run = SIZE_MAX;  // the run of the last index; SIZE_MAX: none yet
};
ReadableRecord ReadableAt(ReadableCursor& cursor, uint32_t index);
// The number of readable records whose time is not later than `time`.
uint32_t ReadableUpperBound(const ReadableView& view, const CQRVSTrendFileAccess& file, uint64_t time);

// What a delete covers.
enum class DeleteScope {
  kRange,      // every time from `from` to `to`
  kExactTime,  // the time `from` (= `to`) only
};

// Marks deleted (status 1) what a delete of the range from `from` to `to`
// must mark, so that afterwards no value of the range reads and every value
// outside it reads as before. A delete of DeleteScope::kExactTime needs a
// record exactly at that time. *marked receives the
// number of records marked. Returns 0 when it marked a record, kNoData when
// it marked none, E_FAIL (nothing marked) when a record time does not
// convert.
HRESULT MarkTrendRecordsDeleted(CQRVSTrendFileAccess& file, uint64_t from, uint64_t to, Direction direction,
                                DeleteScope scope, DWORD* marked);

// One record of the region a delete plans its marks over: the records of a
// ring from the newest down to the first readable one below the range, in
// write order (oldest first). Trend and close deletes collect it from their
// own files and share the plan.
struct DeleteRegionRecord {
  DWORD slot;
  uint64_t time;
  bool readable = false;  // no newer record supersedes it
  bool walked = false;    // passed by the delete walk (set by the plan)
  bool mark = false;      // the plan: mark it deleted
};
// Sets `mark` on the records a delete of `from`..`to` in `direction` (of
// `scope`) must mark so that afterwards
// no value of the range reads and every value outside it reads as before;
// returns how many. Pure: touches no file.
DWORD PlanDeleteMarks(std::vector<DeleteRegionRecord>& region, uint64_t from, uint64_t to, Direction direction,
                      DeleteScope scope);

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_QRKHDARAWDATA_H_
