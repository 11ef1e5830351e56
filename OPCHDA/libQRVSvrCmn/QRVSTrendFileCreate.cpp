// Creation of trend files. A new file is written in full before it gets its
// name, so a reader never finds a half-made one under the final name:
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

// Writes `size` zero bytes from the start of the file; 0 or a system error.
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

// Sizes the file with every block allocated and writes its head, then makes
// it durable. 0 or a system error. The blocks are allocated here, not on the
// first write into a mapped image: a sparse file on a disk that fills later
// would make a store into the mapping raise SIGBUS, so a disk too small fails
// the creation instead (ENOSPC, kQRVSWriteFault).
int FillNewFile(int fd, const void* head, uint32_t headSize, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  const int allocated = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (allocated == EOPNOTSUPP || allocated == EINVAL) {
    // A file system that cannot allocate ahead: write the zeros by hand,
    // which allocates all the same.
    const int written = WriteZeros(fd, size);
    if (written != 0) return written;
  } else if (allocated != 0) {
    return allocated;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
  errno = EIO;
  if (!WriteExactly(fd, head, headSize, 0)) return errno;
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

// The hidden-name way, for file systems without unnamed files.
HRESULT CreateViaTempName(const std::string& dir, const char* path, const void* head, uint32_t headSize,
                          uint64_t size) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/.qrvs-new-" + std::to_string(getpid()) + "-" +
           std::to_string(g_tempCounter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return qrvs::FromErrno(errno);
  }
  if (fd < 0) return kQRVSFileExists;
  int error = FillNewFile(fd, head, headSize, size);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
      error = errno;
      if (error == EINVAL || error == ENOSYS) {
        error = link(temp.c_str(), path) == 0 ? 0 : errno;
      }
    }
  }
  unlink(temp.c_str());  // gone already after a rename; the extra name after a link
  return error == 0 ? S_OK : qrvs::FromErrno(error);
}

}  // namespace

QRVSVRCMN_API HRESULT QRVSCreateFileWithHead(const char* path, const void* head, uint32_t headSize,
                                            uint64_t fileSize) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (head == nullptr || headSize > fileSize) return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;
  try {
    const std::string full(path);
    if (full.back() == '/') return kQRVSBadArgument;  // no file name
    const size_t slash = full.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? std::string(".") : full.substr(0, slash == 0 ? 1 : slash);
    const HRESULT made = qrvs::MakeDirectories(dir);
    if (made != S_OK) return made;

    struct stat st;
    if (lstat(path, &st) == 0) return kQRVSFileExists;

    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT) {
        const HRESULT hr = CreateViaTempName(dir, path, head, headSize, fileSize);
        if (hr == S_OK) SyncDirectory(dir);
        return hr;
      }
      return qrvs::FromErrno(error);
    }
    int error = FillNewFile(fd, head, headSize, fileSize);
    if (error == 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) error = errno;
    }
    ::close(fd);  // an unnamed file that got no name vanishes here
    if (error == ENOENT) {
      // No /proc to name the unnamed file through: take the hidden-name way.
      const HRESULT hr = CreateViaTempName(dir, path, head, headSize, fileSize);
      if (hr == S_OK) SyncDirectory(dir);
      return hr;
    }
    if (error != 0) return qrvs::FromErrno(error);
    SyncDirectory(dir);
    return S_OK;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
}

QRVSVRCMN_API HRESULT QRVSCreateTrendFile(const char* path, uint16_t dataType, uint16_t valueSize,
                                         uint32_t recordCount) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;
  if (!qrvs::ShapeIsValid(recordCount, dataType, valueSize)) return kQRVSBadArgument;
  uint8_t head[kQRVSTrHeadSize] = {};
  qrvs::Store32(head + qrvs::kHeadNextRecord, 0);
  qrvs::Store32(head + qrvs::kHeadRecordCount, recordCount);
  qrvs::Store32(head + qrvs::kHeadAppendCount, 0);
  qrvs::Store16(head + qrvs::kHeadDataType, dataType);
  qrvs::Store16(head + qrvs::kHeadValueSize, valueSize);
  return QRVSCreateFileWithHead(path, head, sizeof head, qrvs::TrendFileSize(recordCount, valueSize));
}
