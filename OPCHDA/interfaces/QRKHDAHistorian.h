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
// configuration ("<basePath>/Historian.conf", format in
// doc/file-formats.md) and creates the trend files that are missing. 0 on success,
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

// ---- Item properties -------------------------------------------------------
// The OPC HDA item attributes the engine answers (ids of the OPC HDA
// standard) and the value types it gives them:
#define QRKHDA_ATTR_DATA_TYPE 1u    // VT_I2: VARTYPE of the values, from the trend file head
#define QRKHDA_ATTR_DESCRIPTION 2u  // VT_BSTR: description= of the item configuration
#define QRKHDA_ATTR_ENG_UNITS 3u    // VT_BSTR: units= of the item configuration
#define QRKHDA_ATTR_ARCHIVING 5u    // VT_BOOL: the engine records the item in that period
#define QRKHDA_ATTR_ITEMID 13u      // VT_BSTR: the item ID
// This engine's own (ids from 0x1000 on):
#define QRKHDA_ATTR_VALUE_SIZE 0x1001u  // VT_I4: bytes of a record's value field, from the trend file head
                                        // (a VT_BSTR item keeps at most that many bytes of a text)
// Per-attribute codes (OPC HDA's):
#define QRKHDA_OPC_S_NODATA ((HRESULT)0x40041002)          // no value known for this item
#define QRKHDA_OPC_E_UNKNOWNATTRID ((HRESULT)0xC0041008)   // attribute not answered
// Result of an item neither configured nor with a trend file in the period.
#define QRKHDA_OPC_E_UNKNOWNITEMID ((HRESULT)0xC0040007)

// The current values of `count` attributes of the item of `period` (seconds;
// 0: the smallest period the item is configured for). On success (0 when
// every attribute was answered, S_FALSE when some were not) *values gets a
// CoTaskMemAlloc array of `count` VARIANTs (strings are BSTRs) and *errors a
// CoTaskMemAlloc array of `count` per-attribute codes (0, or the two codes
// above; for the data type and the value size, the code of a trend file that
// cannot be read), both owned by the caller; an attribute without a value is
// VT_EMPTY.
// Failures leave both outputs unchanged: E_INVALIDARG (null arguments, count
// 0), QRKHDA_OPC_E_UNKNOWNITEMID, E_OUTOFMEMORY.
QRKHDAHISTORIAN_API HRESULT QRKHDAGetItemProperties(DWORD period, const WCHAR* itemId, DWORD count,
                                                    const DWORD* attributeIds, VARIANT** values,
                                                    HRESULT** errors);

#ifdef __cplusplus
}
#endif

#endif  // OPCHDA_INTERFACES_QRKHDAHISTORIAN_H_
