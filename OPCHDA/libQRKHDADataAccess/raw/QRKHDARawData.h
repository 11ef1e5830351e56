// What the raw trend entry points share: the trend record codec as the
// reads use it, the close of a file after its work, the result arrays, the
// range read and the read at times. Which records are readable, the walks,
// the view and the deletes are the ring's (QRKHDAReadable.h), shared with
// the close reads.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_QRKHDARAWDATA_H_
#define OPCHDA_LIBQRKHDADATAACCESS_QRKHDARAWDATA_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QRKHDAReadable.h"
#include "QRKHDAResolve.h"
#include "QRKHDAResultCodes.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"
#include "QRVSTrendValue.h"

namespace qrkhda {

inline int32_t RecordTimeAt(const uint8_t* record) { return QRVSTrendRecordTime(record); }
inline uint32_t RecordQualityAt(const uint8_t* record) { return QRVSTrendRecordQuality(record); }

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

// Collects what a raw read returns: the readable records between `from` and
// `to` in walk order, with the bounding entries when asked for, into
// `arrays`. Sets *count and *handOver (whether a record goes to the caller).
// Returns 0, kMoreData, kNoData, E_FAIL (a record time did not convert) or
// E_OUTOFMEMORY.
HRESULT CollectTrendRecords(CQRVSTrendFileAccess& file, const WalkRequest& request,
                            const TrendResultArrays& arrays, DWORD* count, bool* handOver);
// CollectTrendRecords for any sink of `capacity` entries.
HRESULT LayOutEntries(const ReadableFile& file, const WalkRequest& request, EntrySink& sink, DWORD capacity,
                      DWORD* count, bool* handOver);

// Entries of a read as runs: `count` entries from `firstIndex` on, all of
// one kind; for records, consecutive slots from `firstSlot` (the last slot
// first with `newestFirst`). A read from the view is a few runs whatever
// its length; a walk's records join a run where their slots follow on.
struct EntryRun {
  DWORD firstIndex;
  DWORD count;
  Entry::Kind kind;
  DWORD firstSlot;
  bool newestFirst;
  DWORD SlotAt(DWORD offset) const { return newestFirst ? firstSlot + (count - 1 - offset) : firstSlot + offset; }
};

// The entries QRKHDAReadRaw(lo, hi, 0, TRUE, itemId, period) hands over, as
// runs of entries of *file, which is left open for their records (the
// caller closes it with CloseAfter): the same entries in the same order,
// the records unread. *runs holds what would be handed over (empty when
// nothing would be). The raw read's code, but for a file that changed under
// it, which its CloseAfter reports.
HRESULT ReadBoundedEntries(FILETIME lo, FILETIME hi, const WCHAR* itemId, DWORD period, CQRVSTrendFileAccess* file,
                           std::vector<EntryRun>* runs);

// The newest-written record of `status` whose time is not later than each
// of `times` (FILETIME values): found[i] is the record number, or
// kNoRecord; a record time that does not convert leaves the times whose
// answer lies beyond it without one.
inline constexpr DWORD kNoRecord = 0xFFFFFFFFu;
HRESULT LocateAtOrBefore(const CQRVSTrendFileAccess& file, const uint64_t* times, DWORD count,
                         uint8_t status, DWORD* found);

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_QRKHDARAWDATA_H_
