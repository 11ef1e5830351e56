// The close-data library as this library calls it (libQRKHDACloseCmn): close
// files, one per item and close file type, holding the item's aggregates.
//
// What this library relies on beyond the calls below is the close file image
// (`fileImage`), in the layout of QRKHDACloseFormat.h: a 40-byte head, then
// 100-byte entries, each with its time; setting an entry's status byte to
// kQRKCloseDeleteMark deletes the record: it then reads back with status 1.
// The values of close kinds belong to the close-data library. A result of 0
// is success throughout.
//
// For the engine and the data-access library (what is fixed below):
//  - close kinds (the callers' selector) hour 1, day 2, month 3, and their
//    file types 11, 12, 13 (QRKHDACloseKindToCloseFileType);
//  - close files live at B/Close/Hour/<item>, B/Close/Day/<item>,
//    B/Close/Month/<item> (QRKHDAGetCloseFilePath), made with
//    QRKHDACreateCloseFile before anything is written to them;
//  - a record holds the aggregates of kQRKCloseAggregates (OPC HDA
//    numbers, kQRKAgg*), each only once it was written: GetDataByAgrID of
//    any other, or of one not written yet, answers kQRKCloseAggregateNotHeld;
//    RANGE (18) is maximum - minimum, computed on read, never written;
//  - value types: each aggregate's of the table (VT_R8 for the real
//    aggregates, VT_I4 for COUNT, VT_DATE, an OLE date,
//    QRKCloseTimeToOleDate, for MINIMUMACTUALTIME and MAXIMUMACTUALTIME);
//    GetDataByAgrID hands them out in those types, and
//    WriteAggregateID takes them (also other numeric types that convert
//    exactly: kQRKCloseBadValueType otherwise);
//  - the records form a ring in write order, like the trend file's: the
//    head's nextRecord is the slot the next new record takes; the newest is
//    the one before it; an unwritten slot has status 0 and belongs to no
//    walk. The full byte layout is in doc/file-formats.md ("Close file").
#ifndef OPCHDA_INTERFACES_QRKHDACLOSECMN_H_
#define OPCHDA_INTERFACES_QRKHDACLOSECMN_H_

#include <cstddef>
#include <cstdint>

#include "QRKHDACloseFormat.h"
#include "QRVSRingWalk.h"
#include "qrkplatform/win32.h"

#ifdef QRKHDACLOSECMN_BUILDING
#define QRKHDACLOSECMN_API QRK_EXPORT
#else
#define QRKHDACLOSECMN_API QRK_IMPORT
#endif

// The close file's layout, its codec and the aggregates a record holds:
// QRKHDACloseFormat.h.

// The stamp of a file's identity and change counter (the storage library's,
// QRVSvrCmn.h), shared by trend and close files.
struct tagQRVSTrChangeStamp;

// Access and disposition values of Open.
inline constexpr DWORD kQRKCloseGenericRead = 0x80000000u;
inline constexpr DWORD kQRKCloseGenericReadWrite = 0xC0000000u;
inline constexpr DWORD kQRKCloseOpenExisting = 3;

// ---- Close kinds, result codes ------------------------------------------------------

// Close kinds: the callers' `closeKind`.
inline constexpr DWORD kQRKCloseKindHour = 1;
inline constexpr DWORD kQRKCloseKindDay = 2;
inline constexpr DWORD kQRKCloseKindMonth = 3;
// Close file types (kQRKCloseFileType*, what Open, the paths and the engine
// take) are the format's.

// Slots a new close file is made with when its maker has no better number:
// a leap year of hours, ten years of days, a hundred years of months.
inline constexpr uint32_t kQRKCloseRecordsHour = 8784;
inline constexpr uint32_t kQRKCloseRecordsDay = 3660;
inline constexpr uint32_t kQRKCloseRecordsMonth = 1200;

// Aggregate IDs (kQRKAgg*, the OPC HDA numbers) and the aggregates a close
// record can hold (kQRKCloseAggregates, kQRKCloseStoredAggregates,
// kQRKCloseHeldAggregates) are the format's.

// Result codes of this library (Windows-shaped; the storage library's values
// where the meaning is the same).
// The aggregate is none a close record holds, or this record has no value
// for it (not written yet); the OPC HDA "invalid aggregate" code.
inline constexpr HRESULT kQRKCloseAggregateNotHeld = static_cast<HRESULT>(0xC0041004);
// A value whose VARIANT type cannot be stored as the aggregate's type.
inline constexpr HRESULT kQRKCloseBadValueType = static_cast<HRESULT>(0x80020005);
// Not a close kind or close file type; also a file made for another type.
inline constexpr HRESULT kQRKCloseBadArgument = static_cast<HRESULT>(0x80070057);
// The file is no close file of its head's shape, or it changed under the
// open object (truncated, replaced, head rewritten).
inline constexpr HRESULT kQRKCloseBadFormat = static_cast<HRESULT>(0x8007000D);
inline constexpr HRESULT kQRKCloseFileNotFound = static_cast<HRESULT>(0x80070002);
inline constexpr HRESULT kQRKClosePathNotFound = static_cast<HRESULT>(0x80070003);
inline constexpr HRESULT kQRKCloseAccessDenied = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT kQRKCloseInvalidHandle = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT kQRKCloseOutOfMemory = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT kQRKCloseWriteFault = static_cast<HRESULT>(0x8007001D);
inline constexpr HRESULT kQRKCloseFileExists = static_cast<HRESULT>(0x80070050);
inline constexpr HRESULT kQRKCloseNameTooLong = static_cast<HRESULT>(0x800700CE);
inline constexpr HRESULT kQRKCloseBadName = static_cast<HRESULT>(0x8007007B);
// The record number is not below recordCount, or names an unwritten slot.
inline constexpr HRESULT kQRKCloseBadRecord = static_cast<HRESULT>(0x80070057);

// ---- Records -------------------------------------------------------------------

// File head as ReadFileHead copies it out: at most 40 bytes; `recordCount`,
// at byte 20, is the number of records the file can hold. The other bytes are
// the close-data library's.
struct tagQRKCloseDataInfo {
  uint8_t leading[kQRKCloseHeadRecordCount];
  uint32_t recordCount;
  uint8_t trailing[kQRKCloseImageHeadSize - kQRKCloseHeadRecordCount - sizeof(uint32_t)];
};
static_assert(offsetof(tagQRKCloseDataInfo, recordCount) == kQRKCloseHeadRecordCount, "recordCount as in the head");
static_assert(sizeof(tagQRKCloseDataInfo) <= kQRKCloseImageHeadSize, "close file head is at most 40 bytes");

// One close record: 112 bytes. A zero-filled block is a usable record object:
// arrays of records are zero-filled task-allocator blocks, never constructed
// or destructed, so the type stays trivial. This library reads `closeTime`,
// `quality` and `status` directly and the aggregates only through
// GetDataByAgrID.
struct QRKHDACLOSECMN_API CQRKCloseDataRec {
  int32_t closeTime;          // byte 0: time_t seconds since 1970-01-01 UTC
  // Bytes 4..103: entry bytes 4..99 of the file as they are (record byte b
  // is entry byte b, kQRKCloseEntry* offsets), then 4 zero bytes.
  uint8_t aggregateData[kQRKCloseImageEntrySize];
  uint32_t quality;           // byte 104: OPC quality
  uint8_t status;             // byte 108: kQRKCloseStatusValid or kQRKCloseStatusDeleted
  uint8_t reserved[3];        // bytes 109..111

  // Makes this record a copy of `source`: 0, or kQRKCloseBadArgument for a
  // null source.
  HRESULT CopyData(const CQRKCloseDataRec* source);
  // Empties the record (a record so emptied reads as a zero-filled one).
  void ClearData();
  // Puts aggregate `aggregateId` of the record into `value`, an initialised
  // VARIANT whose old content is cleared (VT_R8, VT_I4 for COUNT, VT_DATE for
  // the two actual times). kQRKCloseAggregateNotHeld, `value` then VT_EMPTY,
  // when the record holds no value of it; kQRKCloseBadArgument for a null
  // `value`.
  HRESULT GetDataByAgrID(DWORD aggregateId, VARIANT* value) const;
};
static_assert(offsetof(CQRKCloseDataRec, closeTime) == 0, "closeTime at byte 0");
static_assert(offsetof(CQRKCloseDataRec, quality) == 104, "quality at byte 104");
static_assert(offsetof(CQRKCloseDataRec, status) == 108, "status at byte 108");
static_assert(sizeof(CQRKCloseDataRec) == 112, "close records are 112 bytes");

// ---- Close file access --------------------------------------------------------------

// One object per call; the destructor closes the file.
class QRKHDACLOSECMN_API CQRKHDACloseDataFile {
 public:
  CQRKHDACloseDataFile() noexcept;
  virtual ~CQRKHDACloseDataFile();
  CQRKHDACloseDataFile(const CQRKHDACloseDataFile&) = delete;
  CQRKHDACloseDataFile& operator=(const CQRKHDACloseDataFile&) = delete;

  // Opens and maps the close file of `fileType` at `path`: `access`
  // kQRKCloseGenericRead reads, kQRKCloseGenericReadWrite also writes and
  // deletes (writes to `fileImage` are then writes to the file);
  // `disposition` 3 opens an existing file. Refuses a file shorter than its
  // head or whose size is not 40 + recordCount * 100, so that every entry
  // below the head's recordCount lies inside `fileImage`.
  // Refuses with kQRKCloseBadFormat also a head without "QRKC" and version
  // 1, recordCount 0, nextRecord not below recordCount, and anything that is
  // not a regular file; with kQRKCloseBadArgument a file made for another
  // type than `fileType`, a null or empty path, another access or
  // disposition. A last path component that is a symbolic link is not
  // followed (kQRKClosePathNotFound). Other results: kQRKCloseNameTooLong,
  // kQRKCloseFileNotFound, kQRKClosePathNotFound, kQRKCloseAccessDenied,
  // kQRKCloseOutOfMemory. The head's shape (recordCount, file type) and
  // nextRecord are read here once and never again from the file. Readers
  // hold a shared lock, writers an exclusive one, from Open to Close, so a
  // reader never sees a record a writer is half way through; the call waits
  // for the lock. An object that has a file open closes it first. With
  // write access Open adds one to the head's changeCount once it holds the
  // lock, before the caller can change anything (whether it then writes or
  // not). A reader may be given the mapping an earlier reader of this
  // process made of the same file (same device, inode, size and shape, no
  // page of it vanished), kept across objects; its descriptor and lock are
  // its own all the same. Not on Windows.
  HRESULT Open(const char* path, DWORD access, DWORD disposition, DWORD fileType);
  // Writes a mapped image back, unmaps and closes (in every case). 0 also
  // when nothing was open; kQRKCloseBadFormat when the file changed under the
  // object (see CheckUnchanged), else kQRKCloseWriteFault when a store was
  // refused (see CheckUnchanged) or the image could not be written back. A
  // caller must return a failure of Close.
  HRESULT Close();
  // 0 while the file is what Open found; kQRKCloseBadFormat once a page of
  // the image vanished (the file was shortened under it: that page reads as
  // zeros, no signal reaches the caller), its size changed, or the head in
  // the image no longer holds the object's shape and nextRecord;
  // kQRKCloseWriteFault once the file system refused a store of this object
  // (no block for the page: a hole on a full disk, any page on a full
  // copy-on-write file system; the file kept its size);
  // kQRKCloseInvalidHandle when nothing is open.
  HRESULT CheckUnchanged() const;
  // The open file's identity, size, times and changeCount (head bytes
  // 24-31, which every object with write access steps by one at Open under
  // the exclusive lock) as Open found them under the lock: what a reader
  // that keeps what it read across objects compares (the trend files'
  // stamp; ownAppendsFrom is changeCount, as no own appends are noted). 0;
  // kQRKCloseInvalidHandle when nothing is open; E_NOTIMPL where the system
  // gives no file identity (Windows); the system's code when a writer's
  // times, asked for then, cannot be had.
  HRESULT GetChangeStamp(tagQRVSTrChangeStamp* stamp) const;

  // recordCount and nextRecord as the object holds them (bytes 20 and 12),
  // the rest of the head from the image. 0, kQRKCloseInvalidHandle,
  // kQRKCloseBadArgument.
  HRESULT ReadFileHead(tagQRKCloseDataInfo* head) const;
  // Copies record `recordNo` (below recordCount) out of the file; an
  // unwritten slot reads as a zero-filled record (status 0). 0,
  // kQRKCloseBadRecord, kQRKCloseInvalidHandle, kQRKCloseBadArgument.
  HRESULT ReadRecord(DWORD recordNo, CQRKCloseDataRec* rec) const;

  // Nonzero and the newest record whose status is `status`; 0 when the file
  // holds none (status 0 finds nothing). Both walks order the ring by the
  // object's nextRecord; they are the ring walk's (QRVSRingWalk.h) on
  // Ring(), defined inline below, so a walk over a large ring costs no call
  // per step.
  BOOL GetBaseRecordNo(DWORD* recordNo, BYTE status) const;
  // With fromEnd 0 (the only way this library calls it): nonzero and the
  // next record of `status` after `recordNo`, newer when `forward` is 1,
  // older when 0, for a walk begun at `startRecordNo`; 0 when the walk has no
  // further record. A walk passes each record at most once.
  BOOL GetRecordNoforDir(DWORD recordNo, DWORD startRecordNo, BOOL forward, DWORD* next,
                         BOOL fromEnd, BYTE status) const;

  // Stores one aggregate value at `time` (time_t seconds) with `quality`:
  // into the newest record when it is valid and has exactly that time (the
  // record's quality becomes `quality`), else into a new record taking the
  // slot nextRecord (the oldest, once the ring is full) that holds only this
  // value. So the aggregates of one period, written one after another with
  // the period's time, make one record. Needs write access. Results: 0;
  // kQRKCloseAggregateNotHeld (RANGE or another that is not stored),
  // kQRKCloseBadValueType, kQRKCloseBadArgument (null value, negative
  // time), kQRKCloseAccessDenied (read access), kQRKCloseInvalidHandle,
  // kQRKCloseBadFormat (the file changed under the object: nothing written),
  // kQRKCloseWriteFault (the file system refused a store, a full disk: the
  // value is not published, no new record appears).
  HRESULT WriteAggregateID(int32_t time, DWORD quality, DWORD aggregateId, const VARIANT* value);
  // Stores a whole record at `time` (time_t seconds) with `quality`: the
  // `count` aggregates aggregateIds[i] with values[i], and no other. The
  // record is composed first, so a refused value writes nothing. It replaces
  // the newest record when that record is valid and has exactly that time;
  // it takes the newest slot again when a writer stopped before it finished
  // the record there (the slot then reads as unwritten); else it takes the
  // slot nextRecord (the oldest, once the ring is full). Whole or not at
  // all, also when the writing process is killed at any point: while its
  // bytes change the slot reads as unwritten (status 0), and its status byte
  // is stored last. Needs write access. Results as WriteAggregateID, and
  // kQRKCloseBadArgument for a null array with a nonzero count or an
  // aggregate given twice.
  HRESULT WriteRecord(int32_t time, DWORD quality, DWORD count, const DWORD* aggregateIds,
                      const VARIANT* values);
  // Replaces (or adds) one aggregate value of record `recordNo`, a valid or
  // deleted record, and sets the record's quality to *quality (kept when
  // `quality` is null). Results as WriteAggregateID, and kQRKCloseBadRecord
  // for a number not below recordCount or an unwritten slot.
  HRESULT ReplaceAggregateID(DWORD recordNo, const DWORD* quality, DWORD aggregateId,
                             const VARIANT* value);

  // Address of entry `recordNo` (below the head's recordCount) in the image.
  uint8_t* EntryAt(DWORD recordNo) const noexcept {
    return fileImage + kQRKCloseImageHeadSize +
           static_cast<uint64_t>(recordNo) * kQRKCloseImageEntrySize;
  }
  // The ring of entries as the object holds it (QRVSRingWalk.h): the
  // walks of every reader and writer step with it.
  qrvs::RingGeometry Ring() const noexcept {
    return qrvs::RingGeometry{fileImage != nullptr ? fileImage + kQRKCloseImageHeadSize : nullptr,
                              kQRKCloseImageEntrySize, recordCount_, nextRecord_, kQRKCloseEntryStatus,
                              kQRKCloseEntryTime};
  }

  char fileName[MAX_PATH];  // path of the open file, "" when none
  uint8_t* fileImage;       // the file in memory (head, then entries), or null

  // The head's shape as Open checked it, and the slot the next new record
  // takes (advanced by this object's own new records); 0 when nothing is
  // open.
  uint32_t RecordCount() const noexcept { return recordCount_; }
  uint32_t NextRecord() const noexcept { return nextRecord_; }
  DWORD FileType() const noexcept { return fileType_; }

 private:
  // The slot a new record takes: the newest slot again when a writer left it
  // unwritten (*advance false), else nextRecord (*advance true).
  uint32_t SlotForNewRecord(bool* advance) const noexcept;
  // Writes `entry` (a whole entry, its status kQRKCloseStatusValid) into
  // `slot` so that the slot reads as unwritten until it is complete; with
  // `advance` the head's nextRecord and appendCount move on first. 0, or the
  // guard's code when a step's stores were refused (the steps after it are
  // not made).
  HRESULT PublishEntry(uint32_t slot, bool advance, const uint8_t* entry) noexcept;

  struct Impl;
  Impl* impl_;
  uint64_t fileSize_;
  uint32_t recordCount_;
  uint32_t nextRecord_;
  DWORD fileType_;
  bool writable_;
};

inline BOOL CQRKHDACloseDataFile::GetBaseRecordNo(DWORD* recordNo, BYTE status) const {
  uint32_t slot;
  if (recordNo == nullptr || !qrvs::NewestOfStatus(Ring(), status, &slot)) return FALSE;
  *recordNo = slot;
  return TRUE;
}

// With fromEnd 1: nonzero and the oldest record of `status` (recordNo,
// startRecordNo and forward unused). With fromEnd 0 the walk ends at the
// newest (forward) or oldest (backward) slot, and a step that would reach
// `startRecordNo` ends it, so it never comes back round.
inline BOOL CQRKHDACloseDataFile::GetRecordNoforDir(DWORD recordNo, DWORD startRecordNo,
                                                    BOOL forward, DWORD* next, BOOL fromEnd,
                                                    BYTE status) const {
  uint32_t slot;
  if (next == nullptr ||
      !qrvs::StepOfStatus(Ring(), recordNo, startRecordNo, forward != FALSE, fromEnd != FALSE, status, &slot)) {
    return FALSE;
  }
  *next = slot;
  return TRUE;
}

// ---- Close kinds and paths -------------------------------------------------------

// The close file type of a caller's close kind; nonzero when `kind` is not a
// close kind (*fileType is then untouched).
QRKHDACLOSECMN_API HRESULT QRKHDACloseKindToCloseFileType(DWORD kind, DWORD* fileType);

// Builds the path of the close file of `fileType` for the ANSI item name
// below `basePath` into a MAX_PATH buffer; nonzero, with `path` set to "",
// when it cannot (a null base path or name, a name that would lead outside
// the storage, a path that does not fit).
QRKHDACLOSECMN_API HRESULT QRKHDAGetCloseFilePath(const char* basePath, DWORD fileType,
                                                  const char* itemName, char* path);

// Creates a close file of `fileType` with `recordCount` empty slots at
// `path`, creating missing parent directories. Every block is allocated here
// (a disk too small fails this call with kQRKCloseWriteFault, never a later
// write); the file appears under its name only when complete, and an
// existing file is never replaced (kQRKCloseFileExists). Other results:
// kQRKCloseBadArgument (null or empty path, not a close file type,
// recordCount 0 or above 16 million), kQRKCloseNameTooLong.
QRKHDACLOSECMN_API HRESULT QRKHDACreateCloseFile(const char* path, DWORD fileType,
                                                 uint32_t recordCount);

#endif  // OPCHDA_INTERFACES_QRKHDACLOSECMN_H_
