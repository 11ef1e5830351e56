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
// configuration and creates the trend files that are missing. 0 on success.
QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStart(const char* basePath);
// Writes out every cached value and stops recording.
QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStop(void);
// When it returns, the values the engine holds for the item of `period`
// (seconds) have been written to its trend file.
QRKHDAHISTORIAN_API HRESULT QRKHDACacheFlush(DWORD period, const WCHAR* itemId);

// The update periods the engine records: *rates receives a CoTaskMemAlloc
// array of *count periods (seconds), ascending.
QRKHDAHISTORIAN_API HRESULT QRKOQueryTrendUpdateRates(DWORD* count, DWORD** rates);
// The items of one period: *itemIds receives a CoTaskMemAlloc array of
// *count CoTaskMemAlloc wide strings.
QRKHDAHISTORIAN_API HRESULT QRKOQueryTrendItems(DWORD period, DWORD* count, WCHAR*** itemIds);

// Intake: hands one value of a configured item to the engine's cache. The
// value's type must be the item's data type. `time` is seconds since 1970.
QRKHDAHISTORIAN_API HRESULT QRKHDAPutValue(DWORD period, const WCHAR* itemId, int32_t time,
                                           DWORD quality, const VARIANT* value);

#ifdef __cplusplus
}
#endif

#endif  // OPCHDA_INTERFACES_QRKHDAHISTORIAN_H_
