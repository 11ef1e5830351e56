// Trend file access: the whole file is mapped, so the image is the file.
//
// What may change under an open file, and what the object does about it:
//  - cooperating writers and readers take the file's lock (shared to read,
//    exclusive to write) from Open to Close, so none of them sees another's
//    record half written and nextRecord cannot move while an object holds
//    the file;
//  - another program that ignores the lock may still shorten or rewrite the
//    file: the mapping is guarded (QRVSMapGuard.h), so a page that vanished
//    reads as zeros instead of raising SIGBUS, and the object, which never
//    takes the head's shape or nextRecord from the image after Open, checks
//    the file before every append and at Close (CheckUnchanged).
//
// Readers share mappings across objects (QRVSKeptMappings.h): an Open for
// reading that finds a mapping kept of the same file (device, inode, size,
// shape) and unmarked by the guard uses it instead of mapping the file
// again; the descriptor and its lock stay the object's own. Writers map the
// file for themselves, as does every object on Windows, where a kept mapping
// would keep the file from being shortened or deleted.
//
// The slots form a ring in write order. `nextRecord` is the slot the next
// append writes, so the newest written slot is nextRecord - 1 and, once the
// ring has wrapped, the oldest is nextRecord. Before it wraps, the slots from
// nextRecord on are still empty (status 0) and belong to no status, so the
// same order holds: a slot's age is its distance forward from nextRecord.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

#include "QRVSInternal.h"
#include "QRVSKeptMappings.h"
#include "QRVSMapGuard.h"

using qrvs::Load16;
using qrvs::Load32;
using qrvs::Store32;

struct CQRVSTrendFileAccess::Impl {
  int fd = -1;
  qrvs::MapGuardSlot guard = qrvs::kNoMapGuard;
  // The kept mapping the image is, or null when the object mapped the file
  // for itself (and unmaps it at Close).
  qrvs::KeptMappings::Mapping* kept = nullptr;
  bool appendOnly = false;
  // What Open found under the lock.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
};

namespace {

// ---- This process's note of its own writes ---------------------------------------
// Per file (device, inode): the epoch, which changes whenever an object of
// this process may have written records in place or found the file written
// by someone else, and the times the last append-only object left. An
// append-only object's Close sets the modification time to the fine clock
// (nanoseconds, which a write by anyone else, stamped by the system's coarse
// clock, does not hit), so times equal to the ones noted mean that nobody
// has written the file since. The note is bounded: when it is full it is
// dropped whole, which only makes readers read files again.
#ifndef _WIN32
struct WriteNote {
  uint64_t epoch = 0;
  bool haveTimes = false;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
};
struct FileKey {
  uint64_t device, inode;
  bool operator==(const FileKey& o) const { return device == o.device && inode == o.inode; }
};
struct FileKeyHash {
  size_t operator()(const FileKey& k) const { return std::hash<uint64_t>()(k.inode * 0x9E3779B97F4A7C15ull ^ k.device); }
};
constexpr size_t kMaxWriteNotes = 4096;

std::mutex g_noteMutex;
std::unordered_map<FileKey, WriteNote, FileKeyHash>* g_notes = nullptr;  // never freed: used until exit
uint64_t g_lastEpoch = 0;

// Runs `f` on the file's note under the lock; false when no note can be made.
template <typename F>
bool WithNote(uint64_t device, uint64_t inode, F f) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_noteMutex);
    if (g_notes == nullptr) g_notes = new std::unordered_map<FileKey, WriteNote, FileKeyHash>();
    if (g_notes->size() >= kMaxWriteNotes && g_notes->find(FileKey{device, inode}) == g_notes->end()) g_notes->clear();
    f((*g_notes)[FileKey{device, inode}]);
    return true;
  } catch (...) {
    return false;
  }
}

int64_t NsOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// An object that may write in place: readers must read the file again.
void NoteInPlace(uint64_t device, uint64_t inode) noexcept {
  if (!WithNote(device, inode, [](WriteNote& n) {
        n.epoch = ++g_lastEpoch;
        n.haveTimes = false;
      })) {
    // Without a note a reader finds no epoch and no times of ours: it reads again.
    std::lock_guard<std::mutex> lock(g_noteMutex);
    if (g_notes != nullptr) g_notes->erase(FileKey{device, inode});
  }
}

// An append-only object begins: the file is as this process left it when
// its times are the noted ones; else someone else wrote it.
void NoteAppendBegins(uint64_t device, uint64_t inode, int64_t modifiedNs, int64_t changedNs) noexcept {
  const bool noted = WithNote(device, inode, [&](WriteNote& n) {
    const bool ours = n.haveTimes && n.modifiedNs == modifiedNs && n.changedNs == changedNs;
    if (!ours) n.epoch = ++g_lastEpoch;
    n.haveTimes = false;
  });
  if (!noted) NoteInPlace(device, inode);
}

// An append-only object ends: set the modification time to the fine clock
// and note the times the file has now; a system that keeps the time coarser
// than it was set (or refuses to set it) leaves no times of ours.
void NoteAppendEnds(int fd, uint64_t device, uint64_t inode) noexcept {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  clock_gettime(CLOCK_REALTIME, &times[1]);
  struct stat st;
  if (futimens(fd, times) != 0 || fstat(fd, &st) != 0 || NsOf(st.st_mtim) != NsOf(times[1])) {
    NoteInPlace(device, inode);
    return;
  }
  const bool noted = WithNote(device, inode, [&](WriteNote& n) {
    n.haveTimes = true;
    n.modifiedNs = NsOf(st.st_mtim);
    n.changedNs = NsOf(st.st_ctim);
  });
  if (!noted) NoteInPlace(device, inode);
}
#endif

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool ReadExactly(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

int Lock(int fd, int operation) {
  for (;;) {
    if (flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Stores a 32-bit head field of the mapped image as one aligned word, after
// every store before it. The head lies at the start of a page-aligned
// mapping and its fields at multiples of four, so a process killed at any
// point leaves either the old or the new value (never some bytes of each),
// and never a nextRecord that names a record not yet written.
void StoreHeadWord(uint8_t* image, uint32_t offset, uint32_t value) noexcept {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the head is little-endian");
  __atomic_store_n(reinterpret_cast<uint32_t*>(image + offset), value, __ATOMIC_RELEASE);
}

}  // namespace

CQRVSTrendFileAccess::CQRVSTrendFileAccess() noexcept
    : fileName{}, fileImage(nullptr), impl_(nullptr), fileSize_(0), recordSize_(0),
      recordCount_(0), nextRecord_(0), dataType_(0), valueSize_(0), writable_(false) {}

CQRVSTrendFileAccess::~CQRVSTrendFileAccess() { Close(); }

HRESULT CQRVSTrendFileAccess::Open(const char* path, DWORD /*layer*/, DWORD access,
                                   DWORD disposition, DWORD flags) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (disposition != kQRVSOpenExisting) return kQRVSBadArgument;
  constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;
  if (access == 0 || (access & ~kReadWrite) != 0) return kQRVSBadArgument;
  const size_t pathLength = strnlen(path, MAX_PATH);
  if (pathLength >= MAX_PATH) return kQRVSNameTooLong;

  // An object that already has a file open lets it go first.
  Close();

  const bool writable = (access & kQRVSGenericWrite) != 0;
  Impl* impl = new (std::nothrow) Impl;
  if (impl == nullptr) return kQRVSOutOfMemory;

  // O_NONBLOCK keeps a FIFO or device in the way from blocking the open; it
  // does not change how a regular file is read or mapped. No link below the
  // base path is followed, so none leads to a file outside the store.
  const HRESULT opened = QRVSOpenStoreFile(
      path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0, &impl->fd);
  if (opened != S_OK) {
    delete impl;
    return opened;
  }
  auto fail = [&](HRESULT hr) {
    ::close(impl->fd);  // also drops the writer lock
    delete impl;
    return hr;
  };

  struct stat st;
  if (fstat(impl->fd, &st) != 0) return fail(qrvs::FromErrno(errno));
  if (S_ISDIR(st.st_mode)) return fail(kQRVSAccessDenied);
  if (!S_ISREG(st.st_mode)) return fail(kQRVSBadFormat);

  // Writers take turns with every other holder of the file; readers only
  // with writers. The size is taken again once the lock is held.
  {
    const int error = Lock(impl->fd, writable ? LOCK_EX : LOCK_SH);
    if (error != 0) return fail(qrvs::FromErrno(error));
    if (fstat(impl->fd, &st) != 0) return fail(qrvs::FromErrno(errno));
  }

  if (st.st_size < static_cast<off_t>(kQRVSTrHeadSize)) return fail(kQRVSBadFormat);
  uint8_t head[kQRVSTrHeadSize];
  if (!ReadExactly(impl->fd, head, sizeof head, 0)) return fail(kQRVSBadFormat);
  const uint32_t nextRecord = Load32(head + qrvs::kHeadNextRecord);
  const uint32_t recordCount = Load32(head + qrvs::kHeadRecordCount);
  const uint16_t dataType = Load16(head + qrvs::kHeadDataType);
  const uint16_t valueSize = Load16(head + qrvs::kHeadValueSize);
  if (!qrvs::ShapeIsValid(recordCount, dataType, valueSize)) return fail(kQRVSBadFormat);
  if (nextRecord >= recordCount) return fail(kQRVSBadFormat);
  const uint64_t size = qrvs::TrendFileSize(recordCount, valueSize);
  if (static_cast<uint64_t>(st.st_size) != size) return fail(kQRVSBadFormat);
  if (size > static_cast<uint64_t>(SIZE_MAX)) return fail(kQRVSOutOfMemory);

  void* image = nullptr;
#ifndef _WIN32
  qrvs::MappedFileKey key;
  key.device = static_cast<uint64_t>(st.st_dev);
  key.inode = static_cast<uint64_t>(st.st_ino);
  key.size = size;
  key.recordCount = recordCount;
  key.dataType = dataType;
  key.valueSize = valueSize;
  if (!writable) {
    impl->kept = qrvs::TrendFileMappings().Enter(key);
    if (impl->kept != nullptr) {
      image = qrvs::KeptMappings::Image(impl->kept);
      impl->guard = qrvs::KeptMappings::Guard(impl->kept);
    }
  }
#endif
  if (image == nullptr) {
    const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    image = mmap(nullptr, static_cast<size_t>(size), protection, MAP_SHARED, impl->fd, 0);
    if (image == MAP_FAILED) {
      const int error = errno;
      return fail(error == ENOMEM ? kQRVSOutOfMemory : qrvs::FromErrno(error));
    }
    impl->guard = qrvs::GuardMapping(image, static_cast<size_t>(size));
    if (impl->guard == qrvs::kNoMapGuard) {
      munmap(image, static_cast<size_t>(size));
      return fail(kQRVSOutOfMemory);
    }
#ifndef _WIN32
    if (!writable) impl->kept = qrvs::TrendFileMappings().Keep(key, path, image, impl->guard);
#endif
  }

#ifndef _WIN32
  impl->device = static_cast<uint64_t>(st.st_dev);
  impl->inode = static_cast<uint64_t>(st.st_ino);
  impl->modifiedNs = NsOf(st.st_mtim);
  impl->changedNs = NsOf(st.st_ctim);
  // Before anything is written: a reader of this process that sees the file
  // afterwards knows whether only appends may have changed it.
  if (writable) {
    impl->appendOnly = (flags & kQRVSOpenAppendOnly) != 0;
    if (impl->appendOnly) {
      NoteAppendBegins(impl->device, impl->inode, impl->modifiedNs, impl->changedNs);
    } else {
      NoteInPlace(impl->device, impl->inode);
    }
  }
#else
  impl->appendOnly = writable && (flags & kQRVSOpenAppendOnly) != 0;
#endif
  impl_ = impl;
  fileImage = static_cast<uint8_t*>(image);
  fileSize_ = size;
  recordCount_ = recordCount;
  recordSize_ = kQRVSTrRecordFixedSize + valueSize;
  nextRecord_ = nextRecord;
  dataType_ = dataType;
  valueSize_ = valueSize;
  writable_ = writable;
  std::memcpy(fileName, path, pathLength + 1);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::Close() {
  HRESULT hr = S_OK;
  if (fileImage != nullptr) {
    hr = CheckUnchanged();
    // Written back in any case: what this object wrote into pages that are
    // still the file's belongs on the disk all the same.
    if (writable_ && msync(fileImage, static_cast<size_t>(fileSize_), MS_SYNC) != 0 && hr == S_OK) {
      hr = kQRVSWriteFault;
    }
#ifndef _WIN32
    // Still under the lock, so no other writer comes between.
    if (writable_ && impl_->appendOnly) {
      if (hr == S_OK) {
        NoteAppendEnds(impl_->fd, impl_->device, impl_->inode);
      } else {
        NoteInPlace(impl_->device, impl_->inode);
      }
    }
#endif
    if (impl_->kept != nullptr) {
      // A file that changed under the object is mapped anew by the next one.
      qrvs::TrendFileMappings().Leave(impl_->kept, hr != S_OK);
    } else {
      qrvs::ReleaseMapping(impl_->guard);
      munmap(fileImage, static_cast<size_t>(fileSize_));
    }
  }
  if (impl_ != nullptr) {
    if (impl_->fd >= 0) {
      flock(impl_->fd, LOCK_UN);
      ::close(impl_->fd);
    }
    delete impl_;
  }
  impl_ = nullptr;
  fileImage = nullptr;
  fileName[0] = '\0';
  fileSize_ = 0;
  recordSize_ = 0;
  recordCount_ = 0;
  nextRecord_ = 0;
  dataType_ = 0;
  valueSize_ = 0;
  writable_ = false;
  return hr;
}

HRESULT CQRVSTrendFileAccess::CheckUnchanged() const {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (qrvs::MappingFaulted(impl_->guard)) return kQRVSBadFormat;
  struct stat st;
  if (fstat(impl_->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != fileSize_) {
    return kQRVSBadFormat;
  }
  if (Load32(fileImage + qrvs::kHeadRecordCount) != recordCount_ ||
      Load16(fileImage + qrvs::kHeadDataType) != dataType_ ||
      Load16(fileImage + qrvs::kHeadValueSize) != valueSize_ ||
      Load32(fileImage + qrvs::kHeadNextRecord) != nextRecord_) {
    return kQRVSBadFormat;
  }
  // The fstat above may have come before a fault that it caused no page of
  // its own to see; a page touched by the loads above has been looked at now.
  return qrvs::MappingFaulted(impl_->guard) ? kQRVSBadFormat : S_OK;
}

HRESULT CQRVSTrendFileAccess::GetChangeStamp(tagQRVSTrChangeStamp* stamp) const {
  if (stamp == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
#ifdef _WIN32
  return E_NOTIMPL;
#else
  *stamp = tagQRVSTrChangeStamp{};
  stamp->device = impl_->device;
  stamp->inode = impl_->inode;
  stamp->size = fileSize_;
  stamp->modifiedNs = impl_->modifiedNs;
  stamp->changedNs = impl_->changedNs;
  std::lock_guard<std::mutex> lock(g_noteMutex);
  if (g_notes != nullptr) {
    const auto it = g_notes->find(FileKey{impl_->device, impl_->inode});
    if (it != g_notes->end()) {
      stamp->epoch = it->second.epoch;
      stamp->lastWriteOurs = it->second.haveTimes && it->second.modifiedNs == impl_->modifiedNs &&
                             it->second.changedNs == impl_->changedNs;
    }
  }
  return S_OK;
#endif
}

HRESULT CQRVSTrendFileAccess::ReadFileHead(tagQRVSTrFileHead* head) const {
  if (head == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  head->nextRecord = nextRecord_;
  head->recordCount = recordCount_;
  head->appendCount = Load32(fileImage + qrvs::kHeadAppendCount);
  head->dataType = dataType_;
  head->valueSize = valueSize_;
  std::memcpy(head->reserved, fileImage + qrvs::kHeadReserved, sizeof head->reserved);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::WriteFileHead(const tagQRVSTrFileHead* head) {
  if (head == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_ || impl_->appendOnly) return kQRVSAccessDenied;
  // The shape of a file is fixed when it is made: a head that would not
  // match the file (or that a later Open would refuse) is not written.
  if (head->recordCount != recordCount_ || head->valueSize != valueSize_ ||
      head->dataType != dataType_ || head->nextRecord >= recordCount_) {
    return kQRVSBadArgument;
  }
  const HRESULT intact = CheckUnchanged();
  if (intact != S_OK) return intact;
  StoreHeadWord(fileImage, qrvs::kHeadNextRecord, head->nextRecord);
  nextRecord_ = head->nextRecord;
  StoreHeadWord(fileImage, qrvs::kHeadAppendCount, head->appendCount);
  std::memcpy(fileImage + qrvs::kHeadReserved, head->reserved, sizeof head->reserved);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::ReadRecord(DWORD recordNo, tagQRVSTrFileDataRecVal* rec) const {
  if (rec == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (recordNo >= recordCount_) return kQRVSBadArgument;
  const uint8_t* p = RecordAt(recordNo);
  std::memset(rec, 0, sizeof *rec);
  rec->status = p[kQRVSTrRecStatus];
  rec->quality = Load32(p + kQRVSTrRecQuality);
  rec->recordTime = static_cast<QRVSTime32>(Load32(p + kQRVSTrRecTime));
  rec->dataType = dataType_;
  rec->valueSize = valueSize_;
  std::memcpy(rec->value, p + kQRVSTrRecValue, valueSize_);
  return S_OK;
}

namespace {

// The one place that writes a record's fields; the three reserved bytes
// after the status stay as they are.
void PutRecord(uint8_t* p, uint8_t status, uint32_t quality, QRVSTime32 time, const uint8_t* value,
               uint16_t valueSize) {
  p[kQRVSTrRecStatus] = status;
  Store32(p + kQRVSTrRecQuality, quality);
  Store32(p + kQRVSTrRecTime, static_cast<uint32_t>(time));
  if (value != nullptr) {
    std::memcpy(p + kQRVSTrRecValue, value, valueSize);
  } else {
    std::memset(p + kQRVSTrRecValue, 0, valueSize);
  }
}

}  // namespace

HRESULT CQRVSTrendFileAccess::WriteRecord(DWORD recordNo, const tagQRVSTrFileDataRecVal* rec) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_ || impl_->appendOnly) return kQRVSAccessDenied;
  if (rec == nullptr || recordNo >= recordCount_) return kQRVSBadArgument;
  PutRecord(RecordAt(recordNo), rec->status, rec->quality, rec->recordTime, rec->value, valueSize_);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::WriteNullVal(DWORD recordNo) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_ || impl_->appendOnly) return kQRVSAccessDenied;
  if (recordNo >= recordCount_) return kQRVSBadArgument;
  PutRecord(RecordAt(recordNo), 0, 0, 0, nullptr, valueSize_);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::AppendRecord(const tagQRVSTrFileDataRecVal* rec) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_) return kQRVSAccessDenied;
  if (rec == nullptr) return kQRVSBadArgument;
  // Only the image's head is compared here (no fstat): a file shortened
  // under the mapping shows as a faulted page at the latest when its head or
  // the record is touched, and Close checks the size.
  if (qrvs::MappingFaulted(impl_->guard) ||
      Load32(fileImage + qrvs::kHeadRecordCount) != recordCount_ ||
      Load16(fileImage + qrvs::kHeadDataType) != dataType_ ||
      Load16(fileImage + qrvs::kHeadValueSize) != valueSize_ ||
      Load32(fileImage + qrvs::kHeadNextRecord) != nextRecord_ || qrvs::MappingFaulted(impl_->guard)) {
    return kQRVSBadFormat;
  }
  const uint32_t next = nextRecord_;
  PutRecord(RecordAt(next), rec->status, rec->quality, rec->recordTime, rec->value, valueSize_);
  nextRecord_ = next + 1 == recordCount_ ? 0 : next + 1;
  StoreHeadWord(fileImage, qrvs::kHeadNextRecord, nextRecord_);
  StoreHeadWord(fileImage, qrvs::kHeadAppendCount, Load32(fileImage + qrvs::kHeadAppendCount) + 1u);
  return S_OK;
}

// ---- Walks -------------------------------------------------------------------
// Every walk reads nextRecord and the status bytes from the image and visits
// each slot at most once, so a call costs the distance it walks.

// GetBaseRecordNo and GetRecordNoforDir are defined inline in the header.
