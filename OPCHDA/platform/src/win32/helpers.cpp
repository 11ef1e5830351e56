// The shared helpers of win32.h that differ per platform, for Windows: the
// file-status query through the C run time's _stat and the thread id from
// the system. Everything else on Windows is the system's own.
#include <qrkplatform/win32.h>

#include <sys/stat.h>
#include <sys/types.h>

extern "C" int QRKFileStatus(const char* path, int* isDirectory) {
  if (path == nullptr) return -1;
  struct _stat info;
  if (_stat(path, &info) != 0) return -1;
  if (isDirectory != nullptr) *isDirectory = (info.st_mode & _S_IFDIR) != 0 ? 1 : 0;
  return 0;
}

extern "C" uint32_t QRKCurrentThreadId(void) {
  return static_cast<uint32_t>(GetCurrentThreadId());
}
