// Helpers both platforms share. The wide-string helpers are plain code and
// serve both; the file status and thread id are the POSIX versions, and a
// Windows build takes those two from src/win32/ instead.
#include <qrkplatform/win32.h>

#include <errno.h>

#include "utf.h"

// Measures, compares and builds NUL-terminated UTF-16 strings in caller-owned buffers, and asks
// the system for file types and the thread id. Nothing here allocates or keeps state between
// calls. The builders return the length without the NUL, or -1, leaving an empty string if the
// buffer has room for one.
extern "C" size_t QRKWideLen(const WCHAR* text) {
  if (text == nullptr) return 0;
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

extern "C" int QRKWideCompare(const WCHAR* a, const WCHAR* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  for (size_t i = 0;; ++i) {
    // Order is by unsigned code unit, not code point: U+10000 starts with 0xD800 and so sorts
    // before U+E000.
    const uint16_t x = static_cast<uint16_t>(a[i]);
    const uint16_t y = static_cast<uint16_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

extern "C" int QRKWideFromUInt(uint32_t value, WCHAR* out, size_t count) {
  if (out == nullptr) return -1;
  // Ten digits hold the largest value, 4294967295.
  WCHAR digits[10];
  size_t length = 0;
  do {
    digits[length++] = static_cast<WCHAR>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // The NUL needs room too: 120 takes a count of 4.
  if (length + 1 > count) {
    if (count > 0) out[0] = 0;
    return -1;
  }
  for (size_t i = 0; i < length; ++i) out[i] = digits[length - 1 - i];
  out[length] = 0;
  return static_cast<int>(length);
}

extern "C" int QRKWideFromUtf8(const char* text, WCHAR* out, size_t count) {
  if (out == nullptr || count == 0) return -1;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  size_t inLength = 0;
  if (in != nullptr) {
    while (in[inLength] != 0) ++inLength;
  }
  size_t written = 0;
  for (size_t i = 0; i < inLength;) {
    const qrkplatform::Decoded d = qrkplatform::DecodeUtf8(in + i, inLength - i);
    const size_t units = qrkplatform::Utf16Length(d.code);
    if (written + units + 1 > count || written + units > static_cast<size_t>(INT32_MAX)) {
      out[0] = 0;
      return -1;
    }
    qrkplatform::EncodeUtf16(d.code, out + written);
    written += units;
    i += d.length;
  }
  out[written] = 0;
  return static_cast<int>(written);
}

extern "C" HRESULT QRKHResultFromErrno(int error) {
  auto fromWin32 = [](uint32_t code) { return static_cast<HRESULT>(0x80070000u | code); };
  switch (error) {
    case 0:
      return S_OK;
    case ENOENT:
      return fromWin32(2);
    case ENOTDIR:
    case ELOOP:
    case EXDEV:  // a ".." that would leave the base path
      return fromWin32(3);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return fromWin32(5);
    case EBADF:
      return fromWin32(6);
    case ENOMEM:
      return E_OUTOFMEMORY;
    case EEXIST:
      return fromWin32(80);
    case ENAMETOOLONG:
      return fromWin32(206);
    case EINVAL:
      return fromWin32(87);
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return fromWin32(29);
    default:
      return E_FAIL;
  }
}

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int QRKFileStatus(const char* path, int* isDirectory) {
  if (path == nullptr) return -1;
  struct stat info;
  // Follows links, so a dangling link gives -1.
  if (stat(path, &info) != 0) return -1;
  if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode) ? 1 : 0;
  return 0;
}

extern "C" int QRKFileStatusNoFollow(const char* path, int* type) {
  if (path == nullptr) return -1;
  // The type alone: a look at a file's times would make its next write
  // restamp the inode on file systems with fine-grained stamps on demand,
  // and so cost a writer's next data sync an inode write.
  struct statx info;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0) return -1;
  if ((info.stx_mask & STATX_TYPE) == 0) return -1;
  if (type != nullptr) {
    if (S_ISREG(info.stx_mode)) {
      *type = QRK_FILE_TYPE_REGULAR;
    } else if (S_ISDIR(info.stx_mode)) {
      *type = QRK_FILE_TYPE_DIRECTORY;
    } else if (S_ISLNK(info.stx_mode)) {
      *type = QRK_FILE_TYPE_LINK;
    } else {
      *type = QRK_FILE_TYPE_OTHER;
    }
  }
  return 0;
}

extern "C" uint32_t QRKCurrentThreadId(void) {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

#endif  // !_WIN32
