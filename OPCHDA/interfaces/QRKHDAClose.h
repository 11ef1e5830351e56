// The close historian engine as this library calls it (libQRKHDAClose), and
// the callback table through which the engine reaches this library.
#ifndef OPCHDA_INTERFACES_QRKHDACLOSE_H_
#define OPCHDA_INTERFACES_QRKHDACLOSE_H_

#include <cstddef>
#include <cstdint>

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
// The engine reads "<basePath>/Close.conf" (libQRKHDAClose/README.md), makes
// the close files that are missing and starts its timer thread, which runs
// QRKHDACloseRunPass every `timer` seconds. 0; S_FALSE when configuration
// lines were skipped or close files could not be made (each reported through
// _QRVSetError); E_INVALIDARG for a null or empty base path, a null table or
// a table without entries 0 and 5; the code of a configuration file that
// exists but cannot be read (the engine then stays stopped). A missing
// configuration is no error: no items. A start while started restarts (as a
// stop, then a start).
QRKHDACLOSE_API HRESULT QRKHDACloseStart(const char* basePath,
                                         tagQRKCloseCallback** callbackTable);
// Ends recording and the use of the callback table: asks a running pass to
// end after the period it is writing, waits for it and joins the timer
// thread. When it returns the engine calls no entry of the table. Always 0.
QRKHDACLOSE_API HRESULT QRKHDACloseStop(void);
// Nonzero when the engine keeps close data of `fileType` for the ANSI item
// name (also while the item's close file does not exist yet).
QRKHDACLOSE_API BOOL QRKHDAFindCloseItemID(DWORD fileType, const char* itemName);

// A pass that ended early because the engine was being stopped.
#define QRKHDA_CLOSE_E_ABORTED ((HRESULT)0x80004004)
// The engine is not started.
#define QRKHDA_CLOSE_E_NOT_STARTED ((HRESULT)0x8000FFFF)

// Closes, for every configured item and close kind, each completed period
// (hour, day, month in UTC) after the newest close stored, up to `now`
// (seconds since 1970), that holds raw values: the raw values after the
// newest close are read through the table's pfnReadRaw, and each period's
// aggregates written into the item's close file as one record. A period
// without raw values gets no record. *closed receives the number of
// periods closed (records written). The timer thread calls it with the
// current time; one pass runs at a time (a second caller waits). 0;
// E_INVALIDARG for a null `closed`; QRKHDA_CLOSE_E_NOT_STARTED;
// QRKHDA_CLOSE_E_ABORTED when a stop ended it; otherwise the code of the
// first item and kind that failed (the others are closed all the same; the
// failed one, and every period after the last it closed, is tried again by
// the next pass).
QRKHDACLOSE_API HRESULT QRKHDACloseRunPass(int32_t now, DWORD* closed);

// ---- Watching a pass -----------------------------------------------------------------

// What a watched pass reports (tagQRKClosePassProgress::event).
enum {
  // An item and kind whose raw values call for closes: the plan fields are
  // set, nothing is written yet.
  kQRKClosePassBegin = 1,
  // A close record was written (closeTime says which period).
  kQRKClosePassRecord = 2,
  // The item and kind are done for this pass (code says how).
  kQRKClosePassEnd = 3,
};

struct tagQRKClosePassProgress {
  DWORD event;            // kQRKClosePassBegin, kQRKClosePassRecord, kQRKClosePassEnd
  const char* itemId;     // the item ID as configured (UTF-8)
  DWORD itemIndex;        // 0-based, in configuration order
  DWORD itemCount;        // items configured
  DWORD closeKind;        // kQRKCloseKindHour, kQRKCloseKindDay, kQRKCloseKindMonth
  // The plan: the periods this pass closes lie from the period that starts
  // at firstPeriod (the period of the oldest raw value to close) to the one
  // that starts at lastPeriod (seconds since 1970), periodsSpanned periods
  // in all, of which only those that hold raw values get a record.
  // ringRecords is the size of the close file's ring. When the periods up
  // to the last completed one fit the ring, lastPeriod is that period;
  // otherwise it is the period of the newest raw value, so a
  // periodsSpanned above ringRecords means that the history to close spans
  // more periods than the ring holds and the oldest closes may be
  // overwritten.
  int32_t firstPeriod;
  int32_t lastPeriod;
  DWORD periodsSpanned;
  DWORD ringRecords;
  // Progress: records written so far for this item and kind, and the start
  // of the period of the newest (kQRKClosePassRecord; 0 before the first).
  DWORD recordsWritten;
  int32_t closeTime;
  HRESULT code;           // kQRKClosePassEnd: 0 or the item and kind's failure
};

// Called on the thread that runs the pass, with the pass's own copy of the
// record (valid during the call only). It must not call into the engine.
typedef void(QRK_CDECL* QRKClosePassProgressFn)(void* context,
                                               const tagQRKClosePassProgress* progress);

// QRKHDACloseRunPass, reporting to `progress` (which may be null) as it
// goes: kQRKClosePassBegin and kQRKClosePassEnd once for each item and kind
// that has periods to close, kQRKClosePassRecord after each record written.
QRKHDACLOSE_API HRESULT QRKHDACloseRunPassWatched(int32_t now, DWORD* closed,
                                                  QRKClosePassProgressFn progress, void* context);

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
