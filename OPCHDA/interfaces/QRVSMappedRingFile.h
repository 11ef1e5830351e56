// The mapped ring file: what the trend, close and message file classes share
// of a store file they map whole (libQRVSvrCmn, exported so that the close
// files of the close-data library are built on it too). Each file kind keeps
// only its format: what its head must hold and what its records are.
//
// What an open object holds, and the rules it keeps:
//  - the file is opened by its path below the store without following a
//    link (QRVSOpenStoreFile), and only a regular file is taken: a
//    directory is kQRVSAccessDenied, anything else kQRVSBadFormat;
//  - the lock, from Open to Release: shared to read, exclusive to write, so
//    writers take turns and a reader never sees a record half written; the
//    size is taken once the lock is held;
//  - the head's shape is read and checked once, at Open, by the kind's own
//    rule, which also says what size the file must have; nothing of the
//    head is taken from the file again, so a head another program rewrites
//    cannot send a walk or a write outside the mapping;
//  - the mapping of the whole file, guarded against SIGBUS (QRVSMapGuard.h):
//    a read-write mapping is registered with its descriptor, so the guard
//    tells a store the file system refused (kQRVSWriteFault) from a file
//    that changed under it (kQRVSBadFormat). A writer that changes the file
//    only through Store maps it read-only. A reader of a kind that keeps
//    mappings (trend and close files: QRVSKeptMappings.h) may be handed the
//    mapping an earlier reader of this process made of the same file, same
//    size and shape; its descriptor and lock are still its own. Every other
//    object maps the file for itself and unmaps it at Release;
//  - changes through the descriptor (Store): only the blocks written are
//    written back, where a store into a mapping dirties the whole page of
//    the page cache it falls in (a large folio on recent kernels: the whole
//    file, for a small one, written back for one 20-byte record);
//  - write-back (fdatasync, after msync for a read-write image) with its
//    error returned, never dropped;
//  - one error mapping, QRKHResultFromErrno, for every system error.
#ifndef OPCHDA_INTERFACES_QRVSMAPPEDRINGFILE_H_
#define OPCHDA_INTERFACES_QRVSMAPPEDRINGFILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QRVSMapGuard.h"
#include "QRVSvrCmn.h"

namespace qrvs {

class KeptMappings;
struct KeptMapping;

// The process's kept mappings of close files (the close-data library's
// readers): 64 files and 256 MiB of mappings (32 MiB where addresses are 32
// bits wide). The trend files keep theirs apart, so that reads of one kind
// never push out the mappings of the other. Never destroyed.
QRVSVRCMN_API KeptMappings& CloseFileMappings() noexcept;

// What a file kind's head rule gives back: the size the file must have, and
// a word that names the head's shape (a kept mapping is handed out only for
// the same size and shape).
struct RingFileShape {
  uint64_t size = 0;
  uint64_t shape = 0;
};

// A kind's rule for its head: 0 and the shape, or the code to refuse the file
// with (kQRVSBadFormat for a head that breaks the format).
using RingHeadRule = HRESULT (*)(const uint8_t* head, void* context, RingFileShape* shape);

struct RingFileFormat {
  uint32_t headSize;  // bytes read for the rule, at most kMaxRingHeadSize
  RingHeadRule rule;
  void* context;  // handed to the rule, which may keep what it read of the head there
  // Readers may share mappings kept here (null: every object maps its own).
  KeptMappings* kept;
};
inline constexpr uint32_t kMaxRingHeadSize = 64;

// The file as Open found it under the lock.
struct RingFileFacts {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // ns since 1970; 0 where the system gives none, and for writers
  int64_t changedNs = 0;
};

// The change stamp of a file Open found as `facts`, of `size` bytes and
// with `changeCount` in its head: no appends of this process noted.
inline tagQRVSTrChangeStamp ChangeStampOf(const RingFileFacts& facts, uint64_t size,
                                          uint64_t changeCount) noexcept {
  tagQRVSTrChangeStamp stamp{};
  stamp.device = facts.device;
  stamp.inode = facts.inode;
  stamp.size = size;
  stamp.modifiedNs = facts.modifiedNs;
  stamp.changedNs = facts.changedNs;
  stamp.changeCount = changeCount;
  stamp.ownAppendsFrom = changeCount;
  return stamp;
}

// What an object does with the file it opens.
enum class RingFileAccess {
  kRead,       // reads: shared lock, read-only mapping, the file's times taken
  kWrite,      // stores into the image and through Store: exclusive lock, read-write mapping of its own
  kStoreOnly,  // changes the file only through Store: exclusive lock, read-only mapping
};

class QRVSVRCMN_API MappedRingFile {
 public:
  MappedRingFile() noexcept = default;
  ~MappedRingFile();  // Release
  MappedRingFile(const MappedRingFile&) = delete;
  MappedRingFile& operator=(const MappedRingFile&) = delete;

  // Opens, locks, checks the head with the kind's rule and maps the whole
  // file as `access` says. 0; the rule's code; kQRVSBadFormat for a file
  // shorter than its head or of another size than the rule says, or no
  // regular file; kQRVSAccessDenied for a directory; kQRVSOutOfMemory (no
  // mapping, no guard slot); the open's codes (QRVSOpenStoreFile). An
  // object that has a file open releases it first.
  HRESULT Open(const char* path, RingFileAccess access, const RingFileFormat& format) noexcept;
  // Writes `size` bytes at `offset` of the file through the descriptor
  // (needs write access); the image shows them at once, being a shared
  // mapping of the same pages. The file's size is looked at first, so a
  // store does not grow a file shortened under the object back (unless it
  // is shortened between the look and the write). 0; kQRVSBadFormat when
  // the file ends before the range does; kQRVSWriteFault when the system
  // wrote it not, or not whole (the bytes before the failure may be there),
  // also for every later FaultCode; kQRVSBadArgument for a range outside
  // the file; kQRVSAccessDenied without write access. A store is tried
  // after a failed one all the same, so that a writer can undo its steps.
  HRESULT Store(uint64_t offset, const void* bytes, size_t size) noexcept;
  // Makes what the object changed durable: a read-write image is handed to
  // the system (msync MS_ASYNC; FlushViewOfFile on Windows), then the file's
  // data and what of its metadata is needed to read them back reach the disk
  // (fdatasync; FlushFileBuffers on Windows). 0, or kQRVSWriteFault when
  // the system could not (also for an earlier write-back error the system
  // reports now).
  HRESULT WriteBack() noexcept;
  // What a file class's Close answers after its own checks gave `checked`:
  // a writer writes back in any case (what it wrote into pages that are
  // still the file's belongs on the disk all the same); the first failure.
  HRESULT WriteBackAfter(HRESULT checked) noexcept {
    if (!Writable()) return checked;
    const HRESULT written = WriteBack();
    return checked != S_OK ? checked : written;
  }
  // The guard's code, a failed Store, then the size: 0 while no page
  // faulted, every Store went in and the file has Open's size;
  // kQRVSWriteFault once a store was refused; kQRVSBadFormat once a page
  // vanished or the size changed.
  HRESULT CheckFile() const noexcept;
  // The guard's code, then a failed Store's (no system call): for the steps
  // of a write.
  HRESULT FaultCode() const noexcept {
    const HRESULT faulted = MappingFaultCode(guard_);
    return faulted != S_OK ? faulted : storeFault_;
  }
  // Unmaps (a kept mapping is left for later readers, or dropped with
  // `changed`), lets the lock go and closes; nothing is written back.
  void Release(bool changed = false) noexcept;

  bool IsOpen() const noexcept { return image_ != nullptr; }
  uint8_t* Image() const noexcept { return image_; }
  uint64_t Size() const noexcept { return facts_.size; }
  bool Writable() const noexcept { return access_ != RingFileAccess::kRead; }
  // The change stamp of the open file at `changeCount` (ChangeStampOf): a
  // reader's times are those Open found under the lock; a writer, which
  // takes none at Open, asks for them now. 0, or the system's code.
  HRESULT ChangeStamp(uint64_t changeCount, tagQRVSTrChangeStamp* stamp) const noexcept;
  int Descriptor() const noexcept { return fd_; }
  const RingFileFacts& Facts() const noexcept { return facts_; }

 private:
  // A reader's open through the descriptor kept with the mapping of `path`;
  // false (nothing held) when there is none or it no longer proves out.
  bool OpenKept(const char* path, const RingFileFormat& format) noexcept;

  int fd_ = -1;
  MapGuardSlot guard_ = kNoMapGuard;
  uint8_t* image_ = nullptr;
  KeptMappings* keptIn_ = nullptr;
  KeptMapping* kept_ = nullptr;  // the kept mapping the image is, or null
  RingFileFacts facts_;
  RingFileAccess access_ = RingFileAccess::kRead;
  HRESULT storeFault_ = S_OK;
};

// Stores that publish something in a mapped file are made whole (one
// aligned word or byte) and in program order: the compiler moves no store
// across them, so a process killed between any two instructions leaves the
// old value or the new one, and every store before it.
inline void StoreWhole32(uint8_t* p, uint32_t value) noexcept {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the files are little-endian");
  std::atomic_signal_fence(std::memory_order_seq_cst);
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), value, __ATOMIC_RELEASE);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline void StoreWhole64(uint8_t* p, uint64_t value) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  __atomic_store_n(reinterpret_cast<uint64_t*>(p), value, __ATOMIC_RELEASE);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline void StoreWholeByte(uint8_t* p, uint8_t value) noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  __atomic_store_n(p, value, __ATOMIC_RELEASE);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace qrvs

#endif  // OPCHDA_INTERFACES_QRVSMAPPEDRINGFILE_H_
