// The mapped ring file every mapped file class is built on (the rules it
// keeps are at the top of QRVSMappedRingFile.h).
#include "QRVSMappedRingFile.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "QRVSInternal.h"
#include "QRVSKeptMappings.h"

namespace qrvs {

MappedRingFile::~MappedRingFile() { Release(); }

#if !defined(_WIN32)
bool MappedRingFile::OpenKept(const char* path, const RingFileFormat& format) noexcept {
  int fd = -1;
  MappedFileKey key;
  KeptMapping* m = format.kept->EnterByPath(path, &fd, &key);
  if (m == nullptr) return false;
  auto giveBack = [&](bool locked, bool drop) {
    if (locked) Sys().flock(fd, LOCK_UN);
    const int toClose = format.kept->Leave(m, drop, fd);
    if (toClose >= 0) Sys().close(toClose);
    return false;
  };
  if (LockFile(fd, LOCK_SH) != 0) return giveBack(false, false);
  // Under the lock, one look at the path: it still names the file the
  // descriptor and the mapping are of, a regular file of the same size.
  struct stat st;
  if (Sys().fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != key.device || static_cast<uint64_t>(st.st_ino) != key.inode) {
    return giveBack(true, true);
  }
  if (static_cast<uint64_t>(st.st_size) != key.size) return giveBack(true, false);
  // The head from the mapping, which shows the file's page: what a pread
  // would give. Any other answer is the fresh open's to give.
  uint8_t* image = KeptMappings::Image(m);
  const MapGuardSlot guard = KeptMappings::Guard(m);
  uint8_t head[kMaxRingHeadSize];
  std::memcpy(head, image, format.headSize);
  RingFileShape shape;
  if (MappingFaultCode(guard) != S_OK) return giveBack(true, true);
  if (format.rule(head, format.context, &shape) != S_OK || shape.size != key.size || shape.shape != key.shape) {
    return giveBack(true, false);
  }
  fd_ = fd;
  guard_ = guard;
  image_ = image;
  keptIn_ = format.kept;
  kept_ = m;
  facts_ = RingFileFacts{};
  facts_.size = key.size;
  facts_.device = key.device;
  facts_.inode = key.inode;
  facts_.modifiedNs = NsOf(st.st_mtim);
  facts_.changedNs = NsOf(st.st_ctim);
  access_ = RingFileAccess::kRead;
  return true;
}
#endif

HRESULT MappedRingFile::Open(const char* path, RingFileAccess access, const RingFileFormat& format) noexcept {
  Release();
  if (format.rule == nullptr || format.headSize == 0 || format.headSize > kMaxRingHeadSize) {
    return kQRVSBadArgument;
  }
  const bool writable = access != RingFileAccess::kRead;
  // Only an object that stores into the image maps it read-write; readers
  // may share a read-only mapping kept of the file (not on Windows).
  const bool mapsForWrites = access == RingFileAccess::kWrite;
  [[maybe_unused]] const bool mayShare = access == RingFileAccess::kRead && format.kept != nullptr;
#if !defined(_WIN32)
  // A reader of a path read before uses the descriptor kept with its
  // mapping: no open, no head read, one look at the path.
  if (mayShare && OpenKept(path, format)) return S_OK;
#endif
  int fd = -1;
  RingFileFacts facts;
  const HRESULT opened = OpenLockedStoreFile(path, writable, false, &fd, &facts);
  if (opened != S_OK) return opened;
  auto fail = [&](HRESULT hr) {
    Sys().close(fd);  // also drops the lock
    return hr;
  };

  if (facts.size < format.headSize) return fail(kQRVSBadFormat);
  uint8_t head[kMaxRingHeadSize];
  if (!ReadExactly(fd, head, format.headSize, 0)) return fail(kQRVSBadFormat);
  RingFileShape shape;
  const HRESULT ruled = format.rule(head, format.context, &shape);
  if (ruled != S_OK) return fail(ruled);
  if (facts.size != shape.size) return fail(kQRVSBadFormat);
  if (shape.size > static_cast<uint64_t>(SIZE_MAX)) return fail(kQRVSOutOfMemory);
  const size_t size = static_cast<size_t>(shape.size);

  void* image = nullptr;
  MapGuardSlot guard = kNoMapGuard;
  KeptMapping* kept = nullptr;
#if !defined(_WIN32)
  // Windows keeps none: a kept mapping would keep the file from being
  // shortened or deleted there.
  MappedFileKey key;
  key.device = facts.device;
  key.inode = facts.inode;
  key.size = shape.size;
  key.shape = shape.shape;
  if (mayShare) {
    kept = format.kept->Enter(key);
    if (kept != nullptr) {
      image = KeptMappings::Image(kept);
      guard = KeptMappings::Guard(kept);
    }
  }
#endif
  if (image == nullptr) {
    const int protection = mapsForWrites ? (PROT_READ | PROT_WRITE) : PROT_READ;
    image = Sys().mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED) {
      const int error = errno;
      return fail(error == ENOMEM ? kQRVSOutOfMemory : QRKHResultFromErrno(error));
    }
    // The descriptor of an object that stores into its mapping lives as
    // long as the mapping, so the guard can tell a store the file system
    // refused from a file that was shortened.
    guard = GuardMapping(image, size, mapsForWrites ? fd : -1);
    if (guard == kNoMapGuard) {
      Sys().munmap(image, size);
      return fail(kQRVSOutOfMemory);
    }
#if !defined(_WIN32)
    if (mayShare) kept = format.kept->Keep(key, path, image, guard);
#endif
  }
  fd_ = fd;
  guard_ = guard;
  image_ = static_cast<uint8_t*>(image);
  keptIn_ = kept != nullptr ? format.kept : nullptr;
  kept_ = kept;
  facts_ = facts;
  access_ = access;
  storeFault_ = S_OK;
  return S_OK;
}

HRESULT MappedRingFile::Store(uint64_t offset, const void* bytes, size_t size) noexcept {
  if (image_ == nullptr) return kQRVSInvalidHandle;
  if (access_ == RingFileAccess::kRead) return kQRVSAccessDenied;
  if (offset > facts_.size || size > facts_.size - offset) return kQRVSBadArgument;
  if (size == 0) return S_OK;
  // A file shortened under the object is not grown back by a write past its
  // new end, as a store into a page it lost faults (the size is taken
  // through the descriptor, with no look at the times: FactsOf; a look
  // through a read-only mapping would give a hole a page).
  RingFileFacts now;
  bool regular = false, directory = false;
  if (FactsOf(fd_, false, &now, &regular, &directory) != 0 || now.size < offset + size) return kQRVSBadFormat;
  if (WriteExactly(fd_, bytes, size, offset) != 0) {
    storeFault_ = kQRVSWriteFault;
    return kQRVSWriteFault;
  }
  return S_OK;
}

HRESULT MappedRingFile::WriteBack() noexcept {
  if (image_ == nullptr) return kQRVSInvalidHandle;
  // The image is handed to the file first (Windows writes the view's pages
  // into the file's cache; Linux tracks them already, and a read-only image
  // holds nothing: a call that costs nothing there), so that a write-back
  // the system refuses is seen the same way for every writer; the data sync
  // then writes them and every Store and waits for the device
  // (FlushFileBuffers on Windows).
  if (Sys().msync(image_, static_cast<size_t>(facts_.size), MS_ASYNC) != 0) return kQRVSWriteFault;
  return Sys().fdatasync(fd_) == 0 ? S_OK : kQRVSWriteFault;
}

HRESULT MappedRingFile::CheckFile() const noexcept {
  if (image_ == nullptr) return kQRVSInvalidHandle;
  const HRESULT faulted = FaultCode();
  if (faulted != S_OK) return faulted;
  RingFileFacts now;
  bool regular = false, directory = false;
  if (FactsOf(fd_, false, &now, &regular, &directory) != 0 || now.size != facts_.size) return kQRVSBadFormat;
  return S_OK;
}

HRESULT MappedRingFile::ChangeStamp(uint64_t changeCount, tagQRVSTrChangeStamp* stamp) const noexcept {
  if (image_ == nullptr) return kQRVSInvalidHandle;
  *stamp = ChangeStampOf(facts_, facts_.size, changeCount);
  if (access_ == RingFileAccess::kRead) return S_OK;
  RingFileFacts now;
  bool regular = false, directory = false;
  const int error = FactsOf(fd_, true, &now, &regular, &directory);
  if (error != 0) return QRKHResultFromErrno(error);
  stamp->modifiedNs = now.modifiedNs;
  stamp->changedNs = now.changedNs;
  return S_OK;
}

void MappedRingFile::Release(bool changed) noexcept {
  if (image_ != nullptr) {
    if (kept_ != nullptr) {
      // A file that changed under the object is mapped anew by the next one.
      // The descriptor, unlocked, stays with the mapping where it may.
      if (fd_ >= 0) Sys().flock(fd_, LOCK_UN);
      const int toClose = keptIn_->Leave(kept_, changed, fd_);
      if (toClose >= 0) Sys().close(toClose);
      fd_ = -1;
    } else {
      // The guard lets go first: the addresses may be mapped again by anyone
      // once they are free.
      ReleaseMapping(guard_);
      Sys().munmap(image_, static_cast<size_t>(facts_.size));
    }
  }
  if (fd_ >= 0) {
    // By hand: a kept mapping keeps the open file alive, never its lock.
    Sys().flock(fd_, LOCK_UN);
    Sys().close(fd_);
  }
  fd_ = -1;
  guard_ = kNoMapGuard;
  image_ = nullptr;
  keptIn_ = nullptr;
  kept_ = nullptr;
  facts_ = RingFileFacts{};
  access_ = RingFileAccess::kRead;
  storeFault_ = S_OK;
}

}  // namespace qrvs
