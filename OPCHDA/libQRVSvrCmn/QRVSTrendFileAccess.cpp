// Trend file access: the whole file is mapped, so the image is the file.
// The open, the lock, the mapping (kept for readers), the guard and the
// write-back are the mapped ring file's (QRVSMappedRingFile.h); what is this
// file's own is the trend format's head rule, the change counter, the note
// of this process's appends and the records.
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
// would keep the file from being shortened or deleted. A kept mapping holds
// nothing of the file but its pages: it is MAP_SHARED, so it shows what the
// file holds now, whoever wrote it, and needs no proof beyond the identity.
//
// The object writes what it writes itself (the counter, appends, records,
// the head) through its descriptor (MappedRingFile::Store), so that only
// the blocks written are written back, not the whole page of the page
// cache a store into the mapping would dirty; an append-only object writes
// nothing else and maps the file read-only. Close makes every change
// durable with one data sync.
//
// The change counter (head bytes 16-23, 64 bits) is what proves that what a
// reader kept of a file (the data-access library's readable view) still
// describes it:
//  - an object with write access adds one to it at Open, under the
//    exclusive lock and before the caller can write anything, so every
//    change to the file by a writer of this system (appends, replaces,
//    deletes, bytes written into fileImage) is made under a counter value no
//    reader has seen;
//  - a reader takes it from the head under the shared lock, during which no
//    writer of this system can change the file; equal counters (with the
//    same device, inode, size and shape) mean nothing was changed since;
//  - the file's times are no proof: writes through a mapping do not stamp
//    them on tmpfs, nor on other file systems while the pages written are
//    still dirty. They are compared as well, and can only refuse;
//  - 64 bits never come round again (2^64 changes: 584 years at a billion
//    changes a second), so equal means equal. Files made by earlier versions
//    hold 0 there and are read as before.
// Appends of this process are noted (below), so that a reader of this
// process can take the records it appended itself from the head instead of
// reading the whole file again.
//
// The slots form a ring in write order. `nextRecord` is the slot the next
// append writes, so the newest written slot is nextRecord - 1 and, once the
// ring has wrapped, the oldest is nextRecord. Before it wraps, the slots from
// nextRecord on are still empty (status 0) and belong to no status, so the
// same order holds: a slot's age is its distance forward from nextRecord.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

#include "QRVSInternal.h"
#include "QRVSKeptMappings.h"
#include "QRVSMappedRingFile.h"

using qrvs::Load16;
using qrvs::Load32;

namespace {

// ---- This process's note of its own appends -------------------------------------
// Per file (device, inode): the counter values an unbroken run of
// append-only objects of this process went from and to, and the times the
// first reader of this process to look since the last of them found. A run
// goes on while each append-only object finds the counter where the one
// before it left it, and the times as that reader found them; any other
// change moves the counter past `to` and so ends the run for every reader.
// The times are a reader's, not the appender's: a writer that set or looked
// at them would make the system write the inode with every append's data
// sync (a look at a file's times makes its next write stamp them anew at
// the fine clock, on file systems with such stamps). A reader that finds
// the run's times unchanged knows that no program outside the rules wrote
// since the first look after the run's last append (on those file systems
// any write after a look changes the times); a write made between that
// append and that look is seen only by what stepped the counter. The note
// is bounded: when it is full it is dropped whole, which only makes readers
// read files again.
#ifndef _WIN32
struct OwnAppends {
  uint64_t from = 0;   // the counter before the first append of the run
  uint64_t to = 0;     // the counter the last one left
  bool timed = false;  // a reader has looked since that append, and found:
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
constexpr size_t kMaxNotes = 4096;

std::mutex g_noteMutex;
std::unordered_map<FileKey, OwnAppends, FileKeyHash>* g_notes = nullptr;  // never freed: used until exit


// The times an append-only object's Open found, taken only where a reader
// has timed the run (whose look already makes the next write stamp them).
struct OpenedTimes {
  bool taken = false;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
};

// Whether a reader timed the run of the file since its last append.
bool RunIsTimed(const FileKey& key) noexcept {
  std::lock_guard<std::mutex> lock(g_noteMutex);
  if (g_notes == nullptr) return false;
  const auto it = g_notes->find(key);
  return it != g_notes->end() && it->second.timed;
}

// An append-only object of this process closes with 0, still under the
// lock: Open found the file at counter `left` - 1 (and the times `opened`),
// and the object left it at `left`.
void NoteOwnAppend(const FileKey& key, uint64_t left, const OpenedTimes& opened) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_noteMutex);
    if (g_notes == nullptr) g_notes = new std::unordered_map<FileKey, OwnAppends, FileKeyHash>();
    if (g_notes->size() >= kMaxNotes && g_notes->find(key) == g_notes->end()) g_notes->clear();
    OwnAppends& n = (*g_notes)[key];
    const uint64_t found = left - 1;
    const bool timesKept = !n.timed || (opened.taken && n.modifiedNs == opened.modifiedNs &&
                                        n.changedNs == opened.changedNs);
    const bool goesOn = n.to == found && n.to != n.from && timesKept;
    if (!goesOn) n.from = found;
    n.to = left;
    n.timed = false;
  } catch (...) {
    // No note: readers read the file again.
    std::lock_guard<std::mutex> lock(g_noteMutex);
    if (g_notes != nullptr) g_notes->erase(key);
  }
}
#endif

// The head's fields as the rule read them at Open, under the lock.
struct TrendHead {
  uint32_t nextRecord;
  uint32_t recordCount;
  uint16_t dataType;
  uint16_t valueSize;
  uint64_t changeCount;
};

// The trend format's rule for its head (doc/file-formats.md#trend-file).
HRESULT CheckTrendHead(const uint8_t* head, void* context, qrvs::RingFileShape* shape) {
  TrendHead& h = *static_cast<TrendHead*>(context);
  h.nextRecord = Load32(head + kQRVSTrHeadNextRecord);
  h.recordCount = Load32(head + kQRVSTrHeadRecordCount);
  h.dataType = Load16(head + kQRVSTrHeadDataType);
  h.valueSize = Load16(head + kQRVSTrHeadValueSize);
  h.changeCount = qrvs::Load64(head + kQRVSTrHeadChangeCount);
  if (!QRVSTrendShapeIsValid(h.recordCount, h.dataType, h.valueSize)) return kQRVSBadFormat;
  if (h.nextRecord >= h.recordCount) return kQRVSBadFormat;
  shape->size = QRVSTrendFileSize(h.recordCount, h.valueSize);
  shape->shape = h.recordCount | (static_cast<uint64_t>(h.dataType) << 32) |
                 (static_cast<uint64_t>(h.valueSize) << 48);
  return S_OK;
}

// The head's first three words as one write: nextRecord, recordCount (as
// it is) and appendCount. One write within the head's page, which the
// system copies whole, so a process killed at any point leaves all three
// old or all three new, and never a nextRecord that names a record not yet
// written.
struct HeadWords {
  uint8_t bytes[12];
  HeadWords(uint32_t nextRecord, uint32_t recordCount, uint32_t appendCount) noexcept : bytes{} {
    qrvs::Store32(bytes + kQRVSTrHeadNextRecord, nextRecord);
    qrvs::Store32(bytes + kQRVSTrHeadRecordCount, recordCount);
    qrvs::Store32(bytes + kQRVSTrHeadAppendCount, appendCount);
  }
};
static_assert(kQRVSTrHeadNextRecord == 0 && kQRVSTrHeadRecordCount == 4 && kQRVSTrHeadAppendCount == 8,
              "the head's three words lie together");

// A record encoded for writing; its reserved bytes (after the status) are
// never written, so they stay as they are in the file.
struct RecordFields {
  uint8_t bytes[kQRVSTrRecordFixedSize + kQRVSTrMaxValueSize] = {};
};

}  // namespace

struct CQRVSTrendFileAccess::Impl {
  // The open file, its lock and its mapping (or a kept one, for a reader).
  qrvs::MappedRingFile file;
  bool appendOnly = false;
  // The head's change counter: as found, for a reader; after the object's
  // own step, for a writer (which found changeCount - 1).
  uint64_t changeCount = 0;
#ifndef _WIN32
  OpenedTimes opened;  // an append-only object's, for the note
#endif
};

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
  const bool appendOnly = writable && (flags & kQRVSOpenAppendOnly) != 0;
  Impl* impl = new (std::nothrow) Impl;
  if (impl == nullptr) return kQRVSOutOfMemory;
  // No link below the base path is followed, so none leads to a file outside
  // the store. Readers share the mappings kept of the same file; an
  // append-only object changes the file only through its descriptor.
  TrendHead head{};
  const qrvs::RingFileFormat format{kQRVSTrHeadSize, CheckTrendHead, &head, &qrvs::TrendFileMappings()};
  const qrvs::RingFileAccess mode = !writable   ? qrvs::RingFileAccess::kRead
                                    : appendOnly ? qrvs::RingFileAccess::kStoreOnly
                                                 : qrvs::RingFileAccess::kWrite;
  const HRESULT opened = impl->file.Open(path, mode, format);
  if (opened != S_OK) {
    delete impl;
    return opened;
  }
  impl->appendOnly = appendOnly;
  impl->changeCount = writable ? head.changeCount + 1 : head.changeCount;
#ifndef _WIN32
  // The times the note's run is checked against, before this object writes.
  const qrvs::RingFileFacts& facts = impl->file.Facts();
  if (appendOnly && RunIsTimed(FileKey{facts.device, facts.inode})) {
    qrvs::RingFileFacts now;
    bool regular = false, directory = false;
    if (qrvs::FactsOf(impl->file.Descriptor(), true, &now, &regular, &directory) == 0) {
      impl->opened = OpenedTimes{true, now.modifiedNs, now.changedNs};
    }
  }
#endif
  // Before the caller can write anything, under the exclusive lock: a
  // reader that kept what it read at the old value reads the file again.
  // A counter the file did not take fails every later step and Close
  // (FaultCode), as a refused store into the image did.
  if (writable) {
    uint8_t counter[8];
    qrvs::Store64(counter, impl->changeCount);
    (void)impl->file.Store(kQRVSTrHeadChangeCount, counter, sizeof counter);
  }
  impl_ = impl;
  fileImage = impl->file.Image();
  fileSize_ = impl->file.Size();
  recordCount_ = head.recordCount;
  recordSize_ = QRVSTrendRecordSize(head.valueSize);
  nextRecord_ = head.nextRecord;
  dataType_ = head.dataType;
  valueSize_ = head.valueSize;
  writable_ = writable;
  std::memcpy(fileName, path, pathLength + 1);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::Close() {
  HRESULT hr = S_OK;
  if (impl_ != nullptr) {
    hr = impl_->file.WriteBackAfter(CheckUnchanged());
#ifndef _WIN32
    // Still under the lock, so no other writer comes between. An object
    // that failed leaves no note: its step of the counter ends the run.
    if (writable_ && impl_->appendOnly && hr == S_OK) {
      const qrvs::RingFileFacts& facts = impl_->file.Facts();
      NoteOwnAppend(FileKey{facts.device, facts.inode}, impl_->changeCount, impl_->opened);
    }
#endif
    impl_->file.Release(hr != S_OK);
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
  const HRESULT checked = impl_->file.CheckFile();
  if (checked != S_OK) return checked;
  if (Load32(fileImage + kQRVSTrHeadRecordCount) != recordCount_ ||
      Load16(fileImage + kQRVSTrHeadDataType) != dataType_ ||
      Load16(fileImage + kQRVSTrHeadValueSize) != valueSize_ ||
      Load32(fileImage + kQRVSTrHeadNextRecord) != nextRecord_) {
    return kQRVSBadFormat;
  }
  // The size check above may have come before a fault that it caused no
  // page of its own to see; a page touched by the loads above has been
  // looked at now.
  return impl_->file.FaultCode();
}

HRESULT CQRVSTrendFileAccess::GetChangeStamp(tagQRVSTrChangeStamp* stamp) const {
  if (stamp == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
#ifdef _WIN32
  return E_NOTIMPL;
#else
  const HRESULT stamped = impl_->file.ChangeStamp(impl_->changeCount, stamp);
  if (stamped != S_OK || writable_) return stamped;
  const qrvs::RingFileFacts& facts = impl_->file.Facts();
  std::lock_guard<std::mutex> lock(g_noteMutex);
  if (g_notes != nullptr) {
    const auto it = g_notes->find(FileKey{facts.device, facts.inode});
    // The run counts only while it is the latest change and the file's times
    // are still those the first reader since its last append found (this
    // reader, if none looked before it).
    if (it != g_notes->end() && it->second.to == impl_->changeCount) {
      OwnAppends& n = it->second;
      if (!n.timed) {
        n.timed = true;
        n.modifiedNs = facts.modifiedNs;
        n.changedNs = facts.changedNs;
      }
      if (n.modifiedNs == facts.modifiedNs && n.changedNs == facts.changedNs) stamp->ownAppendsFrom = n.from;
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
  head->appendCount = Load32(fileImage + kQRVSTrHeadAppendCount);
  head->dataType = dataType_;
  head->valueSize = valueSize_;
  head->changeCount = qrvs::Load64(fileImage + kQRVSTrHeadChangeCount);
  std::memcpy(head->reserved, fileImage + kQRVSTrHeadReserved, sizeof head->reserved);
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
  HRESULT hr = CheckUnchanged();
  if (hr != S_OK) return hr;
  const HeadWords words(head->nextRecord, recordCount_, head->appendCount);
  if ((hr = impl_->file.Store(0, words.bytes, sizeof words.bytes)) != S_OK) return hr;
  nextRecord_ = head->nextRecord;
  return impl_->file.Store(kQRVSTrHeadReserved, head->reserved, sizeof head->reserved);
}

HRESULT CQRVSTrendFileAccess::ReadRecord(DWORD recordNo, tagQRVSTrFileDataRecVal* rec) const {
  if (rec == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (recordNo >= recordCount_) return kQRVSBadArgument;
  std::memset(rec, 0, sizeof *rec);
  QRVSDecodeTrendRecord(RecordAt(recordNo), valueSize_, rec);
  rec->dataType = dataType_;
  rec->valueSize = valueSize_;
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::StoreStatus(DWORD recordNo, uint8_t status) {
  return impl_->file.Store(kQRVSTrHeadSize + static_cast<uint64_t>(recordNo) * recordSize_ + kQRVSTrRecStatus,
                           &status, 1);
}

HRESULT CQRVSTrendFileAccess::StoreFields(DWORD recordNo, uint32_t quality, QRVSTime32 time,
                                          const uint8_t* value) {
  RecordFields record;
  QRVSEncodeTrendRecord(record.bytes, 0, quality, time, value, valueSize_);
  return impl_->file.Store(kQRVSTrHeadSize + static_cast<uint64_t>(recordNo) * recordSize_ + kQRVSTrRecQuality,
                           record.bytes + kQRVSTrRecQuality, recordSize_ - kQRVSTrRecQuality);
}

HRESULT CQRVSTrendFileAccess::WriteRecord(DWORD recordNo, const tagQRVSTrFileDataRecVal* rec) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_ || impl_->appendOnly) return kQRVSAccessDenied;
  if (rec == nullptr || recordNo >= recordCount_) return kQRVSBadArgument;
  const HRESULT hr = StoreStatus(recordNo, rec->status);
  return hr != S_OK ? hr : StoreFields(recordNo, rec->quality, rec->recordTime, rec->value);
}

HRESULT CQRVSTrendFileAccess::WriteNullVal(DWORD recordNo) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_ || impl_->appendOnly) return kQRVSAccessDenied;
  if (recordNo >= recordCount_) return kQRVSBadArgument;
  const HRESULT hr = StoreStatus(recordNo, 0);
  return hr != S_OK ? hr : StoreFields(recordNo, 0, 0, nullptr);
}

HRESULT CQRVSTrendFileAccess::AppendRecord(const tagQRVSTrFileDataRecVal* rec) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_) return kQRVSAccessDenied;
  if (rec == nullptr) return kQRVSBadArgument;
  // Only the image's head is compared here: a file shortened under the
  // object shows as a faulted page when its head is touched, or to the
  // size check of the first write (Store), and Close checks the size.
  const uint32_t appendCount = Load32(fileImage + kQRVSTrHeadAppendCount);
  const bool headKept = Load32(fileImage + kQRVSTrHeadRecordCount) == recordCount_ &&
                        Load16(fileImage + kQRVSTrHeadDataType) == dataType_ &&
                        Load16(fileImage + kQRVSTrHeadValueSize) == valueSize_ &&
                        Load32(fileImage + kQRVSTrHeadNextRecord) == nextRecord_;
  HRESULT hr = impl_->file.FaultCode();
  if (hr != S_OK) return hr;
  if (!headKept) return kQRVSBadFormat;
  // The slot is emptied, filled but for its status, given its status, and
  // only then counted in the head; each write is checked before the next.
  // A write the system refuses (a full disk, or a full copy-on-write file
  // system, has no block for it) leaves the steps before it: so a failed
  // append leaves the slot unreadable and the head as it was, as a process
  // killed at that step would, and is answered with kQRVSWriteFault.
  // Emptied first so that a record half overwritten never reads as one (the
  // oldest, once the ring is full, is given up for the new one either way).
  const uint32_t next = nextRecord_;
  if ((hr = StoreStatus(next, 0)) != S_OK) return hr;
  if ((hr = StoreFields(next, rec->quality, rec->recordTime, rec->value)) != S_OK) return hr;
  if ((hr = StoreStatus(next, rec->status)) != S_OK) return hr;
  const uint32_t after = next + 1 == recordCount_ ? 0 : next + 1;
  const HeadWords counted(after, recordCount_, appendCount + 1u);
  if ((hr = impl_->file.Store(0, counted.bytes, sizeof counted.bytes)) != S_OK) {
    // A write cut short may have left part of the head: the slot is emptied
    // again and the head put back where the file still takes writes, so
    // that the record of a failed append reads neither as the oldest record
    // nor as the newest.
    (void)StoreStatus(next, 0);
    const HeadWords before(next, recordCount_, appendCount);
    (void)impl_->file.Store(0, before.bytes, sizeof before.bytes);
    return hr;
  }
  nextRecord_ = after;
  return S_OK;
}

// ---- Walks -------------------------------------------------------------------
// Every walk reads nextRecord and the status bytes from the image and visits
// each slot at most once, so a call costs the distance it walks.

// GetBaseRecordNo and GetRecordNoforDir are defined inline in the header.
