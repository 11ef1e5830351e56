// The trend historian engine as this library calls it (libQRKHDAHistorian).
#ifndef OPCHDA_INTERFACES_QRKHDAHISTORIAN_H_
#define OPCHDA_INTERFACES_QRKHDAHISTORIAN_H_

#include "qrkplatform/win32.h"

#ifdef QRKHDAHISTORIAN_BUILDING
#define QRKHDAHISTORIAN_API QRK_EXPORT
#else
#define QRKHDAHISTORIAN_API QRK_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Starts recording for the historian at `basePath`: reads its item
// configuration ("<basePath>/Historian.conf", format in the engine's
// README.md) and creates the trend files that are missing. 0 on success,
// S_FALSE when configuration lines were skipped (each reported through
// _QRVSetError), E_INVALIDARG for a null or empty base path. A start while
// started restarts: the cache is written out first.
QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStart(const char* basePath);
// Writes out every cached value and stops recording.
QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStop(void);
// When it returns, the values the engine holds for the item of `period`
// (seconds; 0: every period of the item) have been written to its trend
// file. 0 also for an unknown item; when the file cannot be written the
// values stay cached and its code is returned.
QRKHDAHISTORIAN_API HRESULT QRKHDACacheFlush(DWORD period, const WCHAR* itemId);

// The update periods the engine records: *rates receives a CoTaskMemAlloc
// array of *count periods (seconds), ascending.
QRKHDAHISTORIAN_API HRESULT QRKOQueryTrendUpdateRates(DWORD* count, DWORD** rates);
// The items of one period: *itemIds receives a CoTaskMemAlloc array of
// *count CoTaskMemAlloc wide strings.
QRKHDAHISTORIAN_API HRESULT QRKOQueryTrendItems(DWORD period, DWORD* count, WCHAR*** itemIds);

// Intake: hands one value of a configured item to the engine's cache. The
// value's type must be the item's data type. `time` is seconds since 1970.
// 0x27216001 for an item not configured for `period`, E_INVALIDARG for a
// null argument or another type; S_FALSE when the value was taken but the
// full cache could not be written out (it stays cached); once 65536 values
// of the item wait unwritten, a further value is refused with the write's
// code.
QRKHDAHISTORIAN_API HRESULT QRKHDAPutValue(DWORD period, const WCHAR* itemId, int32_t time,
                                           DWORD quality, const VARIANT* value);

#ifdef __cplusplus
}
#endif

#endif  // OPCHDA_INTERFACES_QRKHDAHISTORIAN_H_
