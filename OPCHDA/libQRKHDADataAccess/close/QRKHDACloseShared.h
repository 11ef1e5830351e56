// What the close (aggregated) data units share: the callback table, the
// walks over a close file and the read of stored close records.
//
// A close file's records of one status form a sequence in write order. When
// the clock went back, records written after it supersede, from their time
// on, the records written before them: a record is *readable* when no
// record of its status written after it has a time not later than its own.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_QRKHDACLOSESHARED_H_
#define OPCHDA_LIBQRKHDADATAACCESS_QRKHDACLOSESHARED_H_

#include <atomic>
#include <cstdint>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "QRKHDAHistorian.h"
#include "QRKHDARawData.h"
#include "QRKHDAResolve.h"
#include "QRKHDAResultCodes.h"
#include "QRKHDAResultLists.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"

namespace qrkhda {

// ---- Close session (QRKHDASession.h) ----------------------------------------------
// The table handed to the close engine; complete from load on, never written.
extern const tagQRKCloseCallback g_closeCallback;

// ---- Walks over a close file ----------------------------------------------------
// Times are FILETIME values (100 ns since 1601); `forward` walks towards
// newer records and ascending times.

// Where a walk from `from` towards `to` begins. Backward: the newest record
// not later than `from`. Forward: the record exactly at `from`, else the
// oldest record later than `from` that no step-back follows directly.
// *stepBacks receives the step-backs a forward walk from *start will pass
// (those at records written after *start), 0 for a backward walk. With
// `to` 0 and `forward` true only a record exactly at `from` is found.
// Returns 0, kNoData (no record of `status`, or none the walk can begin at)
// or E_FAIL (a record time does not convert; no text record).
HRESULT LocateCloseStart(const CQRKHDACloseDataFile& file, uint64_t from, uint64_t to, bool forward,
                         uint8_t status, DWORD* start, LONG* stepBacks);

// Copies, in walk order, the readable records of `status` between the
// start and `to` into `records` (room for `capacity`, at least the file's
// recordCount). *count receives the number copied. Returns 0, kNoData
// (none), E_FAIL (a record time does not convert, reported through
// g_qrvsLogDefault) or the code of CopyData.
HRESULT CollectCloseRecords(const CQRKHDACloseDataFile& file, DWORD start, uint64_t to, bool forward,
                            uint8_t status, LONG stepBacks, CQRKCloseDataRec* records, DWORD capacity,
                            DWORD* count);

// Drops from the end of `records` every record whose time is not earlier
// than `time`, emptying it; *count is updated. 0, or E_FAIL when a time does
// not convert.
HRESULT DropLaterCloseRecords(CQRKCloseDataRec* records, DWORD* count, uint64_t time);

// Marks deleted what a delete of the range from `from` to `to` must mark,
// so that afterwards no valid record of the range reads and every time
// outside it reads as before. `exactOnly`: a delete at the time `from`
// (= `to`), which needs a valid record exactly at that time. The file must
// be open for writing. *marked receives the number marked. Returns 0 when
// it marked a record, kNoData when none, E_FAIL (nothing marked) when a
// record time does not convert.
HRESULT MarkCloseRecordsDeleted(CQRKHDACloseDataFile& file, uint64_t from, uint64_t to, Direction direction,
                                DeleteScope scope, DWORD* marked);

// Whether the item has close data of `fileType` before its file is opened:
// 0 when the close file exists; the path function's code when no path can
// be built; kItemNotFound when the item is no trend item below the close
// base path; kNoData when the engine keeps the item but has written no file
// yet; kNoCloseData when it does not keep it.
HRESULT CheckCloseItem(const char* itemName, DWORD fileType);

// Time of a close record as a FILETIME value; false before 1970.
bool CloseTimeToFileTime(int32_t t, uint64_t* ft);

}  // namespace qrkhda

extern "C" {
// The stored close records of `status` in a time range (callback entry 5):
// *records receives a CoTaskMemAlloc array of *count records. E_INVALIDARG
// (no time, unknown close kind, null output pointer), the item check's,
// the path function's and Open's codes, E_OUTOFMEMORY, kNoData or E_FAIL.
// Outputs are written on success only.
HRESULT QRK_CDECL QRKHDAReadProcessedCloseAll(FILETIME start, FILETIME end, const WCHAR* itemId,
                                              DWORD period, DWORD closeKind, DWORD status,
                                              CQRKCloseDataRec** records, DWORD* count);
}

#endif  // OPCHDA_LIBQRKHDADATAACCESS_QRKHDACLOSESHARED_H_
