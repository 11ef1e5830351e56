// The close-data library as this library calls it (libQRKHDACloseCmn): close
// files, one per item and close file type, holding the item's aggregates.
//
// What this library relies on beyond the calls below is the close file image
// (`fileImage`): a 40-byte head, then 100-byte entries, entry n at byte
// 40 + 100 * n, its time a 32-bit time_t (seconds since 1970-01-01 UTC,
// little-endian) at entry byte 0. Setting entry byte 96 to 1 deletes the
// record: it then reads back with status 1. Everything else in the file, the
// values of close kinds, file types and aggregate IDs belong to the close-data
// library. A result of 0 is success throughout.
#ifndef OPCHDA_INTERFACES_QRKHDACLOSECMN_H_
#define OPCHDA_INTERFACES_QRKHDACLOSECMN_H_

#include <cstddef>
#include <cstdint>

#include "qrkplatform/win32.h"

#ifdef QRKHDACLOSECMN_BUILDING
#define QRKHDACLOSECMN_API QRK_EXPORT
#else
#define QRKHDACLOSECMN_API QRK_IMPORT
#endif

// ---- Close file image ---------------------------------------------------------

inline constexpr uint32_t kQRKCloseImageHeadSize = 40;
inline constexpr uint32_t kQRKCloseImageEntrySize = 100;
inline constexpr uint32_t kQRKCloseEntryTime = 0;      // int32_t time_t
inline constexpr uint32_t kQRKCloseEntryDeleteMark = 96;  // write 1 to delete
inline constexpr uint8_t kQRKCloseDeleteMark = 1;

// Record status (CQRKCloseDataRec::status); also the status selector of the
// record walks.
inline constexpr uint8_t kQRKCloseStatusValid = 0x80;
inline constexpr uint8_t kQRKCloseStatusDeleted = 0x01;

// Access and disposition values of Open.
inline constexpr DWORD kQRKCloseGenericRead = 0x80000000u;
inline constexpr DWORD kQRKCloseGenericReadWrite = 0xC0000000u;
inline constexpr DWORD kQRKCloseOpenExisting = 3;

// ---- Records -------------------------------------------------------------------

// File head as ReadFileHead copies it out: at most 40 bytes; `recordCount`,
// at byte 20, is the number of records the file can hold. The other bytes are
// the close-data library's.
struct tagQRKCloseDataInfo {
  uint8_t leading[20];
  uint32_t recordCount;
  uint8_t trailing[16];
};
static_assert(offsetof(tagQRKCloseDataInfo, recordCount) == 20, "recordCount at byte 20");
static_assert(sizeof(tagQRKCloseDataInfo) <= 40, "close file head is at most 40 bytes");

// One close record: 112 bytes. A zero-filled block is a usable record object:
// arrays of records are zero-filled task-allocator blocks, never constructed
// or destructed, so the type stays trivial. This library reads `closeTime`,
// `quality` and `status` directly and the aggregates only through
// GetDataByAgrID.
struct QRKHDACLOSECMN_API CQRKCloseDataRec {
  int32_t closeTime;          // byte 0: time_t seconds since 1970-01-01 UTC
  uint8_t aggregateData[100]; // bytes 4..103: the close-data library's
  uint32_t quality;           // byte 104: OPC quality
  uint8_t status;             // byte 108: kQRKCloseStatusValid or kQRKCloseStatusDeleted
  uint8_t reserved[3];        // bytes 109..111

  // Makes this record a copy of `source`.
  HRESULT CopyData(const CQRKCloseDataRec* source);
  // Empties the record (a record so emptied reads as a zero-filled one).
  void ClearData();
  // Puts aggregate `aggregateId` of the record into `value`, an initialised
  // VARIANT whose old content is cleared.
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
  HRESULT Open(const char* path, DWORD access, DWORD disposition, DWORD fileType);
  // Writes a mapped image back and unmaps; 0 also when nothing was open.
  HRESULT Close();

  HRESULT ReadFileHead(tagQRKCloseDataInfo* head) const;
  // Copies record `recordNo` (below recordCount) out of the file.
  HRESULT ReadRecord(DWORD recordNo, CQRKCloseDataRec* rec) const;

  // Nonzero and the newest record whose status is `status`; 0 when the file
  // holds none.
  BOOL GetBaseRecordNo(DWORD* recordNo, BYTE status) const;
  // With fromEnd 0 (the only way this library calls it): nonzero and the
  // next record of `status` after `recordNo`, newer when `forward` is 1,
  // older when 0, for a walk begun at `startRecordNo`; 0 when the walk has no
  // further record. A walk passes each record at most once.
  BOOL GetRecordNoforDir(DWORD recordNo, DWORD startRecordNo, BOOL forward, DWORD* next,
                         BOOL fromEnd, BYTE status) const;

  // Stores one aggregate value at `time` (time_t seconds) with `quality`.
  // Needs write access.
  HRESULT WriteAggregateID(int32_t time, DWORD quality, DWORD aggregateId, const VARIANT* value);
  // Replaces one aggregate value of record `recordNo` and the record's
  // quality. Needs write access.
  HRESULT ReplaceAggregateID(DWORD recordNo, const DWORD* quality, DWORD aggregateId,
                             const VARIANT* value);

  // Address of entry `recordNo` (below the head's recordCount) in the image.
  uint8_t* EntryAt(DWORD recordNo) const noexcept {
    return fileImage + kQRKCloseImageHeadSize +
           static_cast<uint64_t>(recordNo) * kQRKCloseImageEntrySize;
  }

  char fileName[MAX_PATH];  // path of the open file, "" when none
  uint8_t* fileImage;       // the file in memory (head, then entries), or null

 private:
  struct Impl;
  Impl* impl_;
};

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

#endif  // OPCHDA_INTERFACES_QRKHDACLOSECMN_H_
