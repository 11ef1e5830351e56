// Mappings of trend and close files kept across objects, so that a reader's
// Open reuses the pages an earlier object of this process mapped and faulted
// in instead of mapping, faulting and unmapping the whole file on every
// call. Not exported; the trend file class and, through CloseFileMappings
// (QRVSMappedRingFile.h), the close file class are its users (see the
// README of the storage library for the design and its bounds).
//
// A kept mapping is MAP_SHARED and read-only, so it shows every write of
// every process to the file through the page cache, and it stays registered
// with the SIGBUS guard (QRVSMapGuard.h) for as long as it is mapped. It is
// handed out only for the file it was made of (device, inode), of the same
// size and head shape, and never once the guard has marked it (a page of it
// vanished and reads as zeros). Each object still opens and locks the file
// itself; only the mapping is shared.
//
// A reader's descriptor is kept beside its mapping (at most one a mapping),
// so that a later reader of the same path needs no open: it is lent to one
// object at a time, which takes its own lock on it.
//
// Bounded by a number of files and of mapped bytes; the least recently used
// mapping is dropped first. A mapping in use is counted, and a dropped one is
// unmapped when its last user leaves. Every function is thread-safe and
// noexcept.
#ifndef OPCHDA_LIBQRVSVRCMN_QRVSKEPTMAPPINGS_H_
#define OPCHDA_LIBQRVSVRCMN_QRVSKEPTMAPPINGS_H_

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "QRVSMapGuard.h"
#include "QRVSMappedRingFile.h"

namespace qrvs {

// What a kept mapping must match to be handed out.
struct MappedFileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t shape = 0;  // the head's shape, as the file kind names it (RingFileShape)
};

struct KeptMapping;

struct KeptMappingLimits {
  size_t files;
  uint64_t bytes;
};

class KeptMappings {
 public:
  using Mapping = KeptMapping;

  explicit KeptMappings(KeptMappingLimits limits) noexcept : limits_(limits) {}
  // Unmaps every mapping; none may be in use.
  ~KeptMappings();
  KeptMappings(const KeptMappings&) = delete;
  KeptMappings& operator=(const KeptMappings&) = delete;

  // The kept mapping of `key`'s file, in use by the caller until Leave; null
  // when none is kept, or when the one kept is of another size or shape or
  // was marked by the guard (it is dropped then).
  Mapping* Enter(const MappedFileKey& key) noexcept;
  // Keeps `image` (size key.size, registered as `guard`), made by the caller
  // for the file `path` names, in use by the caller until Leave; it replaces
  // a mapping kept of the same file or of the same path, and the least
  // recently used ones go until the limits hold. Null when it cannot be kept
  // (larger than the byte limit, no memory): the caller still owns the
  // mapping and unmaps it itself.
  Mapping* Keep(const MappedFileKey& key, const char* path, void* image, MapGuardSlot guard) noexcept;
  // The kept mapping of the file `path` named when it was kept, with the
  // descriptor kept beside it (*fd), both in use by the caller alone until
  // Leave; *key is what the mapping was kept for. Null when none is kept
  // for the path, its descriptor is in use or was inherited across a fork
  // (a lock on it would be the parent's too), or the guard marked it. The
  // caller still proves, under its lock, that the path names that file.
  Mapping* EnterByPath(const char* path, int* fd, MappedFileKey* key) noexcept;
  // The caller no longer uses `m`; with `drop` (the file changed under the
  // caller) it is not handed out again. A mapping the guard marked is
  // dropped in any case. `fd` (unlocked, or -1) is the caller's descriptor
  // of the file: the one EnterByPath lent, which goes back, or the
  // caller's own, which a kept mapping without one keeps. Returns the
  // descriptor the caller closes, or -1.
  int Leave(Mapping* m, bool drop, int fd = -1) noexcept;
  // Drops every mapping (those in use are unmapped when their users leave).
  void DropAll() noexcept;

  static uint8_t* Image(const Mapping* m) noexcept;
  static MapGuardSlot Guard(const Mapping* m) noexcept;

  // What is kept now, not counting dropped mappings still in use.
  size_t KeptFiles() const noexcept;
  uint64_t KeptBytes() const noexcept;

 private:
  // Takes `m` out of the table; it goes on `*unmap` when nobody uses it.
  void Remove(size_t index, Mapping** unmap) noexcept;
  static void UnmapAll(Mapping* list) noexcept;

  const KeptMappingLimits limits_;
  mutable std::mutex mutex_;
  // The kept mappings (a few dozen: searched in order).
  Mapping** table_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  uint64_t bytes_ = 0;
  uint64_t useClock_ = 0;
};

// The process's kept trend file mappings: 64 files and 1 GiB of mappings
// (128 MiB where addresses are 32 bits wide). Never destroyed.
KeptMappings& TrendFileMappings() noexcept;

}  // namespace qrvs

#endif  // OPCHDA_LIBQRVSVRCMN_QRVSKEPTMAPPINGS_H_
