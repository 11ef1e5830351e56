// Close file access: the whole file is mapped, so the image is the file.
//
// Built on the storage library's mapped ring file (QRVSMappedRingFile.h),
// whose rules it keeps, as the trend files do:
//  - cooperating readers and writers take the file's lock (shared to read,
//    exclusive to write) from Open to Close, so a reader never sees a record
//    half written and nextRecord cannot move while an object holds the file;
//  - another program that ignores the lock may still shorten or rewrite the
//    file: the mapping is guarded (QRVSMapGuard.h), so a page that vanished
//    reads as zeros instead of raising SIGBUS, and the object, which never
//    takes the head's shape or nextRecord from the image after Open, checks
//    the file before every write and at Close (CheckUnchanged).
// What is this file's own: the head's rule (CheckCloseHead), the change
// counter and the records.
//
// Readers share mappings across objects, as trend files do (a kept mapping
// of the same file, size and shape, unmarked by the guard); writers map the
// file for themselves. The change counter (head bytes 24-31, 64 bits) proves
// what a reader kept of the file (the data-access library's readable view)
// as it does for trend files: an object with write access adds one to it at
// Open, under the exclusive lock and before the caller can write anything,
// so every change by a writer of this system (the engine's records, the
// library's appends, replaces and delete marks) is made under a counter
// value no reader has seen. Files made before it was kept hold 0 there.
//
// The slots form a ring in write order: nextRecord is the slot the next new
// record takes, the newest record is the slot before it, and once the ring
// has wrapped the oldest is nextRecord itself. Unwritten slots (status 0)
// belong to no walk.
#include <cstring>
#include <new>

#include "QRKCloseInternal.h"
#include "QRVSMappedRingFile.h"
#include "QRVSvrCmn.h"

using qrkclose::Load32;

// The storage library's codes, which the open and the guard answer, are this
// library's own.
static_assert(kQRKCloseWriteFault == kQRVSWriteFault && kQRKCloseBadFormat == kQRVSBadFormat &&
                  kQRKCloseAccessDenied == kQRVSAccessDenied && kQRKCloseOutOfMemory == kQRVSOutOfMemory &&
                  kQRKCloseInvalidHandle == kQRVSInvalidHandle && kQRKCloseBadArgument == kQRVSBadArgument,
              "the storage library's codes");

struct CQRKHDACloseDataFile::Impl {
  // The open file, its lock and its mapping (or a kept one, for a reader).
  qrvs::MappedRingFile file;
  // The head's change counter: as found, for a reader; after the object's
  // own step, for a writer (which found changeCount - 1).
  uint64_t changeCount = 0;
};

namespace {

// The head's shape as the rule read it at Open, and the file type the
// caller asked for.
struct CloseHead {
  DWORD fileType;
  uint32_t recordCount;
  uint32_t nextRecord;
  uint64_t changeCount;
};

// The close format's rule for its head (doc/file-formats.md, "Close file").
HRESULT CheckCloseHead(const uint8_t* head, void* context, qrvs::RingFileShape* shape) {
  CloseHead& h = *static_cast<CloseHead*>(context);
  const QRKCloseHead fields = QRKCloseDecodeHead(head);
  if (!QRKCloseIsMagic(head) || fields.version != kQRKCloseFormatVersion) return kQRKCloseBadFormat;
  h.recordCount = fields.recordCount;
  h.nextRecord = fields.nextRecord;
  h.changeCount = fields.changeCount;
  if (h.recordCount == 0 || h.recordCount > kQRKCloseMaxRecordCount || h.nextRecord >= h.recordCount) {
    return kQRKCloseBadFormat;
  }
  if (fields.fileType != h.fileType) return kQRKCloseBadArgument;
  shape->size = QRKCloseFileSize(h.recordCount);
  shape->shape = h.recordCount;
  return S_OK;
}

// A kill can stop the writer between any two instructions, and what it
// stored into the shared mapping stays in the file. So the stores that
// publish something are made whole (one aligned word or byte) and in
// program order: the compiler may move no store across them (the same
// thread's stores reach the mapping in the order they are made).
//
// A 32-bit word of the image at a multiple of four (head words, an entry's
// quality and held words: entries lie at 40 + 100 n) stored whole, after
// every store before it and before every store after it.
void StoreWord(uint8_t* image, uint32_t offset, uint32_t value) noexcept {
  qrvs::StoreWhole32(image + offset, value);
}

// An entry's status byte, in the same way.
void StoreStatus(uint8_t* entry, uint8_t status) noexcept {
  qrvs::StoreWholeByte(entry + kQRKCloseEntryStatus, status);
}

// Changes one aggregate of an entry in place, from `updated` (a copy of the
// entry with the value, its held bit and the quality changed): the value
// fields first, then the quality and held words, so a writer killed half
// way leaves an added value not yet held, never a held bit before its
// value. Each step is checked before the next: a store the file system
// refused (no block for the page) stops the change there, with the guard's
// code.
HRESULT StoreValueThenHeld(uint8_t* entry, const uint8_t* updated, const qrvs::MappedRingFile& file) noexcept {
  std::memcpy(entry + kQRKCloseEntryCount, updated + kQRKCloseEntryCount,
              kQRKCloseEntryStatus - kQRKCloseEntryCount);
  HRESULT hr = file.FaultCode();
  if (hr != S_OK) return hr;
  StoreWord(entry, kQRKCloseEntryQuality, Load32(updated + kQRKCloseEntryQuality));
  if ((hr = file.FaultCode()) != S_OK) return hr;
  StoreWord(entry, kQRKCloseEntryHeld, Load32(updated + kQRKCloseEntryHeld));
  return file.FaultCode();
}

}  // namespace

CQRKHDACloseDataFile::CQRKHDACloseDataFile() noexcept
    : fileName{}, fileImage(nullptr), impl_(nullptr), fileSize_(0), recordCount_(0),
      nextRecord_(0), fileType_(0), writable_(false) {}

CQRKHDACloseDataFile::~CQRKHDACloseDataFile() { Close(); }

HRESULT CQRKHDACloseDataFile::Open(const char* path, DWORD access, DWORD disposition,
                                   DWORD fileType) {
  if (path == nullptr || path[0] == '\0') return kQRKCloseBadArgument;
  if (disposition != kQRKCloseOpenExisting) return kQRKCloseBadArgument;
  if (access != kQRKCloseGenericRead && access != kQRKCloseGenericReadWrite) {
    return kQRKCloseBadArgument;
  }
  if (!QRKCloseIsFileType(fileType)) return kQRKCloseBadArgument;
  const size_t pathLength = strnlen(path, MAX_PATH);
  if (pathLength >= MAX_PATH) return kQRKCloseNameTooLong;

  Close();

  const bool writable = access == kQRKCloseGenericReadWrite;
  Impl* impl = new (std::nothrow) Impl;
  if (impl == nullptr) return kQRKCloseOutOfMemory;
  // No link below the base path is followed, so none leads to a file
  // outside the store.
  // Readers share the mappings kept of the same file.
  CloseHead head{fileType, 0, 0, 0};
  const qrvs::RingFileFormat format{kQRKCloseImageHeadSize, CheckCloseHead, &head, &qrvs::CloseFileMappings()};
  const HRESULT opened = impl->file.Open(path, writable ? qrvs::RingFileAccess::kWrite : qrvs::RingFileAccess::kRead, format);
  if (opened != S_OK) {
    delete impl;
    return opened;
  }
  // Before the caller can write anything, under the exclusive lock: a
  // reader that kept what it read at the old value reads the file again.
  impl->changeCount = writable ? head.changeCount + 1 : head.changeCount;
  if (writable) qrvs::StoreWhole64(impl->file.Image() + kQRKCloseHeadChangeCount, impl->changeCount);
  impl_ = impl;
  fileImage = impl->file.Image();
  fileSize_ = impl->file.Size();
  recordCount_ = head.recordCount;
  nextRecord_ = head.nextRecord;
  fileType_ = fileType;
  writable_ = writable;
  std::memcpy(fileName, path, pathLength + 1);
  return S_OK;
}

HRESULT CQRKHDACloseDataFile::Close() {
  HRESULT hr = S_OK;
  if (impl_ != nullptr) {
    hr = impl_->file.WriteBackAfter(CheckUnchanged());
    impl_->file.Release(hr != S_OK);
    delete impl_;
  }
  impl_ = nullptr;
  fileImage = nullptr;
  fileName[0] = '\0';
  fileSize_ = 0;
  recordCount_ = 0;
  nextRecord_ = 0;
  fileType_ = 0;
  writable_ = false;
  return hr;
}

namespace {

bool HeadMatches(const uint8_t* image, uint32_t recordCount, uint32_t nextRecord,
                 DWORD fileType) noexcept {
  const QRKCloseHead head = QRKCloseDecodeHead(image);
  return head.recordCount == recordCount && head.nextRecord == nextRecord && head.fileType == fileType &&
         head.version == kQRKCloseFormatVersion && QRKCloseIsMagic(image);
}

}  // namespace

HRESULT CQRKHDACloseDataFile::CheckUnchanged() const {
  if (fileImage == nullptr || impl_ == nullptr) return kQRKCloseInvalidHandle;
  const HRESULT checked = impl_->file.CheckFile();
  if (checked != S_OK) return checked;
  if (!HeadMatches(fileImage, recordCount_, nextRecord_, fileType_)) return kQRKCloseBadFormat;
  // The loads above may have touched a page that vanished after the fstat.
  return impl_->file.FaultCode();
}

HRESULT CQRKHDACloseDataFile::GetChangeStamp(tagQRVSTrChangeStamp* stamp) const {
  if (stamp == nullptr) return kQRKCloseBadArgument;
  if (fileImage == nullptr || impl_ == nullptr) return kQRKCloseInvalidHandle;
#ifdef _WIN32
  return E_NOTIMPL;
#else
  // No note of this process's own writes is kept for close files: every
  // change takes a reader's view again.
  return impl_->file.ChangeStamp(impl_->changeCount, stamp);
#endif
}

HRESULT CQRKHDACloseDataFile::ReadFileHead(tagQRKCloseDataInfo* head) const {
  if (head == nullptr) return kQRKCloseBadArgument;
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  uint8_t bytes[kQRKCloseImageHeadSize];
  std::memcpy(bytes, fileImage, sizeof bytes);
  QRKCloseHead fields = QRKCloseDecodeHead(bytes);
  fields.fileType = fileType_;
  fields.nextRecord = nextRecord_;
  fields.recordCount = recordCount_;
  QRKCloseEncodeHead(fields, bytes);
  std::memcpy(static_cast<void*>(head), bytes, sizeof *head);
  return S_OK;
}

HRESULT CQRKHDACloseDataFile::ReadRecord(DWORD recordNo, CQRKCloseDataRec* rec) const {
  if (rec == nullptr) return kQRKCloseBadArgument;
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  if (recordNo >= recordCount_) return kQRKCloseBadRecord;
  const uint8_t* entry = EntryAt(recordNo);
  auto* out = reinterpret_cast<uint8_t*>(rec);
  std::memset(out, 0, sizeof *rec);
  std::memcpy(out, entry, kQRKCloseImageEntrySize);
  rec->closeTime = QRKCloseEntryTimeOf(entry);
  rec->quality = QRKCloseEntryQualityOf(entry);
  rec->status = QRKCloseEntryStatusOf(entry);
  // Entry bytes 96..99 (status, reserved) are no aggregate data.
  std::memset(out + kQRKCloseEntryStatus, 0, kQRKCloseImageEntrySize - kQRKCloseEntryStatus);
  return S_OK;
}

uint32_t CQRKHDACloseDataFile::SlotForNewRecord(bool* advance) const noexcept {
  const uint32_t newest = nextRecord_ == 0 ? recordCount_ - 1 : nextRecord_ - 1;
  // A fresh file has moved neither word; in any other the newest slot was
  // written, unless its writer stopped after the head moved on and before
  // the status byte was stored.
  const bool fresh = nextRecord_ == 0 && Load32(fileImage + kQRKCloseHeadAppendCount) == 0;
  if (!fresh && EntryAt(newest)[kQRKCloseEntryStatus] == 0) {
    *advance = false;
    return newest;
  }
  *advance = true;
  return nextRecord_;
}

HRESULT CQRKHDACloseDataFile::PublishEntry(uint32_t slot, bool advance, const uint8_t* entry) noexcept {
  uint8_t* target = EntryAt(slot);
  // Each step is stored before the next begins (a kill between any two
  // leaves one of the states below), and only whole head words are stored:
  //   1. the slot reads as unwritten (a record it held was the oldest, or
  //      the one being replaced);
  //   2. the head counts the slot (the newest slot is now an unwritten one,
  //      which the next writer takes again);
  //   3. the entry's bytes but its status;
  //   4. the status byte: the record is there, whole.
  // Each step is also checked before the next: a store the file system
  // refuses (a full disk, or a full copy-on-write file system, has no block
  // for its page) lands nowhere and the steps before it stay, so a write
  // that fails leaves one of those states too, never a record.
  StoreStatus(target, 0);
  HRESULT hr = impl_->file.FaultCode();
  if (hr != S_OK) return hr;
  if (advance) {
    const uint32_t after = slot + 1 == recordCount_ ? 0 : slot + 1;
    StoreWord(fileImage, kQRKCloseHeadNextRecord, after);
    StoreWord(fileImage, kQRKCloseHeadAppendCount, Load32(fileImage + kQRKCloseHeadAppendCount) + 1u);
    if ((hr = impl_->file.FaultCode()) != S_OK) return hr;
    nextRecord_ = after;
  }
  std::memcpy(target, entry, kQRKCloseEntryStatus);
  std::memcpy(target + kQRKCloseEntryStatus + 1, entry + kQRKCloseEntryStatus + 1,
              kQRKCloseImageEntrySize - kQRKCloseEntryStatus - 1);
  if ((hr = impl_->file.FaultCode()) != S_OK) return hr;
  StoreStatus(target, entry[kQRKCloseEntryStatus]);
  return impl_->file.FaultCode();
}

HRESULT CQRKHDACloseDataFile::WriteAggregateID(int32_t time, DWORD quality, DWORD aggregateId,
                                               const VARIANT* value) {
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  if (!writable_) return kQRKCloseAccessDenied;
  if (value == nullptr || time < 0) return kQRKCloseBadArgument;
  if (QRKCloseFindStoredAggregate(aggregateId) == nullptr) return kQRKCloseAggregateNotHeld;
  // The whole check, size included, before every write: a record written
  // into a file that was shortened or replaced would be lost unnoticed.
  const HRESULT intact = CheckUnchanged();
  if (intact != S_OK) return intact;
  const uint32_t newest = nextRecord_ == 0 ? recordCount_ - 1 : nextRecord_ - 1;
  uint8_t* entry = EntryAt(newest);
  if (QRKCloseEntryStatusOf(entry) == kQRKCloseStatusValid && QRKCloseEntryTimeOf(entry) == time) {
    // Into a copy first, so a refused value leaves the record as it was.
    uint8_t updated[kQRKCloseImageEntrySize];
    std::memcpy(updated, entry, sizeof updated);
    const HRESULT hr = qrkclose::PutAggregate(updated, aggregateId, value);
    if (hr != S_OK) return hr;
    QRKCloseSetEntryQuality(updated, quality);
    return StoreValueThenHeld(entry, updated, impl_->file);
  }
  uint8_t fresh[kQRKCloseImageEntrySize] = {};
  QRKCloseSetEntryTime(fresh, time);
  QRKCloseSetEntryQuality(fresh, quality);
  const HRESULT hr = qrkclose::PutAggregate(fresh, aggregateId, value);
  if (hr != S_OK) return hr;
  fresh[kQRKCloseEntryStatus] = kQRKCloseStatusValid;
  bool advance = true;
  const uint32_t slot = SlotForNewRecord(&advance);
  return PublishEntry(slot, advance, fresh);
}

HRESULT CQRKHDACloseDataFile::WriteRecord(int32_t time, DWORD quality, DWORD count,
                                          const DWORD* aggregateIds, const VARIANT* values) {
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  if (!writable_) return kQRKCloseAccessDenied;
  if (time < 0 || (count != 0 && (aggregateIds == nullptr || values == nullptr))) {
    return kQRKCloseBadArgument;
  }
  uint8_t fresh[kQRKCloseImageEntrySize] = {};
  QRKCloseSetEntryTime(fresh, time);
  QRKCloseSetEntryQuality(fresh, quality);
  for (DWORD i = 0; i < count; ++i) {
    if (QRKCloseFindStoredAggregate(aggregateIds[i]) != nullptr && QRKCloseEntryHolds(fresh, aggregateIds[i])) {
      return kQRKCloseBadArgument;
    }
    const HRESULT hr = qrkclose::PutAggregate(fresh, aggregateIds[i], &values[i]);
    if (hr != S_OK) return hr;
  }
  fresh[kQRKCloseEntryStatus] = kQRKCloseStatusValid;
  const HRESULT intact = CheckUnchanged();
  if (intact != S_OK) return intact;
  const uint32_t newest = nextRecord_ == 0 ? recordCount_ - 1 : nextRecord_ - 1;
  const uint8_t* entry = EntryAt(newest);
  if (QRKCloseEntryStatusOf(entry) == kQRKCloseStatusValid && QRKCloseEntryTimeOf(entry) == time) {
    return PublishEntry(newest, false, fresh);
  }
  bool advance = true;
  const uint32_t slot = SlotForNewRecord(&advance);
  return PublishEntry(slot, advance, fresh);
}

HRESULT CQRKHDACloseDataFile::ReplaceAggregateID(DWORD recordNo, const DWORD* quality,
                                                 DWORD aggregateId, const VARIANT* value) {
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  if (!writable_) return kQRKCloseAccessDenied;
  if (value == nullptr) return kQRKCloseBadArgument;
  if (recordNo >= recordCount_) return kQRKCloseBadRecord;
  if (QRKCloseFindStoredAggregate(aggregateId) == nullptr) return kQRKCloseAggregateNotHeld;
  // The whole check, size included, before every write: a record written
  // into a file that was shortened or replaced would be lost unnoticed.
  const HRESULT intact = CheckUnchanged();
  if (intact != S_OK) return intact;
  uint8_t* entry = EntryAt(recordNo);
  const uint8_t status = entry[kQRKCloseEntryStatus];
  if (status != kQRKCloseStatusValid && status != kQRKCloseStatusDeleted) return kQRKCloseBadRecord;
  uint8_t updated[kQRKCloseImageEntrySize];
  std::memcpy(updated, entry, sizeof updated);
  const HRESULT hr = qrkclose::PutAggregate(updated, aggregateId, value);
  if (hr != S_OK) return hr;
  if (quality != nullptr) QRKCloseSetEntryQuality(updated, *quality);
  return StoreValueThenHeld(entry, updated, impl_->file);
}
