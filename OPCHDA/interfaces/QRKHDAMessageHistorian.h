// The message historian engine as this library calls it
// (libQRKHDAMessageHistorian): it records event messages into the message
// file of a historian (QRVSMsgFileAccess.h) and answers the message
// categories and attributes of its configuration.
#ifndef OPCHDA_INTERFACES_QRKHDAMESSAGEHISTORIAN_H_
#define OPCHDA_INTERFACES_QRKHDAMESSAGEHISTORIAN_H_

#include <cstdint>

#include "qrkplatform/win32.h"

#ifdef QRKHDAMESSAGEHISTORIAN_BUILDING
#define QRKHDAMESSAGEHISTORIAN_API QRK_EXPORT
#else
#define QRKHDAMESSAGEHISTORIAN_API QRK_IMPORT
#endif

// The engine is not started (a call before the first start or after a stop).
#define QRKHDA_MSG_E_NOT_STARTED ((HRESULT)0x8000FFFF)

#ifdef __cplusplus
extern "C" {
#endif

// Starts recording for the historian at `basePath`: reads the configuration
// "<basePath>/Message.conf" (format in libQRKHDAMessageHistorian/README.md
// and doc/file-formats.md) and creates the message file when it is missing,
// with the configured shape. 0; S_FALSE when configuration lines were
// skipped (each reported through _QRVSetError); E_INVALIDARG for a null or
// empty base path; the code of a configuration file that exists but cannot
// be read, or of a message file that cannot be made or opened (the engine
// then stays stopped). A missing configuration is no error: no categories
// and the default file shape. A start while started restarts: the cache is
// written out first.
QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMessageHistorianStart(const char* basePath);
// Writes out the cache and stops recording. 0, also when not started; the
// code of the write-out when it failed (the messages it could not write
// are dropped).
QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMessageHistorianStop(void);
// When it returns, every message the engine held in its cache has been
// written to the message file (and written back), so that an open that
// follows sees them. 0, also when the cache was empty or the engine is not
// started; when the file cannot be written the messages stay cached and
// its code is returned.
QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMsgCacheFlush(void);

// Intake: hands one message to the engine's cache. `time` is seconds since
// 1970-01-01 UTC, `category` must be configured, `text` a message text
// (doc/file-formats.md#message-text; QRVSComposeMsg builds one) of at most
// 65535 UTF-16 code units up to its NUL. 0; QRKHDA_MSG_E_NOT_STARTED;
// E_INVALIDARG for a null or too long text or a category that is not
// configured; E_OUTOFMEMORY. When the cache holds its configured number of
// messages it is written out first; S_FALSE when that failed and the
// message was cached all the same; once 65536 messages wait unwritten a
// further one is refused with the write's code.
QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAPutMessage(int32_t time, DWORD category, DWORD quality,
                                                    const WCHAR* text);
// Messages held in the cache, not yet in the file; 0 when not started.
QRKHDAMESSAGEHISTORIAN_API DWORD QRKHDAMsgCacheCount(void);

// The configured categories, in the order of the configuration: *count,
// *ids (new DWORD[*count]) and *descriptions (new WCHAR*[*count], each a
// new WCHAR[] NUL-terminated string), owned by the caller, who releases them
// with delete[] (each string, then the arrays). With no categories *count
// is 0 and both arrays are new[] arrays of no entries. 0;
// QRKHDA_MSG_E_NOT_STARTED; E_INVALIDARG for a null argument;
// E_OUTOFMEMORY. On failure the outputs are untouched and nothing is to be
// released.
QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAGetMessageCategories(DWORD* count, DWORD** ids,
                                                              WCHAR*** descriptions);
// The attributes configured for `category`, in the order of the
// configuration: *count, *ids (new DWORD[]), *descriptions (new WCHAR*[],
// each a new WCHAR[] string) and *types (new VARTYPE[]), released by the
// caller with delete[] as above. A configured category without attributes
// gives *count 0 and arrays of no entries. 0; QRKHDA_MSG_E_NOT_STARTED;
// E_INVALIDARG for a null argument or a category that is not configured;
// E_OUTOFMEMORY. On failure the outputs are untouched.
QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAGetMessageAttributes(DWORD category, DWORD* count,
                                                              DWORD** ids, WCHAR*** descriptions,
                                                              VARTYPE** types);

#ifdef __cplusplus
}
#endif

#endif  // OPCHDA_INTERFACES_QRKHDAMESSAGEHISTORIAN_H_
