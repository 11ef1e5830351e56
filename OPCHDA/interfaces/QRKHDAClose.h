// The close historian engine as this library calls it (libQRKHDAClose), and
// the callback table through which the engine reaches this library.
#ifndef OPCHDA_INTERFACES_QRKHDACLOSE_H_
#define OPCHDA_INTERFACES_QRKHDACLOSE_H_

#include <cstddef>

#include "QRKHDACloseCmn.h"
#include "qrkplatform/win32.h"

#ifdef QRKHDACLOSE_BUILDING
#define QRKHDACLOSE_API QRK_EXPORT
#else
#define QRKHDACLOSE_API QRK_IMPORT
#endif

// The value-list record of the data-access library's public header.
struct ValueList;

extern "C" {

// ---- Callback table -------------------------------------------------------------
// The engine calls these with the C calling convention and the argument lists
// of the functions placed in the table.

// The raw trend read of the data-access library.
typedef HRESULT(QRK_CDECL* QRKCloseReadRawFn)(FILETIME start, FILETIME end, DWORD numValues,
                                             BOOL bounds, const WCHAR* itemId, DWORD period,
                                             ValueList** result);
// The close read of the data-access library: the records of `status` in a
// time range, as stored; *records receives a CoTaskMemAlloc array of *count
// records (release it with CoTaskMemFree alone). `period` is ignored.
typedef HRESULT(QRK_CDECL* QRKCloseReadProcessedCloseAllFn)(FILETIME start, FILETIME end,
                                                           const WCHAR* itemId, DWORD period,
                                                           DWORD closeKind, DWORD status,
                                                           CQRKCloseDataRec** records,
                                                           DWORD* count);
// The update periods of the trend historian engine (QRKOQueryTrendUpdateRates).
typedef HRESULT(QRK_CDECL* QRKCloseQueryTrendUpdateRatesFn)(DWORD* count, DWORD** rates);
// The items of one period of the trend historian engine (QRKOQueryTrendItems).
typedef HRESULT(QRK_CDECL* QRKCloseQueryTrendItemsFn)(DWORD period, DWORD* count,
                                                     WCHAR*** itemIds);
// An entry this library does not provide: always null.
typedef void(QRK_CDECL* QRKCloseUnusedFn)(void);

// Thirteen function pointers: 52 bytes on 32-bit builds.
struct tagQRKCloseCallback {
  QRKCloseReadRawFn pfnReadRaw;                              // entry 0, byte 0
  QRKCloseUnusedFn reserved1;
  QRKCloseUnusedFn reserved2;
  QRKCloseUnusedFn reserved3;
  QRKCloseUnusedFn reserved4;
  QRKCloseReadProcessedCloseAllFn pfnReadProcessedCloseAll;  // entry 5, byte 20
  QRKCloseUnusedFn reserved6;
  QRKCloseUnusedFn reserved7;
  QRKCloseUnusedFn reserved8;
  QRKCloseUnusedFn reserved9;
  QRKCloseQueryTrendUpdateRatesFn pfnQueryTrendUpdateRates;  // entry 10, byte 40
  QRKCloseQueryTrendItemsFn pfnQueryTrendItems;              // entry 11, byte 44
  QRKCloseUnusedFn reserved12;
};

// ---- Engine -----------------------------------------------------------------------

// Starts recording close data for the historian at `basePath`. *callbackTable
// holds the address of the table; the engine keeps that address (the
// variable itself need only live during the call) and may call the table's
// entries from then on until QRKHDACloseStop.
QRKHDACLOSE_API HRESULT QRKHDACloseStart(const char* basePath,
                                         tagQRKCloseCallback** callbackTable);
// Ends recording and the use of the callback table.
QRKHDACLOSE_API HRESULT QRKHDACloseStop(void);
// Nonzero when the engine keeps close data of `fileType` for the ANSI item
// name (also while the item's close file does not exist yet).
QRKHDACLOSE_API BOOL QRKHDAFindCloseItemID(DWORD fileType, const char* itemName);

}  // extern "C"

static_assert(sizeof(tagQRKCloseCallback) == 13 * sizeof(void*),
              "the callback table is thirteen function pointers");
static_assert(offsetof(tagQRKCloseCallback, pfnReadRaw) == 0 * sizeof(void*), "entry 0");
static_assert(offsetof(tagQRKCloseCallback, pfnReadProcessedCloseAll) == 5 * sizeof(void*),
              "entry 5");
static_assert(offsetof(tagQRKCloseCallback, pfnQueryTrendUpdateRates) == 10 * sizeof(void*),
              "entry 10");
static_assert(offsetof(tagQRKCloseCallback, pfnQueryTrendItems) == 11 * sizeof(void*),
              "entry 11");
static_assert(offsetof(tagQRKCloseCallback, reserved12) == 12 * sizeof(void*), "entry 12");

#endif  // OPCHDA_INTERFACES_QRKHDACLOSE_H_
