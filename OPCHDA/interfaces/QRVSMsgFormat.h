// The message file format: its numbers and its codec, for the storage
// library's CQRVSMsgFileAccess and `qhda inspect`. The reference is
// doc/file-formats.md, "Message file"; nothing of the layout is written
// anywhere but here.
//
// Words:
//  - head: the 64 bytes at offset 0: the magic "QRVSMSGF" (0), version 1
//    (8), entryCount (12): entries in the ring, textAreaSize (16): bytes of
//    the text area, nextEntry (20): the entry the next message takes, below
//    entryCount, appendCount (24): +1 per entry written, not read. Bytes
//    28-63 reserved, kept as found.
//  - entry n: the 32 bytes at kQRVSMsgHeadSize + 32 * n: status (0), 3
//    reserved bytes, textLength (4) in UTF-16 code units, textPos (8, 64
//    bits): the text's position in the text stream, msgTime (16, signed
//    seconds since 1970), msgCategory (20), msgQuality (24), 4 reserved
//    bytes.
//  - status: 0 no message, kQRVSMsgStatusCurrent, kQRVSMsgStatusReplaced,
//    kQRVSMsgStatusDeleted; no other.
//  - text area: textAreaSize bytes after the entries, the texts one stream
//    in write order; a text lies from textPos mod textAreaSize on, running
//    on at the area's start. The file is exactly QRVSMsgFileSize bytes.
//  - textEnd: textPos + 2 * textLength of the newest entry (nextEntry - 1,
//    round the ring), 0 when its status is 0. Every text of a message lies
//    inside the last textAreaSize bytes of the stream before textEnd.
//  - shape: entryCount and textAreaSize, fixed when the file is made
//    (QRVSMsgShapeIsValid).
// The order of an append's stores and the rules of the cut-short append at
// nextEntry are in the document.
#ifndef OPCHDA_INTERFACES_QRVSMSGFORMAT_H_
#define OPCHDA_INTERFACES_QRVSMSGFORMAT_H_

#include <cstdint>
#include <cstring>

#include "QRKLittleEndian.h"
#include "qrkplatform/win32.h"

// ---- Head ------------------------------------------------------------------

inline constexpr uint32_t kQRVSMsgHeadSize = 64;
inline constexpr char kQRVSMsgMagic[8] = {'Q', 'R', 'V', 'S', 'M', 'S', 'G', 'F'};
inline constexpr uint32_t kQRVSMsgVersion = 1;
inline constexpr uint32_t kQRVSMsgHeadMagic = 0;          // 8 bytes
inline constexpr uint32_t kQRVSMsgHeadVersion = 8;        // 32 bits
inline constexpr uint32_t kQRVSMsgHeadEntryCount = 12;    // 32 bits
inline constexpr uint32_t kQRVSMsgHeadTextAreaSize = 16;  // 32 bits
inline constexpr uint32_t kQRVSMsgHeadNextEntry = 20;     // 32 bits
inline constexpr uint32_t kQRVSMsgHeadAppendCount = 24;   // 32 bits
inline constexpr uint32_t kQRVSMsgHeadReserved = 28;      // to the end of the head

// ---- Entries -----------------------------------------------------------------

inline constexpr uint32_t kQRVSMsgEntrySize = 32;
inline constexpr uint32_t kQRVSMsgEntStatus = 0;
inline constexpr uint32_t kQRVSMsgEntTextLength = 4;
inline constexpr uint32_t kQRVSMsgEntTextPos = 8;
inline constexpr uint32_t kQRVSMsgEntTime = 16;
inline constexpr uint32_t kQRVSMsgEntCategory = 20;
inline constexpr uint32_t kQRVSMsgEntQuality = 24;
inline constexpr uint32_t kQRVSMsgEntReserved = 28;

// Status of a stored message (the entry's status byte, and msgStatus of the
// message record).
inline constexpr uint32_t kQRVSMsgStatusCurrent = 0x01;   // the message as it stands
inline constexpr uint32_t kQRVSMsgStatusReplaced = 0x02;  // an older version, replaced
inline constexpr uint32_t kQRVSMsgStatusDeleted = 0x04;   // deleted

// ---- Limits and shape ----------------------------------------------------------

// Longest message text, in UTF-16 code units.
inline constexpr DWORD kQRVSMsgMaxTextLength = 65535;
// Limits of the file's shape.
inline constexpr DWORD kQRVSMsgMaxEntries = 16777216;
// At least two texts of the longest length: a new text never overwrites the
// newest message's text.
inline constexpr DWORD kQRVSMsgMinTextAreaSize = 4 * (kQRVSMsgMaxTextLength + 1);
inline constexpr DWORD kQRVSMsgMaxTextAreaSize = 1073741824;  // 1 GiB
// The largest textPos the newest entry may hold: beyond it no stream of
// this format reaches.
inline constexpr uint64_t kQRVSMsgMaxTextPos = uint64_t{1} << 62;

constexpr bool QRVSMsgEntryCountIsValid(uint32_t entryCount) noexcept {
  return entryCount >= 1 && entryCount <= kQRVSMsgMaxEntries;
}
constexpr bool QRVSMsgTextAreaSizeIsValid(uint32_t textAreaSize) noexcept {
  return textAreaSize >= kQRVSMsgMinTextAreaSize && textAreaSize <= kQRVSMsgMaxTextAreaSize &&
         textAreaSize % 2 == 0;
}
constexpr bool QRVSMsgShapeIsValid(uint32_t entryCount, uint32_t textAreaSize) noexcept {
  return QRVSMsgEntryCountIsValid(entryCount) && QRVSMsgTextAreaSizeIsValid(textAreaSize);
}
// Where entry n and the text area of a ring of entryCount entries begin,
// and the bytes of a file of this shape (in 64 bits).
constexpr uint64_t QRVSMsgEntryOffset(uint32_t n) noexcept {
  return kQRVSMsgHeadSize + static_cast<uint64_t>(n) * kQRVSMsgEntrySize;
}
constexpr uint64_t QRVSMsgTextAreaOffset(uint32_t entryCount) noexcept { return QRVSMsgEntryOffset(entryCount); }
constexpr uint64_t QRVSMsgFileSize(uint32_t entryCount, uint32_t textAreaSize) noexcept {
  return QRVSMsgTextAreaOffset(entryCount) + textAreaSize;
}
constexpr bool QRVSMsgStatusIsKnown(uint8_t status) noexcept {
  return status == kQRVSMsgStatusCurrent || status == kQRVSMsgStatusReplaced || status == kQRVSMsgStatusDeleted;
}

// ---- Codec -----------------------------------------------------------------

struct QRVSMsgHead {
  uint32_t version = kQRVSMsgVersion;
  uint32_t entryCount = 0;
  uint32_t textAreaSize = 0;
  uint32_t nextEntry = 0;
  uint32_t appendCount = 0;
};

inline bool QRVSIsMsgMagic(const uint8_t* head) noexcept {
  return std::memcmp(head + kQRVSMsgHeadMagic, kQRVSMsgMagic, sizeof kQRVSMsgMagic) == 0;
}
inline QRVSMsgHead QRVSDecodeMsgHead(const uint8_t* bytes) noexcept {
  QRVSMsgHead h;
  h.version = qrkle::Load32(bytes + kQRVSMsgHeadVersion);
  h.entryCount = qrkle::Load32(bytes + kQRVSMsgHeadEntryCount);
  h.textAreaSize = qrkle::Load32(bytes + kQRVSMsgHeadTextAreaSize);
  h.nextEntry = qrkle::Load32(bytes + kQRVSMsgHeadNextEntry);
  h.appendCount = qrkle::Load32(bytes + kQRVSMsgHeadAppendCount);
  return h;
}
// All 64 head bytes: the magic, `head`'s fields, reserved bytes zero.
inline void QRVSEncodeMsgHead(const QRVSMsgHead& head, uint8_t* bytes) noexcept {
  std::memset(bytes, 0, kQRVSMsgHeadSize);
  std::memcpy(bytes + kQRVSMsgHeadMagic, kQRVSMsgMagic, sizeof kQRVSMsgMagic);
  qrkle::Store32(bytes + kQRVSMsgHeadVersion, head.version);
  qrkle::Store32(bytes + kQRVSMsgHeadEntryCount, head.entryCount);
  qrkle::Store32(bytes + kQRVSMsgHeadTextAreaSize, head.textAreaSize);
  qrkle::Store32(bytes + kQRVSMsgHeadNextEntry, head.nextEntry);
  qrkle::Store32(bytes + kQRVSMsgHeadAppendCount, head.appendCount);
}

struct QRVSMsgEntry {
  uint8_t status = 0;
  uint32_t textLength = 0;
  uint64_t textPos = 0;
  int32_t time = 0;
  uint32_t category = 0;
  uint32_t quality = 0;
};

inline QRVSMsgEntry QRVSDecodeMsgEntry(const uint8_t* entry) noexcept {
  QRVSMsgEntry e;
  e.status = entry[kQRVSMsgEntStatus];
  e.textLength = qrkle::Load32(entry + kQRVSMsgEntTextLength);
  e.textPos = qrkle::Load64(entry + kQRVSMsgEntTextPos);
  e.time = static_cast<int32_t>(qrkle::Load32(entry + kQRVSMsgEntTime));
  e.category = qrkle::Load32(entry + kQRVSMsgEntCategory);
  e.quality = qrkle::Load32(entry + kQRVSMsgEntQuality);
  return e;
}
// Every byte of the entry but its status (reserved bytes zero): a writer
// stores the status on its own, once the rest is in place.
inline void QRVSEncodeMsgEntryFields(const QRVSMsgEntry& e, uint8_t* entry) noexcept {
  std::memset(entry + kQRVSMsgEntStatus + 1, 0, kQRVSMsgEntTextLength - kQRVSMsgEntStatus - 1);
  qrkle::Store32(entry + kQRVSMsgEntTextLength, e.textLength);
  qrkle::Store64(entry + kQRVSMsgEntTextPos, e.textPos);
  qrkle::Store32(entry + kQRVSMsgEntTime, static_cast<uint32_t>(e.time));
  qrkle::Store32(entry + kQRVSMsgEntCategory, e.category);
  qrkle::Store32(entry + kQRVSMsgEntQuality, e.quality);
  qrkle::Store32(entry + kQRVSMsgEntReserved, 0);
}

#endif  // OPCHDA_INTERFACES_QRVSMSGFORMAT_H_
