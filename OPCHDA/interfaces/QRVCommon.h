// Registry access and error reporting as this library calls them
// (libQRVCommon).
#ifndef OPCHDA_INTERFACES_QRVCOMMON_H_
#define OPCHDA_INTERFACES_QRVCOMMON_H_

#include "qrkplatform/win32.h"

#ifdef QRVCOMMON_BUILDING
#define QRVCOMMON_API QRK_EXPORT
#else
#define QRVCOMMON_API QRK_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QRVREGHANDLE;

// Opens the key `key` under `root` and `name` (the base path). 0 means the
// key exists and *handle is valid until QRVCloseRegistry; any other result
// means there is no such key and *handle is untouched.
QRVCOMMON_API HRESULT QRVOpenRegistry(const char* root, const char* name, const char* key,
                                      DWORD reserved, QRVREGHANDLE* handle);

// Stores the 32-bit value `value` of an open key in *out, or `defaultValue`
// when the value is missing or is not a 32-bit number. 0 when the stored
// value was taken.
QRVCOMMON_API HRESULT QRVGetRegistryU32(QRVREGHANDLE handle, const char* value,
                                        DWORD defaultValue, DWORD* out);

QRVCOMMON_API HRESULT QRVCloseRegistry(QRVREGHANDLE handle);

// Records an error report: an id, the reporting source file and line, the
// code and a short text.
QRVCOMMON_API void _QRVSetError(DWORD errorId, const char* source, int line, HRESULT code,
                                const char* text);

#ifdef __cplusplus
}
#endif

#endif  // OPCHDA_INTERFACES_QRVCOMMON_H_
