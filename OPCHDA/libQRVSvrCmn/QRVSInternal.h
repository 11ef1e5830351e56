// Pieces the units of the storage library share; not exported.
#ifndef OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_
#define OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "QRVSMappedRingFile.h"
#include "QRVSSystemCalls.h"
#include "QRKLittleEndian.h"
#include "QRVSvrCmn.h"

namespace qrvs {

// The table every system call of the library goes through
// (QRVSSystemCalls.h).
extern std::atomic<const QRVSSystemCalls*> g_systemCalls;
inline const QRVSSystemCalls& Sys() noexcept { return *g_systemCalls.load(std::memory_order_acquire); }

#if !defined(_WIN32)
// A file time in ns since 1970.
inline int64_t NsOf(const struct timespec& t) noexcept {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
#endif

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool ReadExactly(int fd, void* buffer, size_t size, uint64_t offset) noexcept;
// Writes exactly `size` bytes at `offset`: 0, or the system error of the
// write that failed (EIO for one that wrote nothing and named no error).
int WriteExactly(int fd, const void* buffer, size_t size, uint64_t offset) noexcept;
// flock, again after a signal: 0 or the system error.
int LockFile(int fd, int operation) noexcept;

// The size and identity of an open file, its times with `times`, and
// whether it is a regular file or a directory: 0, or the system error.
// Without `times` no time of the file is looked at. That matters to a
// writer: where the file system stamps a change finely once the file's
// times were looked at since the last one (the multigrain time stamps of
// recent Linux kernels), a look before a write makes that write change the
// inode's times, which the next fdatasync must then write as well, while a
// write in the same tick of the coarse clock as the last stamp changes
// nothing of the inode.
int FactsOf(int fd, bool times, RingFileFacts* facts, bool* regular, bool* directory) noexcept;

// Opens a store file as every file class does (the rules at the top of
// QRVSMappedRingFile.h): below the store without following a link
// (O_CREAT with `create`, mode 0666 less the umask), only a regular file
// (a directory is kQRVSAccessDenied, anything else kQRVSBadFormat), locked
// (exclusive with `writable`, else shared), its facts taken under the lock
// (the times only for a reader: FactsOf). 0 with *fd open and locked, or
// the code with *fd -1.
HRESULT OpenLockedStoreFile(const char* path, bool writable, bool create, int* fd,
                            RingFileFacts* facts) noexcept;

// The little-endian loads and stores of the file formats (QRKLittleEndian.h).
using qrkle::Load16;
using qrkle::Load32;
using qrkle::Load64;
using qrkle::Store16;
using qrkle::Store32;
using qrkle::Store64;

// The store layout below a base path B (doc/file-formats.md): the areas
// B/Trend, B/Annotation, B/Close and B/Message, and the message file's name.
inline constexpr const char* kTrendArea = "Trend";
inline constexpr const char* kAnnotationArea = "Annotation";
inline constexpr const char* kCloseArea = "Close";
inline constexpr const char* kMessageArea = "Message";
inline constexpr const char* kMessageFileName = "Messages.dat";

// A store path split where it enters the store: `base` is followed (it may
// be a link), `relative` is resolved below it with no link followed.
struct StorePath {
  char base[MAX_PATH];
  const char* relative;  // in the path split
  char parent[MAX_PATH];  // `relative` without its last component ("" for one)
  const char* name;       // the last component, in the path split
};
// Splits `path` (a file, or with `directory` a directory) by the store
// layout: B/<area>/<directory>/<name> for the trend, annotation and close
// files, B/Message/Messages.dat, and B/<area>[/<directory>] for the
// directories. A path of no such shape is split at its last separator, so
// only its last component is not followed. False for a null or empty path
// or one of MAX_PATH bytes or more.
bool SplitStorePath(const char* path, bool directory, StorePath* out);

// The code of a failed open below the base path of `split` with `error`: a
// missing file is kQRVSFileNotFound, a missing directory on the way (or one
// that is a link) kQRVSPathNotFound.
HRESULT FromStoreOpenErrno(const StorePath& split, int error) noexcept;

// Creates `dir` and every missing parent (mode 0777 less the umask), links
// on the way followed: for a base path, which may be a link. 0 when the
// directory exists afterwards.
HRESULT MakeDirectories(const std::string& dir) noexcept;

}  // namespace qrvs

#endif  // OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_
