// The shared helpers of win32.h that differ per platform, for Windows: the
// file-status query through the C run time's _stat, the no-follow query
// through the file attributes (which describe a reparse point itself, not
// its target) and the thread id from the system. Everything else on Windows
// is the system's own.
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

extern "C" int QRKFileStatusNoFollow(const char* path, int* type) {
  if (path == nullptr) return -1;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  if (type != nullptr) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      *type = QRK_FILE_TYPE_LINK;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *type = QRK_FILE_TYPE_DIRECTORY;
    } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      *type = QRK_FILE_TYPE_OTHER;
    } else {
      *type = QRK_FILE_TYPE_REGULAR;
    }
  }
  return 0;
}

extern "C" uint32_t QRKCurrentThreadId(void) {
  return static_cast<uint32_t>(GetCurrentThreadId());
}
