// The library's load entry: its state is set up by the historian starts, not
// at load, so every notification is simply accepted.
#include "QRKHDADataAccess.h"

extern "C" QRKHDA_API BOOL QRK_DLLENTRY DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
