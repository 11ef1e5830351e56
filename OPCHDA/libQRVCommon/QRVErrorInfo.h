// The calling thread's last error report (libQRVCommon), as recorded by
// _QRVSetError (QRVCommon.h).
#ifndef OPCHDA_LIBQRVCOMMON_QRVERRORINFO_H_
#define OPCHDA_LIBQRVCOMMON_QRVERRORINFO_H_

#include <stddef.h>

#include "QRVCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

// The text of the calling thread's last _QRVSetError (line breaks shown as
// spaces, cut at 2000 bytes; empty for a null text or when the thread has
// reported nothing). Copies at most size - 1 bytes and a NUL into buffer
// (buffer may be null when size is 0) and returns the full text's length.
QRVCOMMON_API size_t QRVGetLastErrorText(char* buffer, size_t size);

// The code of the calling thread's last _QRVSetError; S_OK when the thread
// has reported nothing.
QRVCOMMON_API HRESULT QRVGetLastErrorCode(void);

#ifdef __cplusplus
}
#endif

#endif  // OPCHDA_LIBQRVCOMMON_QRVERRORINFO_H_
