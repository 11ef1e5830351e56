// The server-common storage library as this library calls it (libQRVSvrCmn):
// trend file access, storage paths and time conversions.
//
// The trend file image is an interface of its own (QRVSTrendFormat.h): a
// file another program writes byte by byte in that layout, reserved bytes
// zero, opens and reads like one this library wrote; a program that changes
// a file this library may read takes the exclusive lock and adds one to
// `changeCount` before its first change (doc/file-formats.md).
#ifndef OPCHDA_INTERFACES_QRVSVRCMN_H_
#define OPCHDA_INTERFACES_QRVSVRCMN_H_

#include <cstdint>
#include <cstring>

#include "QRVSAnnotationFormat.h"
#include "QRVSRingWalk.h"
#include "QRVSTrendFormat.h"
#include "qrkplatform/win32.h"

#ifdef QRVSVRCMN_BUILDING
#define QRVSVRCMN_API QRK_EXPORT
#else
#define QRVSVRCMN_API QRK_IMPORT
#endif

// The trend file's layout and its codec: QRVSTrendFormat.h.

// ---- Result codes of the storage library -----------------------------------
// Windows-shaped: HRESULT_FROM_WIN32 of the matching system error.
inline constexpr HRESULT kQRVSFileNotFound = static_cast<HRESULT>(0x80070002);
inline constexpr HRESULT kQRVSPathNotFound = static_cast<HRESULT>(0x80070003);
inline constexpr HRESULT kQRVSAccessDenied = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT kQRVSInvalidHandle = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT kQRVSOutOfMemory = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT kQRVSBadFormat = static_cast<HRESULT>(0x8007000D);   // corrupt file
inline constexpr HRESULT kQRVSFileExists = static_cast<HRESULT>(0x80070050);
inline constexpr HRESULT kQRVSBadArgument = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kQRVSNameTooLong = static_cast<HRESULT>(0x800700CE);  // path > 259
inline constexpr HRESULT kQRVSBadName = static_cast<HRESULT>(0x8007007B);      // unsafe name
inline constexpr HRESULT kQRVSWriteFault = static_cast<HRESULT>(0x8007001D);

// Access and disposition values of Open (CreateFile's).
inline constexpr DWORD kQRVSGenericRead = 0x80000000u;
inline constexpr DWORD kQRVSGenericWrite = 0x40000000u;
inline constexpr DWORD kQRVSCreateNew = 1;
inline constexpr DWORD kQRVSCreateAlways = 2;
inline constexpr DWORD kQRVSOpenExisting = 3;
inline constexpr DWORD kQRVSOpenAlways = 4;
// Open flag of a trend file object that only appends (AppendRecord): it may
// not write records in place (WriteRecord, WriteNullVal, WriteFileHead,
// writes into fileImage, which it maps read-only), so a reader of this
// process that keeps what it read can take the new records from the head
// alone (GetChangeStamp).
inline constexpr DWORD kQRVSOpenAppendOnly = 1;

// What a reader that keeps what it read of a trend file across objects needs
// to tell whether the file changed since (CQRVSTrendFileAccess::GetChangeStamp).
// Proof of "unchanged" is the head's change counter, which every writer
// moves under the exclusive lock; the times can only refuse, never prove.
struct tagQRVSTrChangeStamp {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modifiedNs;  // the file's modification and status change times
  int64_t changedNs;   // (ns since 1970) as Open found them under the lock
  // The head's changeCount as Open read it under the lock (for an object
  // with write access, the value after its own step).
  uint64_t changeCount;
  // Every change from this counter value up to changeCount was made by an
  // append-only object of this process that closed with 0, and the file's
  // times are those the last of them left. Equal to changeCount when this
  // process knows of no such appends as the latest changes.
  uint64_t ownAppendsFrom;
};

// ---- Trend file access -------------------------------------------------------

// One object per call; the destructor closes the file. An object holds the
// file's lock from Open to Close: shared while it reads, exclusive while it
// may write, so writers (threads or processes) take turns and a reader never
// sees a record that a writer is half way through.
//
// The head's shape (recordCount, dataType, valueSize) and nextRecord are read
// and checked once, at Open; the object never takes them from the file again
// (its own appends advance its nextRecord). A file that another program
// changes under an open object (truncates, replaces, rewrites the head) is
// noticed, never followed: the pages that vanished read as zeros instead of
// raising a signal, nothing more is written, and CheckUnchanged and Close
// answer kQRVSBadFormat.
class QRVSVRCMN_API CQRVSTrendFileAccess {
 public:
  CQRVSTrendFileAccess() noexcept;
  virtual ~CQRVSTrendFileAccess();
  CQRVSTrendFileAccess(const CQRVSTrendFileAccess&) = delete;
  CQRVSTrendFileAccess& operator=(const CQRVSTrendFileAccess&) = delete;

  // Opens and maps the whole file: `access` 0x80000000 reads, 0xC0000000
  // also writes (writes to `fileImage` are then writes to the file; an
  // append-only object's image is mapped read-only).
  // `disposition` must be 3 (open existing). Refuses with kQRVSBadFormat a
  // file shorter than its head, whose size differs from 32 + recordCount *
  // (12 + valueSize), whose recordCount is 0, whose nextRecord is not below
  // recordCount, or whose valueSize is above 8 for a non-string type or above
  // kQRVSTrMaxValueSize, and anything that is not a regular file. A path
  // whose last component is a symbolic link is not followed
  // (kQRVSPathNotFound). `layer` and `flags` are unused.
  // Other results: kQRVSBadArgument (null or empty path, another access or
  // disposition), kQRVSNameTooLong (path of MAX_PATH bytes or more),
  // kQRVSFileNotFound, kQRVSPathNotFound, kQRVSAccessDenied (also for a
  // directory), kQRVSOutOfMemory. An object that has a file open closes it
  // first. The call waits while another object has the file open for
  // writing (and, with write access, while any other has it open).
  // `flags` kQRVSOpenAppendOnly (with write access): the object only
  // appends, and refuses WriteRecord, WriteNullVal and WriteFileHead with
  // kQRVSAccessDenied; other bits are unused.
  // With write access, Open adds one to the head's changeCount once it
  // holds the lock, before the caller can change anything (whether it then
  // writes or not), so every change is seen by readers that keep views.
  // A reader (read access only) may be given the mapping an earlier reader
  // of this process made of the same file (same device, inode, size and
  // shape, no page of it vanished), kept across objects: fileImage is then
  // the same address, and the object's descriptor and lock are its own all
  // the same. Not on Windows.
  HRESULT Open(const char* path, DWORD layer, DWORD access, DWORD disposition, DWORD flags);
  // With write access, makes every change of the object durable (one data
  // sync: the data and what of the metadata is needed to read them back);
  // unmaps (or leaves a kept mapping for later objects) and closes; the file
  // is closed in every case. 0 also when nothing was open; kQRVSBadFormat
  // when the file changed under the object (CheckUnchanged),
  // kQRVSWriteFault when a write or a store into the image was refused
  // (CheckUnchanged) or the changes could not be written back.
  HRESULT Close();
  // 0 while the file is what Open checked; kQRVSBadFormat once a page of
  // the image vanished (the file was shortened under it), the file's size
  // changed, or the head in the image no longer holds the shape and the
  // nextRecord that the object holds; kQRVSWriteFault once the file system
  // refused a store of this object into the image (no block for the page:
  // a hole on a full disk, any page on a full copy-on-write file system;
  // the file kept its size); kQRVSInvalidHandle when nothing is open.
  // Writes nothing.
  HRESULT CheckUnchanged() const;
  // The open file's identity, size, times and changeCount as Open found
  // them under the lock, with what this process knows of its own appends to
  // it (tagQRVSTrChangeStamp).
  // 0; kQRVSInvalidHandle when nothing is open; E_NOTIMPL where the system
  // gives no file identity (Windows).
  HRESULT GetChangeStamp(tagQRVSTrChangeStamp* stamp) const;

  // recordCount, dataType, valueSize and nextRecord as the object holds
  // them; appendCount, changeCount and the reserved bytes from the image.
  HRESULT ReadFileHead(tagQRVSTrFileHead* head) const;
  // Needs write access. Writes nextRecord, appendCount and the reserved
  // bytes; changeCount is the object's to keep and is not taken from
  // `head` (a counter set back would let a stale view pass). A head whose
  // recordCount, dataType or valueSize differ from the file's, or whose
  // nextRecord is not below recordCount, is refused with kQRVSBadArgument;
  // a file changed under the object with kQRVSBadFormat.
  HRESULT WriteFileHead(const tagQRVSTrFileHead* head);
  // Copies record `recordNo` (below recordCount) out of the image.
  HRESULT ReadRecord(DWORD recordNo, tagQRVSTrFileDataRecVal* rec) const;
  // Writes status, quality, time and the head's valueSize bytes of value.
  virtual HRESULT WriteRecord(DWORD recordNo, const tagQRVSTrFileDataRecVal* rec);
  // Empties a slot: status 0, quality 0, time 0, value zero.
  virtual HRESULT WriteNullVal(DWORD recordNo);
  // Writes `rec` (status, quality, time and the first ValueSize() bytes of
  // value) at NextRecord(), advances nextRecord round the ring and adds one
  // to appendCount. Needs write access. A file changed under the object
  // (CheckUnchanged) is refused with kQRVSBadFormat and nothing is written.
  // A store the file system refuses (a full disk) ends the append with
  // kQRVSWriteFault: the record is not published (the slot reads as
  // unwritten, the head does not count it), and the object's later
  // appends, CheckUnchanged and Close answer that code too.
  HRESULT AppendRecord(const tagQRVSTrFileDataRecVal* rec);

  // 1 and the newest written record whose status byte equals `status`;
  // 0 when the file holds none.
  BOOL GetBaseRecordNo(DWORD* recordNo, BYTE status) const;
  // With fromEnd 0: 1 and the next record of `status` after `recordNo`,
  // towards newer records (forward 1) or older ones (0), in write order; 0
  // when there is none. The walk ends at the newest / oldest written slot and
  // never comes back round to `startRecordNo`. Unwritten slots (status 0)
  // belong to no status (a walk of status 0 finds nothing). A step that
  // would reach `startRecordNo` ends the walk. With fromEnd 1: 1 and the
  // oldest record of `status`; recordNo, startRecordNo and forward are not
  // used. Both walks order the ring by the object's nextRecord.
  // Both are the ring walk's (QRVSRingWalk.h) on Ring(), defined inline
  // below, so that a caller's walk over a large ring costs no call per step.
  BOOL GetRecordNoforDir(DWORD recordNo, DWORD startRecordNo, BOOL forward, DWORD* next,
                         BOOL fromEnd, BYTE status) const;

  // Size of one record in the image; 0 when nothing is open.
  uint32_t RecordSize() const noexcept { return recordSize_; }
  uint32_t RecordCount() const noexcept { return recordCount_; }
  // The head's shape as Open checked it; 0 when nothing is open.
  uint16_t DataType() const noexcept { return dataType_; }
  uint16_t ValueSize() const noexcept { return valueSize_; }
  // The slot the next append writes: read at Open, advanced by AppendRecord.
  uint32_t NextRecord() const noexcept { return nextRecord_; }
  // Address of record `recordNo` in the image (recordNo below RecordCount()).
  uint8_t* RecordAt(DWORD recordNo) const noexcept {
    return fileImage + kQRVSTrHeadSize + static_cast<uint64_t>(recordNo) * recordSize_;
  }
  // The ring of records as the object holds it (QRVSRingWalk.h): the walks
  // of every reader and writer step with it.
  qrvs::RingGeometry Ring() const noexcept {
    return qrvs::RingGeometry{fileImage != nullptr ? fileImage + kQRVSTrHeadSize : nullptr,
                              recordSize_, recordCount_, nextRecord_, kQRVSTrRecStatus, kQRVSTrRecTime};
  }

  char fileName[MAX_PATH];  // path of the open file, "" when none
  uint8_t* fileImage;       // the mapped file (head, then records), or null

 private:
  // Write record `recordNo`'s status byte, or its quality, time and value
  // (zeros for null), through the descriptor; its reserved bytes are left.
  HRESULT StoreStatus(DWORD recordNo, uint8_t status);
  HRESULT StoreFields(DWORD recordNo, uint32_t quality, QRVSTime32 time, const uint8_t* value);

  struct Impl;
  Impl* impl_;
  uint64_t fileSize_;
  uint32_t recordSize_;
  uint32_t recordCount_;
  uint32_t nextRecord_;
  uint16_t dataType_;
  uint16_t valueSize_;
  bool writable_;
};

inline BOOL CQRVSTrendFileAccess::GetBaseRecordNo(DWORD* recordNo, BYTE status) const {
  uint32_t slot;
  if (recordNo == nullptr || !qrvs::NewestOfStatus(Ring(), status, &slot)) return FALSE;
  *recordNo = slot;
  return TRUE;
}

inline BOOL CQRVSTrendFileAccess::GetRecordNoforDir(DWORD recordNo, DWORD startRecordNo, BOOL forward,
                                                    DWORD* next, BOOL fromEnd, BYTE status) const {
  uint32_t slot;
  if (next == nullptr ||
      !qrvs::StepOfStatus(Ring(), recordNo, startRecordNo, forward != FALSE, fromEnd != FALSE, status, &slot)) {
    return FALSE;
  }
  *next = slot;
  return TRUE;
}

// Creates a new trend file of `recordCount` empty slots (all bytes zero but
// the head) for values of `dataType` with `valueSize`-byte fields. Fails with
// kQRVSFileExists when the file exists, kQRVSBadArgument for a null or empty
// path, a recordCount of 0 or a valueSize the Open would refuse, and
// kQRVSNameTooLong for a path of MAX_PATH bytes or more. Creates missing
// parent directories. Every block of the file is allocated here, so a disk
// too small fails this call (kQRVSWriteFault) and no later write into the
// file can find the disk full. The file appears under its name only when
// complete.
QRVSVRCMN_API HRESULT QRVSCreateTrendFile(const char* path, uint16_t dataType, uint16_t valueSize,
                                         uint32_t recordCount);
// The creation behind QRVSCreateTrendFile, for the file formats of other
// storage libraries: a new file of `fileSize` bytes, its first `headSize`
// bytes `head` and the rest zero, every block allocated, complete before it
// gets its name, never replacing an existing file, missing parent directories
// made. Results as QRVSCreateTrendFile's; kQRVSBadArgument also for a null
// head or one larger than the file.
QRVSVRCMN_API HRESULT QRVSCreateFileWithHead(const char* path, const void* head, uint32_t headSize,
                                            uint64_t fileSize);

// ---- Paths -------------------------------------------------------------------
// The storage below a base path B:
//   kind 0, period 0:        B/Trend/<name>        (name "Period*": the pattern
//                                                   of the period directories)
//   kind 0, period p:        B/Trend/Period%04u    (name unused)
//   kind 1, period p:        B/Trend/Period%04u/<name>       the trend file
//   kind 2, period p:        B/Annotation/Period%04u/<name>  the annotation file
// Trailing '/' of the base path are dropped; kind 0, period 0 with a null
// name gives B/Trend itself.
// Builds the path into a MAX_PATH buffer and returns 0. Refuses, with `path`
// set to "", a null or empty base path or a kind above 2 (kQRVSBadArgument),
// a result that would not fit (kQRVSNameTooLong; never cut short), and for
// kinds 1 and 2 a null or empty name, ".", "..", or a name holding '/',
// '\\', ':' or a byte below 0x20 (kQRVSBadName). A kind-0 name may be a
// pattern ('*', '?') under the same rules.
// True when `name` can be a file of its own inside a storage directory on
// every platform the storage runs on: not empty, not "." or "..", no '/',
// '\\', ':' or control byte, no trailing dot or space, and not a Windows
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an extension).
QRVSVRCMN_API bool QRVSIsSafeFileName(const char* name);

QRVSVRCMN_API HRESULT QRVSGetTrFilePath(const char* basePath, DWORD period, DWORD kind,
                                        const char* name, char* path);

// ---- Opening inside the store ------------------------------------------------
// Every file and directory of a store is opened through these two, so that
// no path leaves the store. A path of the store layout (the trend and
// annotation paths above, B/Close/Hour|Day|Month/<name> and
// B/Message/Messages.dat; for directories B/<area> and B/<area>/<directory>)
// is resolved below its base path B one component at a time, and no
// component below B is followed when it is a link (QRKOpenBelow): a link
// there, or a directory swapped for one while the open runs, is refused.
// B itself may be a link. A path of no store layout is opened in its
// directory with only its last component not followed.
//
// Opens the file `path` with open()'s `flags` and `mode` (O_NOFOLLOW
// implied) into *fd: S_OK; kQRVSFileNotFound when it is missing and its
// directory is there; kQRVSPathNotFound when a directory on the way is
// missing, is no directory, or a component is a link; kQRVSBadArgument for a
// null argument or an empty path; kQRVSNameTooLong for a path of MAX_PATH
// bytes or more; else the code of the system error. With O_CREAT, the
// missing directories below the base path are made first.
QRVSVRCMN_API HRESULT QRVSOpenStoreFile(const char* path, int flags, int mode, int* fd);
// The store directory `path` opened for QRKReadDirectory (closed with
// QRKCloseDirectory), or null when it is missing, no directory, or reached
// only through a link.
QRVSVRCMN_API void* QRVSOpenStoreDirectory(const char* path);

// ---- Times ---------------------------------------------------------------------
// Nonzero on success, 0 on failure. A record time converts when it is not
// negative; a FILETIME converts when it lies from 1970-01-01 up to the
// largest 32-bit time (sub-second parts are cut).
QRVSVRCMN_API BOOL QRVSTimeTToFileTime(const QRVSTime32* t, FILETIME* ft);
QRVSVRCMN_API BOOL QRVSFileTimeToTimeT(const FILETIME* ft, QRVSTime32* t);
// -1, 0, 1: a earlier than, equal to, later than b (unsigned 64-bit values;
// a null stamp sorts before every other).
QRVSVRCMN_API int QRVSCompareFileStamps(const FILETIME* a, const FILETIME* b);

// ---- Settings --------------------------------------------------------------------
// Called once before the first historian start; reads what the storage keeps
// for the base path. Results are not relied on. The trend call makes sure
// B/Trend and B/Annotation exist, the message call that B exists; both keep
// the base path so a repeated call does nothing. 0, kQRVSBadArgument for a
// null or empty base path, or the code of the directory that could not be
// made.
QRVSVRCMN_API HRESULT QRVSGetHDARegistry(const char* basePath);
QRVSVRCMN_API HRESULT QRVSGetHDAMsgRegistry(const char* basePath);

// ---- Annotation file access ---------------------------------------------------
// One annotation file per item and period (QRVSGetTrFilePath kind 2); the
// layout and its codec are QRVSAnnotationFormat.h. An annotation is two
// FILETIMEs and two wide strings: the time it belongs to, its text, its
// second time and the user who made it. Records are numbered in the order
// they were written (0, 1, ...), and the numbers stay valid while the file is
// open; the searches and walks go through the records in time order (equal
// times in write order). Deleted records stay in the file, marked deleted,
// and are passed over by every search and walk.

// Success-shaped results of the searches and walks, the values of the
// data-access library's "no data" and "more data" codes, so that a caller
// passing them on keeps their meaning.
inline constexpr HRESULT kQRVSNoRecord = static_cast<HRESULT>(0x27216005);     // none in the range
inline constexpr HRESULT kQRVSMoreRecords = static_cast<HRESULT>(0x27216004);  // count reached, more remain
// `flag` of CQRVSAnnotationAccess::Open: every change is on disk when the
// call that made it returns.
inline constexpr DWORD kQRVSAnnWriteThrough = 1;

class QRVSVRCMN_API CQRVSAnnotationAccess {
 public:
  CQRVSAnnotationAccess() noexcept;
  virtual ~CQRVSAnnotationAccess();  // closes the file
  CQRVSAnnotationAccess(const CQRVSAnnotationAccess&) = delete;
  CQRVSAnnotationAccess& operator=(const CQRVSAnnotationAccess&) = delete;

  // Opens the file and reads its records. `access`: kQRVSGenericRead,
  // kQRVSGenericWrite or both; `disposition`: kQRVSOpenExisting, or
  // kQRVSOpenAlways with write access, which creates a missing file (and
  // missing parent directories) holding no annotations. `flag`: 0 or
  // kQRVSAnnWriteThrough. An object with write access holds the file's
  // writer lock until Close, so writers (threads or processes) take turns;
  // a reader waits only while a writer has the file open, during Open.
  // Results: 0; kQRVSBadFormat for a file whose head or records do not
  // hold together (wrong identification, records past the end or not ending
  // where the head says, a length above kQRVSAnnMaxTextLength, an unknown
  // status), also for a file shorter than its head;
  // kQRVSBadArgument (null or empty path, another access, disposition or
  // flag), kQRVSNameTooLong (path of MAX_PATH bytes or more),
  // kQRVSFileNotFound, kQRVSPathNotFound, kQRVSAccessDenied (also for a
  // directory), kQRVSOutOfMemory. An object that has a file open closes it
  // first.
  HRESULT Open(const char* path, DWORD access, DWORD disposition, DWORD flag);
  // 0, also when nothing was open; kQRVSWriteFault when a write-through
  // file could not be made durable (it is closed all the same).
  HRESULT Close();

  // The first record, in walk order, of the live records whose time lies
  // from `from` to `to`: forward, the earliest time not before `from` and
  // not after `to`; backward, the latest time not after `from` and not
  // before `to` (among equal times the first, resp. last written). 0 and
  // *recordNo, or kQRVSNoRecord. Needs read access.
  HRESULT GetBaseTimeRecord(const FILETIME* from, const FILETIME* to, BOOL forward,
                            DWORD* recordNo) const;
  // From `recordNo` on, in time order forward or backward, the live records
  // whose time has not passed `to`: entry i of the four arrays gets the two
  // times and CoTaskMemAlloc copies of the two strings (NUL-terminated; an
  // empty string when none was stored), which the caller owns. At most
  // `maxCount` records; *count tells how many. 0, or kQRVSMoreRecords when
  // the count was reached and another such record remains. `reserved1` and
  // `reserved2` must be 0. On failure (negative) nothing stays allocated,
  // the entries touched are null again and *count is 0: kQRVSOutOfMemory,
  // kQRVSBadArgument (a record number not below RecordCount(), null
  // arguments). Needs read access.
  HRESULT GetSequenceRecords(DWORD recordNo, const FILETIME* to, DWORD reserved1, BOOL forward,
                             DWORD maxCount, DWORD reserved2, FILETIME* times,
                             WCHAR** annotations, FILETIME* annotationTimes, WCHAR** users,
                             DWORD* count) const;
  // Adds one annotation. `annotation` must not be null; a null `user` is
  // stored as the empty string; both at most kQRVSAnnMaxTextLength long
  // (kQRVSBadArgument otherwise, nothing written). Needs write access.
  // kQRVSWriteFault (or the system's code) when it could not be written; the
  // file then holds the annotations it held before.
  HRESULT AppendAnnnotation(const FILETIME* time, const WCHAR* annotation,
                            const FILETIME* annotationTime, const WCHAR* user);
  // Marks deleted, from `recordNo` on in time order forward or backward, the
  // live records whose time has not passed `to`. 0 when at least one was
  // marked, kQRVSNoRecord when none. Needs write access. A write that fails
  // part way keeps the marks already written and returns its code.
  HRESULT DeleteRecords(DWORD recordNo, const FILETIME* to, BOOL forward);

  // Records of the open file, deleted ones included; 0 when none is open.
  DWORD RecordCount() const noexcept;

 private:
  struct Impl;
  Impl* impl_;
};

#endif  // OPCHDA_INTERFACES_QRVSVRCMN_H_
