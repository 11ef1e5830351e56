// What the close (aggregated) data units share: the callback table, the
// records of a close file a read returns and the read of stored close
// records.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_QRKHDACLOSESHARED_H_
#define OPCHDA_LIBQRKHDADATAACCESS_QRKHDACLOSESHARED_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "QRKHDAHistorian.h"
#include "QRKHDAReadable.h"
#include "QRKHDAResolve.h"
#include "QRKHDAResultCodes.h"
#include "QRKHDAResultLists.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"

namespace qrkhda {

// ---- Close session (QRKHDASession.h) ----------------------------------------------
// The table handed to the close engine; complete from load on, never written.
extern const tagQRKCloseCallback g_closeCallback;

// ---- Records of a close file ----------------------------------------------------
// Times are FILETIME values (100 ns since 1601). Which records a read
// returns is the ring's rule (QRKHDAReadable.h), the same as for trend
// records; a close file's valid records have a readable view like a trend
// file's.

// The readable records of `status` from `from` to `to` in walk order
// (ascending times forward): their slots and times into *entries. 0,
// kNoData (none), E_FAIL (a record time does not convert, reported through
// g_qrvsLogDefault once the walk has passed the start) or E_OUTOFMEMORY.
HRESULT CollectCloseRecords(const CQRKHDACloseDataFile& file, uint64_t from, uint64_t to, Direction direction,
                            uint8_t status, std::vector<Entry>* entries);

// The newest valid record exactly at `time` (the one a read returns there):
// 0 and its slot, kNoData when no readable record has that time, E_FAIL
// when a record time the search meets does not convert.
HRESULT FindCloseRecordAt(const CQRKHDACloseDataFile& file, uint64_t time, DWORD* slot);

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
