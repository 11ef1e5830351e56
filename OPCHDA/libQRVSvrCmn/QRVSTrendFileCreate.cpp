// Creation of trend files (and the other storage files with a head). The
// directories below the base path are made and passed without following a
// link. A new file is written in full before it gets its name, so a reader
// never finds a half-made one under the final name:
//  - first choice: an unnamed file in the target directory (O_TMPFILE),
//    given its name with linkat(), which fails when the name exists;
//  - where the file system has no unnamed files: a hidden temporary name in
//    the same directory (".qrvs-new-<pid>-<n>"), moved into place with
//    renameat2(RENAME_NOREPLACE) or, where that is missing, link() + unlink().
// Either way an existing file is never replaced: the result is then
// kQRVSFileExists and the existing file is left as it is.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "QRVSInternal.h"

namespace {

using qrvs::Sys;

// Writes `size` zero bytes from the start of the file; 0 or a system error.
int WriteZeros(int fd, uint64_t size) {
  static const uint8_t kZeros[65536] = {};
  for (uint64_t offset = 0; offset < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, size - offset));
    const int error = qrvs::WriteExactly(fd, kZeros, chunk, offset);
    if (error != 0) return error;
    offset += chunk;
  }
  return 0;
}

// Sizes the file with every block allocated and writes its head, then makes
// it durable. 0 or a system error. The blocks are allocated here, not on the
// first write into a mapped image: a sparse file on a disk that fills later
// would make a store into the mapping raise SIGBUS, so a disk too small fails
// the creation instead (ENOSPC, kQRVSWriteFault).
int FillNewFile(int fd, const void* head, uint32_t headSize, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  const int allocated = Sys().posix_fallocate(fd, 0, static_cast<int64_t>(size));
  if (allocated == EOPNOTSUPP || allocated == EINVAL) {
    // A file system that cannot allocate ahead: write the zeros by hand,
    // which allocates all the same.
    const int written = WriteZeros(fd, size);
    if (written != 0) return written;
  } else if (allocated != 0) {
    return allocated;
  }
  if (Sys().ftruncate(fd, static_cast<int64_t>(size)) != 0) return errno;
  const int written = qrvs::WriteExactly(fd, head, headSize, 0);
  if (written != 0) return written;
  if (Sys().fsync(fd) != 0) return errno;
  return 0;
}

std::atomic<unsigned> g_tempCounter{0};

std::string TempName() {
  return ".qrvs-new-" + std::to_string(getpid()) + "-" + std::to_string(g_tempCounter.fetch_add(1));
}

#ifndef _WIN32
// Everything below works on a descriptor of the file's directory, reached
// without following a link, so a directory swapped for a link meanwhile
// cannot send the file outside the store.

// The hidden-name way, for file systems without unnamed files.
HRESULT CreateViaTempName(int dir, const char* name, const void* head, uint32_t headSize, uint64_t size) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TempName();
    fd = Sys().openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return QRKHResultFromErrno(errno);
  }
  if (fd < 0) return kQRVSFileExists;
  int error = FillNewFile(fd, head, headSize, size);
  if (Sys().close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    if (Sys().renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) != 0) {
      error = errno;
      if (error == EINVAL || error == ENOSYS) {
        error = Sys().linkat(dir, temp.c_str(), dir, name, 0) == 0 ? 0 : errno;
      }
    }
  }
  Sys().unlinkat(dir, temp.c_str(), 0);  // gone already after a rename; the extra name after a link
  return error == 0 ? S_OK : QRKHResultFromErrno(error);
}

HRESULT CreateInDirectory(int dir, const char* name, const void* head, uint32_t headSize, uint64_t size) {
  struct stat st;
  if (Sys().fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return kQRVSFileExists;
  const int fd = Sys().openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT) {
      return CreateViaTempName(dir, name, head, headSize, size);
    }
    return QRKHResultFromErrno(error);
  }
  int error = FillNewFile(fd, head, headSize, size);
  if (error == 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (Sys().linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) != 0) error = errno;
  }
  Sys().close(fd);  // an unnamed file that got no name vanishes here
  // No /proc to name the unnamed file through: take the hidden-name way.
  if (error == ENOENT) return CreateViaTempName(dir, name, head, headSize, size);
  return error == 0 ? S_OK : QRKHResultFromErrno(error);
}
#else
// No descriptors of directories on Windows: the directories were checked
// on the way (no reparse point) when they were made; the file is written
// under a hidden name there and moved into place without replacing.
HRESULT CreateInDirectory(const qrvs::StorePath& split, const char* path, const void* head, uint32_t headSize,
                          uint64_t size) {
  if (Sys().statusBelow(split.base, split.relative, nullptr) == 0) return kQRVSFileExists;
  if (errno != ENOENT) return QRKHResultFromErrno(errno);
  const std::string parent = split.parent;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (parent.empty() ? std::string() : parent + "/") + TempName();
    fd = Sys().openBelow(split.base, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return QRKHResultFromErrno(errno);
  }
  if (fd < 0) return kQRVSFileExists;
  const std::string tempPath = std::string(split.base) + "/" + temp;
  int error = FillNewFile(fd, head, headSize, size);
  if (Sys().close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && Sys().renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) error = errno;
  if (error != 0) Sys().unlink(tempPath.c_str());
  return error == 0 ? S_OK : QRKHResultFromErrno(error);
}
#endif

}  // namespace

QRVSVRCMN_API HRESULT QRVSCreateFileWithHead(const char* path, const void* head, uint32_t headSize,
                                            uint64_t fileSize) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (head == nullptr || headSize > fileSize) return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;
  try {
    const std::string full(path);
    if (full.back() == '/') return kQRVSBadArgument;  // no file name
    qrvs::StorePath split;
    if (!qrvs::SplitStorePath(path, false, &split)) return kQRVSBadArgument;
    // The base path may be a link and is made as it is; the directories
    // below it are made without following one.
    HRESULT hr = qrvs::MakeDirectories(split.base);
    if (hr != S_OK) return hr;
    if (Sys().makeDirectoriesBelow(split.base, split.parent) != 0) {
      return errno == ENOENT ? kQRVSPathNotFound : QRKHResultFromErrno(errno);
    }
#ifndef _WIN32
    const int dir = Sys().openBelow(split.base, split.parent, O_RDONLY | O_DIRECTORY, 0);
    if (dir < 0) return errno == ENOENT ? kQRVSPathNotFound : QRKHResultFromErrno(errno);
    hr = CreateInDirectory(dir, split.name, head, headSize, fileSize);
    // The new name is durable too, or the creation says it may not be (the
    // file is complete under its name either way).
    if (hr == S_OK && Sys().fsync(dir) != 0) hr = QRKHResultFromErrno(errno);
    Sys().close(dir);
#else
    hr = CreateInDirectory(split, path, head, headSize, fileSize);
#endif
    return hr;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
}

QRVSVRCMN_API HRESULT QRVSCreateTrendFile(const char* path, uint16_t dataType, uint16_t valueSize,
                                         uint32_t recordCount) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;
  if (!QRVSTrendShapeIsValid(recordCount, dataType, valueSize)) return kQRVSBadArgument;
  tagQRVSTrFileHead fields{};
  fields.recordCount = recordCount;
  fields.dataType = dataType;
  fields.valueSize = valueSize;
  uint8_t head[kQRVSTrHeadSize];
  QRVSEncodeTrendHead(fields, head);
  return QRVSCreateFileWithHead(path, head, sizeof head, QRVSTrendFileSize(recordCount, valueSize));
}
