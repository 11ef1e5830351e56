// The per-thread last-error code.
#include <qrkplatform/win32.h>

#if !defined(_WIN32)

namespace {
// Each thread reads back only the code it last set, initially ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

extern "C" DWORD GetLastError(void) { return t_lastError; }

extern "C" void SetLastError(DWORD code) { t_lastError = code; }

#endif  // !_WIN32
