// The opens of the store's files and directories below their base path,
// directory creation, and the reads, writes and locks every file class
// shares; each system call through the library's table (QRVSSystemCalls.h).
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <sys/sysmacros.h>
#endif
#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <string>

#include "QRVSInternal.h"

namespace qrvs {


HRESULT FromStoreOpenErrno(const StorePath& split, int error) noexcept {
  if (error != ENOENT) return QRKHResultFromErrno(error);
  // Tell a missing file from a missing directory on the way to it.
  int type = -1;
  if (Sys().statusBelow(split.base, split.parent, &type) != 0 || type != QRK_FILE_TYPE_DIRECTORY) {
    return kQRVSPathNotFound;
  }
  return kQRVSFileNotFound;
}

HRESULT MakeDirectories(const std::string& dir) noexcept {
  try {
    if (dir.empty()) return kQRVSBadArgument;
    std::string prefix;
    prefix.reserve(dir.size());
    size_t pos = 0;
    while (pos <= dir.size()) {
      size_t slash = dir.find('/', pos);
      if (slash == std::string::npos) slash = dir.size();
      prefix.assign(dir, 0, slash);
      pos = slash + 1;
      if (prefix.empty() || prefix.back() == '/') continue;  // root or a doubled '/'
      if (Sys().mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        return error == ENOENT ? kQRVSPathNotFound : QRKHResultFromErrno(error);
      }
    }
    struct stat st;
    if (Sys().stat(dir.c_str(), &st) != 0) {
      return errno == ENOENT ? kQRVSPathNotFound : QRKHResultFromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) return kQRVSPathNotFound;  // a file is in the way
    return S_OK;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
}

bool ReadExactly(int fd, void* buffer, size_t size, uint64_t offset) noexcept {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = Sys().pread(fd, out, size, static_cast<int64_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

int WriteExactly(int fd, const void* buffer, size_t size, uint64_t offset) noexcept {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = Sys().pwrite(fd, in, size, static_cast<int64_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    in += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

int LockFile(int fd, int operation) noexcept {
  for (;;) {
    if (Sys().flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int FactsOf(int fd, bool times, RingFileFacts* facts, bool* regular, bool* directory) noexcept {
  *facts = RingFileFacts{};
#if defined(_WIN32)
  (void)times;
  struct stat st;
  if (Sys().fstat(fd, &st) != 0) return errno;
  facts->size = static_cast<uint64_t>(st.st_size);
  *regular = S_ISREG(st.st_mode);
  *directory = S_ISDIR(st.st_mode);
#else
  unsigned mask = STATX_TYPE | STATX_INO | STATX_SIZE;
  if (times) mask |= STATX_MTIME | STATX_CTIME;
  struct statx st;
  if (Sys().statx(fd, "", AT_EMPTY_PATH, mask, &st) != 0) return errno;
  if ((st.stx_mask & (STATX_TYPE | STATX_INO | STATX_SIZE)) != (STATX_TYPE | STATX_INO | STATX_SIZE)) return EIO;
  facts->size = st.stx_size;
  facts->device = static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  facts->inode = st.stx_ino;
  if (times) {
    facts->modifiedNs = static_cast<int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
    facts->changedNs = static_cast<int64_t>(st.stx_ctime.tv_sec) * 1000000000 + st.stx_ctime.tv_nsec;
  }
  *regular = S_ISREG(st.stx_mode);
  *directory = S_ISDIR(st.stx_mode);
#endif
  return 0;
}

HRESULT OpenLockedStoreFile(const char* path, bool writable, bool create, int* fd,
                            RingFileFacts* facts) noexcept {
  *fd = -1;
  // O_NONBLOCK keeps a FIFO or device in the way from blocking the open; it
  // does not change how a regular file is read, written or mapped.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
  int opened = -1;
  const HRESULT hr = QRVSOpenStoreFile(path, flags, 0666, &opened);
  if (hr != S_OK) return hr;
  auto fail = [&](HRESULT code) {
    Sys().close(opened);  // also drops the lock
    return code;
  };
  bool regular = false, directory = false;
  RingFileFacts found;
  int error = FactsOf(opened, false, &found, &regular, &directory);
  if (error != 0) return fail(QRKHResultFromErrno(error));
  if (directory) return fail(kQRVSAccessDenied);
  if (!regular) return fail(kQRVSBadFormat);
  // Writers take turns with every other holder of the file; readers only
  // with writers. What the file is is taken again once the lock is held,
  // its times by readers only (writers look at none: see FactsOf).
  error = LockFile(opened, writable ? LOCK_EX : LOCK_SH);
  if (error != 0) return fail(QRKHResultFromErrno(error));
  error = FactsOf(opened, !writable, &found, &regular, &directory);
  if (error != 0) return fail(QRKHResultFromErrno(error));
  *facts = found;
  *fd = opened;
  return S_OK;
}

}  // namespace qrvs

QRVSVRCMN_API HRESULT QRVSOpenStoreFile(const char* path, int flags, int mode, int* fd) {
  if (fd == nullptr) return kQRVSBadArgument;
  *fd = -1;
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;
  qrvs::StorePath split;
  if (!qrvs::SplitStorePath(path, false, &split)) return kQRVSBadArgument;
  int opened = qrvs::Sys().openBelow(split.base, split.relative, flags, mode);
  if (opened < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
    // A new file in a directory that is not there yet: make the directories
    // (the base path as it is, the ones below it without following a link).
    const HRESULT made = qrvs::MakeDirectories(split.base);
    if (made != S_OK) return made;
    if (qrvs::Sys().makeDirectoriesBelow(split.base, split.parent) != 0) {
      return errno == ENOENT ? kQRVSPathNotFound : QRKHResultFromErrno(errno);
    }
    opened = qrvs::Sys().openBelow(split.base, split.relative, flags, mode);
  }
  if (opened < 0) return qrvs::FromStoreOpenErrno(split, errno);
  *fd = opened;
  return S_OK;
}

QRVSVRCMN_API void* QRVSOpenStoreDirectory(const char* path) {
  qrvs::StorePath split;
  if (!qrvs::SplitStorePath(path, true, &split)) return nullptr;
  return qrvs::Sys().openDirectoryBelow(split.base, split.relative);
}
