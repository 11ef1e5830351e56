// The trend file format: its numbers and its codec, for every writer and
// reader of trend files (the storage library, the engines, the data-access
// library's reads of the mapped image, `qhda inspect`). The reference is
// doc/file-formats.md, "Trend file"; nothing of the layout is written
// anywhere but here.
//
// Words:
//  - head: the 32 bytes at offset 0. nextRecord (0): the slot the next
//    append writes, below recordCount. recordCount (4): slots in the ring,
//    at least 1. appendCount (8): +1 per append, wraps. dataType (12): the
//    VARTYPE of every value. valueSize (14): bytes of every record's value
//    field. changeCount (16, 64 bits): +1 by every writer under the
//    exclusive lock before its first change, 0 in files no writer of this
//    version changed; equal values mean no change. Bytes 24-31 reserved,
//    kept as found.
//  - slot r: the record at kQRVSTrHeadSize + r * (12 + valueSize); the file
//    is exactly QRVSTrendFileSize bytes.
//  - record: status (0), 3 reserved bytes, quality (4), recordTime (8,
//    signed seconds since 1970), value (12, valueSize bytes; its codec is
//    QRVSTrendValue.h).
//  - status: kQRVSStatusValid, kQRVSStatusDeleted, or 0 for a slot never
//    written (it belongs to no status).
//  - ring order: slot nextRecord - 1 (round the ring) is the newest, slot
//    nextRecord the oldest once the ring has wrapped.
//  - shape: recordCount, dataType and valueSize, fixed when the file is
//    made (QRVSTrendShapeIsValid).
// What a reader may rely on beyond these (superseding, the order of an
// append's stores, locks) is in the document.
#ifndef OPCHDA_INTERFACES_QRVSTRENDFORMAT_H_
#define OPCHDA_INTERFACES_QRVSTRENDFORMAT_H_

#include <cstdint>
#include <cstring>

#include "QRKLittleEndian.h"
#include "QRVValueTypes.h"
#include "qrkplatform/win32.h"

// Record times are 32-bit seconds since 1970-01-01 UTC.
typedef int32_t QRVSTime32;

// ---- Head ------------------------------------------------------------------

inline constexpr uint32_t kQRVSTrHeadSize = 32;
inline constexpr uint32_t kQRVSTrHeadNextRecord = 0;   // 32 bits
inline constexpr uint32_t kQRVSTrHeadRecordCount = 4;  // 32 bits
inline constexpr uint32_t kQRVSTrHeadAppendCount = 8;  // 32 bits
inline constexpr uint32_t kQRVSTrHeadDataType = 12;    // 16 bits
inline constexpr uint32_t kQRVSTrHeadValueSize = 14;   // 16 bits
inline constexpr uint32_t kQRVSTrHeadChangeCount = 16;  // 64 bits
inline constexpr uint32_t kQRVSTrHeadReserved = 24;    // 8 bytes

#pragma pack(push, 1)
struct tagQRVSTrFileHead {
  uint32_t nextRecord;   // slot the next append writes
  uint32_t recordCount;  // slots; record numbers run 0 .. recordCount - 1
  uint32_t appendCount;  // +1 per append
  uint16_t dataType;     // VARTYPE of the values
  uint16_t valueSize;    // bytes of the value field of every record
  // +1 by every writer, under the exclusive lock, before its first change;
  // 0 in files no writer of this version has changed. 64 bits: it never
  // comes back to a value it had.
  uint64_t changeCount;
  uint8_t reserved[8];  // zero
};
#pragma pack(pop)
static_assert(sizeof(tagQRVSTrFileHead) == kQRVSTrHeadSize, "trend head is 32 bytes");

// ---- Records ---------------------------------------------------------------

inline constexpr uint32_t kQRVSTrRecordFixedSize = 12;  // status, 3 reserved, quality, time
inline constexpr uint32_t kQRVSTrRecStatus = 0;
inline constexpr uint32_t kQRVSTrRecQuality = 4;
inline constexpr uint32_t kQRVSTrRecTime = 8;
inline constexpr uint32_t kQRVSTrRecValue = 12;
inline constexpr uint8_t kQRVSStatusValid = 0x80;
inline constexpr uint8_t kQRVSStatusDeleted = 0x01;
// Largest value field a trend file may have (strings); files with a larger
// one are refused.
inline constexpr uint16_t kQRVSTrMaxValueSize = 256;
// Largest value field of a type other than VT_BSTR: the VARIANT's data area.
inline constexpr uint16_t kQRVSTrMaxNumberValueSize = QRK_VARIANT_DATA_SIZE;

// One record as ReadRecord copies it out.
struct tagQRVSTrFileDataRecVal {
  uint8_t status;
  uint32_t quality;
  QRVSTime32 recordTime;
  uint16_t dataType;   // the file's data type
  uint16_t valueSize;  // the file's value size: bytes of `value` that are meant
  uint8_t value[kQRVSTrMaxValueSize];
};

// ---- Shape -----------------------------------------------------------------

// True for the data types a trend file can carry: those of the value type
// table (QRVValueTypes.h). A file of another type opens, but no value of it
// decodes.
constexpr bool QRVSIsTrendValueType(uint16_t dataType) noexcept {
  return QRVFindValueType(dataType) != nullptr;
}

// True when a trend file of this shape is acceptable: at least one slot, a
// value field of at most kQRVSTrMaxValueSize bytes, and of at most
// kQRVSTrMaxNumberValueSize for a type other than VT_BSTR.
constexpr bool QRVSTrendShapeIsValid(uint32_t recordCount, uint16_t dataType, uint16_t valueSize) noexcept {
  return recordCount != 0 && valueSize <= kQRVSTrMaxValueSize &&
         (dataType == VT_BSTR || valueSize <= kQRVSTrMaxNumberValueSize);
}

// Bytes of one record, and of a file of this shape (in 64 bits).
constexpr uint32_t QRVSTrendRecordSize(uint16_t valueSize) noexcept {
  return kQRVSTrRecordFixedSize + valueSize;
}
constexpr uint64_t QRVSTrendFileSize(uint32_t recordCount, uint16_t valueSize) noexcept {
  return kQRVSTrHeadSize + static_cast<uint64_t>(recordCount) * QRVSTrendRecordSize(valueSize);
}

// ---- Codec -----------------------------------------------------------------

// The 32 head bytes at `bytes` as fields.
inline void QRVSDecodeTrendHead(const uint8_t* bytes, tagQRVSTrFileHead* head) noexcept {
  head->nextRecord = qrkle::Load32(bytes + kQRVSTrHeadNextRecord);
  head->recordCount = qrkle::Load32(bytes + kQRVSTrHeadRecordCount);
  head->appendCount = qrkle::Load32(bytes + kQRVSTrHeadAppendCount);
  head->dataType = qrkle::Load16(bytes + kQRVSTrHeadDataType);
  head->valueSize = qrkle::Load16(bytes + kQRVSTrHeadValueSize);
  head->changeCount = qrkle::Load64(bytes + kQRVSTrHeadChangeCount);
  std::memcpy(head->reserved, bytes + kQRVSTrHeadReserved, sizeof head->reserved);
}

// All 32 head bytes of `head` into `bytes`.
inline void QRVSEncodeTrendHead(const tagQRVSTrFileHead& head, uint8_t* bytes) noexcept {
  qrkle::Store32(bytes + kQRVSTrHeadNextRecord, head.nextRecord);
  qrkle::Store32(bytes + kQRVSTrHeadRecordCount, head.recordCount);
  qrkle::Store32(bytes + kQRVSTrHeadAppendCount, head.appendCount);
  qrkle::Store16(bytes + kQRVSTrHeadDataType, head.dataType);
  qrkle::Store16(bytes + kQRVSTrHeadValueSize, head.valueSize);
  qrkle::Store64(bytes + kQRVSTrHeadChangeCount, head.changeCount);
  std::memcpy(bytes + kQRVSTrHeadReserved, head.reserved, sizeof head.reserved);
}

// The fields of the record at `record`.
inline uint8_t QRVSTrendRecordStatus(const uint8_t* record) noexcept { return record[kQRVSTrRecStatus]; }
inline uint32_t QRVSTrendRecordQuality(const uint8_t* record) noexcept {
  return qrkle::Load32(record + kQRVSTrRecQuality);
}
inline QRVSTime32 QRVSTrendRecordTime(const uint8_t* record) noexcept {
  return static_cast<QRVSTime32>(qrkle::Load32(record + kQRVSTrRecTime));
}
inline const uint8_t* QRVSTrendRecordValue(const uint8_t* record) noexcept { return record + kQRVSTrRecValue; }

// The record at `record` (a file of `valueSize`-byte values) into `rec`:
// status, quality, time and the value's bytes; dataType and valueSize are
// the caller's to set, the value bytes past valueSize are left as they are.
inline void QRVSDecodeTrendRecord(const uint8_t* record, uint16_t valueSize, tagQRVSTrFileDataRecVal* rec) noexcept {
  rec->status = QRVSTrendRecordStatus(record);
  rec->quality = QRVSTrendRecordQuality(record);
  rec->recordTime = QRVSTrendRecordTime(record);
  std::memcpy(rec->value, record + kQRVSTrRecValue, valueSize);
}

// Writes a record's fields at `record`: status, quality, time and
// `valueSize` value bytes (zeros for a null `value`). The three reserved
// bytes after the status stay as they are.
inline void QRVSEncodeTrendRecord(uint8_t* record, uint8_t status, uint32_t quality, QRVSTime32 time,
                                  const uint8_t* value, uint16_t valueSize) noexcept {
  record[kQRVSTrRecStatus] = status;
  qrkle::Store32(record + kQRVSTrRecQuality, quality);
  qrkle::Store32(record + kQRVSTrRecTime, static_cast<uint32_t>(time));
  if (value != nullptr) {
    std::memcpy(record + kQRVSTrRecValue, value, valueSize);
  } else {
    std::memset(record + kQRVSTrRecValue, 0, valueSize);
  }
}

#endif  // OPCHDA_INTERFACES_QRVSTRENDFORMAT_H_
