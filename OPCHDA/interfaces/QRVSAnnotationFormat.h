// The annotation file format: its numbers and its codec, for the storage
// library's CQRVSAnnotationAccess and `qhda inspect`. The reference is
// doc/file-formats.md, "Annotation file"; nothing of the layout is written
// anywhere but here.
//
// Words:
//  - head: the 32 bytes at offset 0: the magic "QRVSANNO" (0), version 1
//    (8), recordCount (12): records in the file, deleted ones included,
//    dataSize (16, 64 bits): bytes of the records after the head. Bytes
//    24-31 reserved, zero.
//  - record: from byte 32 on, one after the other in write order, filling
//    exactly dataSize bytes; record r is the r-th. Its fixed part is 32
//    bytes: status (0), 3 reserved bytes, textLength (4) and userLength (8)
//    in UTF-16 code units (each at most kQRVSAnnMaxTextLength), 4 reserved
//    bytes, time (16) and annotationTime (24), FILETIME values (100 ns since
//    1601). The text's and then the user's UTF-16LE code units follow, no
//    terminator: a record is QRVSAnnotationRecordSize bytes.
//  - status: kQRVSAnnStatusLive or kQRVSAnnStatusDeleted; no other.
//  - complete: the head says how much of the file is complete; bytes after
//    32 + dataSize are an append cut short. A file of 0 bytes holds no
//    annotations.
#ifndef OPCHDA_INTERFACES_QRVSANNOTATIONFORMAT_H_
#define OPCHDA_INTERFACES_QRVSANNOTATIONFORMAT_H_

#include <cstdint>
#include <cstring>

#include "QRKLittleEndian.h"
#include "qrkplatform/win32.h"

// ---- Head ------------------------------------------------------------------

inline constexpr uint32_t kQRVSAnnHeadSize = 32;
inline constexpr char kQRVSAnnMagic[8] = {'Q', 'R', 'V', 'S', 'A', 'N', 'N', 'O'};
inline constexpr uint32_t kQRVSAnnVersion = 1;
inline constexpr uint32_t kQRVSAnnHeadMagic = 0;        // 8 bytes
inline constexpr uint32_t kQRVSAnnHeadVersion = 8;      // 32 bits
inline constexpr uint32_t kQRVSAnnHeadRecordCount = 12;  // 32 bits
inline constexpr uint32_t kQRVSAnnHeadDataSize = 16;    // 64 bits

// ---- Records ---------------------------------------------------------------

inline constexpr uint32_t kQRVSAnnRecordFixedSize = 32;
inline constexpr uint32_t kQRVSAnnRecStatus = 0;
inline constexpr uint32_t kQRVSAnnRecTextLength = 4;
inline constexpr uint32_t kQRVSAnnRecUserLength = 8;
inline constexpr uint32_t kQRVSAnnRecTime = 16;
inline constexpr uint32_t kQRVSAnnRecAnnotationTime = 24;
inline constexpr uint8_t kQRVSAnnStatusLive = 0x80;
inline constexpr uint8_t kQRVSAnnStatusDeleted = 0x01;
// Longest annotation text or user name, in UTF-16 code units.
inline constexpr DWORD kQRVSAnnMaxTextLength = 65535;

// ---- Codec -----------------------------------------------------------------

struct QRVSAnnotationHead {
  uint32_t version = kQRVSAnnVersion;
  uint32_t recordCount = 0;
  uint64_t dataSize = 0;
};

// True when the head bytes begin with the magic.
inline bool QRVSIsAnnotationMagic(const uint8_t* head) noexcept {
  return std::memcmp(head + kQRVSAnnHeadMagic, kQRVSAnnMagic, sizeof kQRVSAnnMagic) == 0;
}
inline QRVSAnnotationHead QRVSDecodeAnnotationHead(const uint8_t* bytes) noexcept {
  QRVSAnnotationHead h;
  h.version = qrkle::Load32(bytes + kQRVSAnnHeadVersion);
  h.recordCount = qrkle::Load32(bytes + kQRVSAnnHeadRecordCount);
  h.dataSize = qrkle::Load64(bytes + kQRVSAnnHeadDataSize);
  return h;
}
// All 32 head bytes: the magic, the version, the counts and zeros.
inline void QRVSEncodeAnnotationHead(uint32_t recordCount, uint64_t dataSize, uint8_t* bytes) noexcept {
  std::memset(bytes, 0, kQRVSAnnHeadSize);
  std::memcpy(bytes + kQRVSAnnHeadMagic, kQRVSAnnMagic, sizeof kQRVSAnnMagic);
  qrkle::Store32(bytes + kQRVSAnnHeadVersion, kQRVSAnnVersion);
  qrkle::Store32(bytes + kQRVSAnnHeadRecordCount, recordCount);
  qrkle::Store64(bytes + kQRVSAnnHeadDataSize, dataSize);
}

// A record's fixed part.
struct QRVSAnnotationFixed {
  uint8_t status = kQRVSAnnStatusLive;
  uint32_t textLength = 0;
  uint32_t userLength = 0;
  uint64_t time = 0;
  uint64_t annotationTime = 0;
};

// Bytes of a record of these lengths (in 64 bits).
constexpr uint64_t QRVSAnnotationRecordSize(uint32_t textLength, uint32_t userLength) noexcept {
  return kQRVSAnnRecordFixedSize + 2 * (static_cast<uint64_t>(textLength) + userLength);
}
// Where the text and the user name begin in a record.
constexpr uint64_t QRVSAnnotationTextOffset() noexcept { return kQRVSAnnRecordFixedSize; }
constexpr uint64_t QRVSAnnotationUserOffset(uint32_t textLength) noexcept {
  return kQRVSAnnRecordFixedSize + 2 * static_cast<uint64_t>(textLength);
}

inline QRVSAnnotationFixed QRVSDecodeAnnotationFixed(const uint8_t* record) noexcept {
  QRVSAnnotationFixed f;
  f.status = record[kQRVSAnnRecStatus];
  f.textLength = qrkle::Load32(record + kQRVSAnnRecTextLength);
  f.userLength = qrkle::Load32(record + kQRVSAnnRecUserLength);
  f.time = qrkle::Load64(record + kQRVSAnnRecTime);
  f.annotationTime = qrkle::Load64(record + kQRVSAnnRecAnnotationTime);
  return f;
}
// All 32 bytes of the fixed part (reserved bytes zero).
inline void QRVSEncodeAnnotationFixed(const QRVSAnnotationFixed& f, uint8_t* record) noexcept {
  std::memset(record, 0, kQRVSAnnRecordFixedSize);
  record[kQRVSAnnRecStatus] = f.status;
  qrkle::Store32(record + kQRVSAnnRecTextLength, f.textLength);
  qrkle::Store32(record + kQRVSAnnRecUserLength, f.userLength);
  qrkle::Store64(record + kQRVSAnnRecTime, f.time);
  qrkle::Store64(record + kQRVSAnnRecAnnotationTime, f.annotationTime);
}

#endif  // OPCHDA_INTERFACES_QRVSANNOTATIONFORMAT_H_
