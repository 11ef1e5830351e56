// Creation of close files, the way the storage library makes trend files:
// the file is written in full before it gets its name, so no reader finds a
// half-made one under the final name:
//  - first choice: an unnamed file in the target directory (O_TMPFILE),
//    named with linkat(), which fails when the name exists;
//  - where the file system has no unnamed files: a hidden temporary name in
//    the same directory (".qrkc-new-<pid>-<n>"), moved into place with
//    renameat2(RENAME_NOREPLACE) or, where that is missing, link() + unlink().
// An existing file is never replaced (kQRKCloseFileExists).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "QRKCloseInternal.h"

namespace {

bool WriteExactly(int fd, const void* buffer, size_t size, off_t offset) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = pwrite(fd, in, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

int WriteZeros(int fd, uint64_t size) {
  static const uint8_t kZeros[65536] = {};
  for (uint64_t offset = 0; offset < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, size - offset));
    errno = EIO;
    if (!WriteExactly(fd, kZeros, chunk, static_cast<off_t>(offset))) return errno;
    offset += chunk;
  }
  return 0;
}

// Writes the head and sizes the file with every block allocated (a store
// into a sparse page of the mapping on a full disk would raise SIGBUS, so a
// disk too small fails here, ENOSPC), then makes it durable. 0 or errno.
int FillNewFile(int fd, DWORD fileType, uint32_t recordCount) {
  uint8_t head[kQRKCloseImageHeadSize] = {};
  std::memcpy(head + kQRKCloseHeadMagic, qrkclose::kMagic, sizeof qrkclose::kMagic);
  qrkclose::Store32(head + kQRKCloseHeadVersion, kQRKCloseFormatVersion);
  qrkclose::Store32(head + kQRKCloseHeadFileType, fileType);
  qrkclose::Store32(head + kQRKCloseHeadNextRecord, 0);
  qrkclose::Store32(head + kQRKCloseHeadAppendCount, 0);
  qrkclose::Store32(head + kQRKCloseHeadRecordCount, recordCount);
  const uint64_t size = qrkclose::CloseFileSize(recordCount);
  const int allocated = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (allocated == EOPNOTSUPP || allocated == EINVAL) {
    const int written = WriteZeros(fd, size);
    if (written != 0) return written;
  } else if (allocated != 0) {
    return allocated;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
  errno = EIO;
  if (!WriteExactly(fd, head, sizeof head, 0)) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

std::atomic<unsigned> g_tempCounter{0};

HRESULT CreateViaTempName(const std::string& dir, const char* path, DWORD fileType,
                          uint32_t recordCount) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/.qrkc-new-" + std::to_string(getpid()) + "-" +
           std::to_string(g_tempCounter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return qrkclose::FromErrno(errno);
  }
  if (fd < 0) return kQRKCloseFileExists;
  int error = FillNewFile(fd, fileType, recordCount);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
      error = errno;
      if (error == EINVAL || error == ENOSYS) error = link(temp.c_str(), path) == 0 ? 0 : errno;
    }
  }
  unlink(temp.c_str());
  return error == 0 ? S_OK : qrkclose::FromErrno(error);
}

}  // namespace

QRKHDACLOSECMN_API HRESULT QRKHDACreateCloseFile(const char* path, DWORD fileType,
                                                 uint32_t recordCount) {
  if (path == nullptr || path[0] == '\0') return kQRKCloseBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRKCloseNameTooLong;
  if (!qrkclose::IsFileType(fileType)) return kQRKCloseBadArgument;
  if (recordCount == 0 || recordCount > qrkclose::kMaxRecordCount) return kQRKCloseBadArgument;
  try {
    const std::string full(path);
    if (full.back() == '/') return kQRKCloseBadArgument;
    const size_t slash = full.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? std::string(".") : full.substr(0, slash == 0 ? 1 : slash);
    const HRESULT made = qrkclose::MakeDirectories(dir);
    if (made != S_OK) return made;

    struct stat st;
    if (lstat(path, &st) == 0) return kQRKCloseFileExists;

    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT) {
        const HRESULT hr = CreateViaTempName(dir, path, fileType, recordCount);
        if (hr == S_OK) SyncDirectory(dir);
        return hr;
      }
      return qrkclose::FromErrno(error);
    }
    int error = FillNewFile(fd, fileType, recordCount);
    if (error == 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) error = errno;
    }
    ::close(fd);
    if (error == ENOENT) {
      const HRESULT hr = CreateViaTempName(dir, path, fileType, recordCount);
      if (hr == S_OK) SyncDirectory(dir);
      return hr;
    }
    if (error != 0) return qrkclose::FromErrno(error);
    SyncDirectory(dir);
    return S_OK;
  } catch (...) {
    return kQRKCloseOutOfMemory;
  }
}
