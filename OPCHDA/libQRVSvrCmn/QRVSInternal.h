// Pieces the units of the storage library share; not exported.
#ifndef OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_
#define OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "QRVSMappedRingFile.h"
#include "QRVSSystemCalls.h"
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

// Opens a store file as every file class does (the rules at the top of
// QRVSMappedRingFile.h): below the store without following a link
// (O_CREAT with `create`, mode 0666 less the umask), only a regular file
// (a directory is kQRVSAccessDenied, anything else kQRVSBadFormat), locked
// (exclusive with `writable`, else shared), its facts taken under the lock.
// 0 with *fd open and locked, or the code with *fd -1.
HRESULT OpenLockedStoreFile(const char* path, bool writable, bool create, int* fd,
                            RingFileFacts* facts) noexcept;

// Little-endian loads and stores at any alignment.
inline uint16_t Load16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Load32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Load64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}
inline void Store16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void Store64(uint8_t* p, uint64_t v) noexcept {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Head field offsets of the trend file.
inline constexpr uint32_t kHeadNextRecord = 0;
inline constexpr uint32_t kHeadRecordCount = 4;
inline constexpr uint32_t kHeadAppendCount = 8;
inline constexpr uint32_t kHeadDataType = 12;
inline constexpr uint32_t kHeadValueSize = 14;
// 64 bits: +1 by every writer, under the exclusive lock, before its first
// change (see the top of QRVSTrendFileAccess.cpp).
inline constexpr uint32_t kHeadChangeCount = 16;
inline constexpr uint32_t kHeadReserved = 24;

// True when a trend file of this shape is acceptable (the rules Open and
// QRVSCreateTrendFile apply to the head).
bool ShapeIsValid(uint32_t recordCount, uint16_t dataType, uint16_t valueSize) noexcept;
// Bytes of a trend file of this shape, computed in 64 bits.
inline uint64_t TrendFileSize(uint32_t recordCount, uint16_t valueSize) noexcept {
  return kQRVSTrHeadSize +
         static_cast<uint64_t>(recordCount) * (kQRVSTrRecordFixedSize + static_cast<uint64_t>(valueSize));
}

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
