// The close file format: its numbers, its codec and the table of the
// aggregates a close record holds, for every writer and reader of close
// files (the close-data library, the close engine, the data-access
// library's reads of the mapped image, `qhda close` and `qhda inspect`).
// The reference is doc/file-formats.md, "Close file"; nothing of the layout
// and no list of aggregates is written anywhere but here.
//
// Words:
//  - head: the 40 bytes at offset 0: the magic "QRKC" (0), version 1 (4),
//    fileType (8): the file type the file was made for (11 hour, 12 day, 13
//    month), nextRecord (12): the slot the next new record takes, below
//    recordCount, appendCount (16): +1 per new record, wraps, recordCount
//    (20): slots in the ring, 1 to kQRKCloseMaxRecordCount, changeCount
//    (24, 64 bits): +1 by every writer's open, under the exclusive lock,
//    before it changes anything (what proves a reader's kept view current;
//    0 in files made before it was kept). Bytes 32-39 reserved, kept as
//    found.
//  - entry n: the 100 bytes at 40 + 100 * n; the file is exactly
//    QRKCloseFileSize bytes. closeTime (0): signed seconds since 1970, the
//    start of the closed period; quality (4); held (8): bit (1 << ID) set
//    for each aggregate written; the aggregate fields (kQRKCloseAggregates:
//    a 32-bit integer for COUNT, doubles for the others); status (96); 3
//    reserved bytes.
//  - status: kQRKCloseStatusValid, kQRKCloseStatusDeleted, or 0 for a slot
//    never written (it belongs to no walk). Setting it to
//    kQRKCloseDeleteMark deletes the record.
//  - held: an aggregate whose bit is clear means nothing, whatever its
//    field holds; reading it answers "not held".
//  - aggregate: one of kQRKCloseAggregates, by its OPC HDA number. A stored
//    one has a field of its own; a computed one (RANGE: maximum - minimum)
//    has none and is held when what it is computed from is.
//  - OLE date: days since 1899-12-30; the actual times of minimum and
//    maximum are stored so (QRKCloseTimeToOleDate).
//  - ring order: as in trend files; slot nextRecord - 1 (round the ring) is
//    the newest, slot nextRecord the oldest once the ring has wrapped.
// The order of a new entry's stores (status 0, head, bytes, status) and
// what a reader makes of an unfinished one are in the document.
#ifndef OPCHDA_INTERFACES_QRKHDACLOSEFORMAT_H_
#define OPCHDA_INTERFACES_QRKHDACLOSEFORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QRKLittleEndian.h"
#include "qrkplatform/win32.h"

// ---- Head ------------------------------------------------------------------

inline constexpr uint32_t kQRKCloseImageHeadSize = 40;
inline constexpr uint8_t kQRKCloseMagic[4] = {'Q', 'R', 'K', 'C'};
inline constexpr uint32_t kQRKCloseFormatVersion = 1;
inline constexpr uint32_t kQRKCloseHeadMagic = 0;         // 4 bytes
inline constexpr uint32_t kQRKCloseHeadVersion = 4;       // 32 bits
inline constexpr uint32_t kQRKCloseHeadFileType = 8;      // 32 bits
inline constexpr uint32_t kQRKCloseHeadNextRecord = 12;   // 32 bits
inline constexpr uint32_t kQRKCloseHeadAppendCount = 16;  // 32 bits
inline constexpr uint32_t kQRKCloseHeadRecordCount = 20;  // 32 bits
inline constexpr uint32_t kQRKCloseHeadChangeCount = 24;  // 64 bits
inline constexpr uint32_t kQRKCloseHeadReserved = 32;     // 8 bytes
// Largest ring a close file may have: keeps every file below 2 GiB, so it
// maps whole in a 32-bit process.
inline constexpr uint32_t kQRKCloseMaxRecordCount = 16u * 1024u * 1024u;

// Close file types: the head's fileType, and what Open, the paths and the
// engine take.
inline constexpr DWORD kQRKCloseFileTypeHour = 11;
inline constexpr DWORD kQRKCloseFileTypeDay = 12;
inline constexpr DWORD kQRKCloseFileTypeMonth = 13;

constexpr bool QRKCloseIsFileType(DWORD fileType) noexcept {
  return fileType == kQRKCloseFileTypeHour || fileType == kQRKCloseFileTypeDay ||
         fileType == kQRKCloseFileTypeMonth;
}

// ---- Entries -----------------------------------------------------------------

inline constexpr uint32_t kQRKCloseImageEntrySize = 100;
inline constexpr uint32_t kQRKCloseEntryTime = 0;      // int32_t time_t
inline constexpr uint32_t kQRKCloseEntryQuality = 4;   // uint32_t OPC quality
inline constexpr uint32_t kQRKCloseEntryHeld = 8;      // uint32_t: bit (1 << ID) per value written
inline constexpr uint32_t kQRKCloseEntryCount = 12;        // int32_t COUNT
inline constexpr uint32_t kQRKCloseEntryTotal = 16;        // double TOTAL
inline constexpr uint32_t kQRKCloseEntryAverage = 24;      // double AVERAGE
inline constexpr uint32_t kQRKCloseEntryTimeAverage = 32;  // double TIMEAVERAGE
inline constexpr uint32_t kQRKCloseEntryMinimum = 40;      // double MINIMUM
inline constexpr uint32_t kQRKCloseEntryMinimumTime = 48;  // double OLE date MINIMUMACTUALTIME
inline constexpr uint32_t kQRKCloseEntryMaximum = 56;      // double MAXIMUM
inline constexpr uint32_t kQRKCloseEntryMaximumTime = 64;  // double OLE date MAXIMUMACTUALTIME
inline constexpr uint32_t kQRKCloseEntryStart = 72;        // double START
inline constexpr uint32_t kQRKCloseEntryEnd = 80;          // double END
inline constexpr uint32_t kQRKCloseEntryDelta = 88;        // double DELTA
inline constexpr uint32_t kQRKCloseEntryStatus = 96;       // byte; 97..99 reserved, zero
inline constexpr uint32_t kQRKCloseEntryDeleteMark = kQRKCloseEntryStatus;  // write 1 to delete
inline constexpr uint8_t kQRKCloseDeleteMark = 1;

// Record status (CQRKCloseDataRec::status); also the status selector of the
// record walks.
inline constexpr uint8_t kQRKCloseStatusValid = 0x80;
inline constexpr uint8_t kQRKCloseStatusDeleted = 0x01;

// Bytes of a close file of `recordCount` slots, in 64 bits.
constexpr uint64_t QRKCloseFileSize(uint32_t recordCount) noexcept {
  return kQRKCloseImageHeadSize + static_cast<uint64_t>(recordCount) * kQRKCloseImageEntrySize;
}

// ---- Aggregates ----------------------------------------------------------------

// Aggregate IDs: the OPC HDA numbers.
inline constexpr DWORD kQRKAggInterpolative = 1;
inline constexpr DWORD kQRKAggTotal = 2;
inline constexpr DWORD kQRKAggAverage = 3;
inline constexpr DWORD kQRKAggTimeAverage = 4;
inline constexpr DWORD kQRKAggCount = 5;
inline constexpr DWORD kQRKAggStDev = 6;
inline constexpr DWORD kQRKAggMinimumActualTime = 7;
inline constexpr DWORD kQRKAggMinimum = 8;
inline constexpr DWORD kQRKAggMaximumActualTime = 9;
inline constexpr DWORD kQRKAggMaximum = 10;
inline constexpr DWORD kQRKAggStart = 11;
inline constexpr DWORD kQRKAggEnd = 12;
inline constexpr DWORD kQRKAggDelta = 13;
inline constexpr DWORD kQRKAggRegSlope = 14;
inline constexpr DWORD kQRKAggRegConst = 15;
inline constexpr DWORD kQRKAggRegDev = 16;
inline constexpr DWORD kQRKAggVariance = 17;
inline constexpr DWORD kQRKAggRange = 18;
inline constexpr DWORD kQRKAggDurationGood = 19;
inline constexpr DWORD kQRKAggDurationBad = 20;
inline constexpr DWORD kQRKAggPercentGood = 21;
inline constexpr DWORD kQRKAggPercentBad = 22;
inline constexpr DWORD kQRKAggWorstQuality = 23;
inline constexpr DWORD kQRKAggAnnotations = 24;

// One aggregate a close record can hold.
struct QRKCloseAggregate {
  DWORD id;          // the OPC HDA number
  const char* name;  // as the tool names it
  uint32_t offset;   // its field in an entry (and in a CQRKCloseDataRec); 0 when computed
  VARTYPE type;      // the VARIANT type it is read as and stored from
  bool stored;       // false: computed on read (RANGE), never written
};

// Every aggregate a close record can hold, in the order the tool lists them.
inline constexpr QRKCloseAggregate kQRKCloseAggregates[] = {
    {kQRKAggAverage, "average", kQRKCloseEntryAverage, VT_R8, true},
    {kQRKAggTimeAverage, "timeaverage", kQRKCloseEntryTimeAverage, VT_R8, true},
    {kQRKAggMinimum, "minimum", kQRKCloseEntryMinimum, VT_R8, true},
    {kQRKAggMinimumActualTime, "minimumtime", kQRKCloseEntryMinimumTime, VT_DATE, true},
    {kQRKAggMaximum, "maximum", kQRKCloseEntryMaximum, VT_R8, true},
    {kQRKAggMaximumActualTime, "maximumtime", kQRKCloseEntryMaximumTime, VT_DATE, true},
    {kQRKAggTotal, "total", kQRKCloseEntryTotal, VT_R8, true},
    {kQRKAggCount, "count", kQRKCloseEntryCount, VT_I4, true},
    {kQRKAggStart, "start", kQRKCloseEntryStart, VT_R8, true},
    {kQRKAggEnd, "end", kQRKCloseEntryEnd, VT_R8, true},
    {kQRKAggDelta, "delta", kQRKCloseEntryDelta, VT_R8, true},
    {kQRKAggRange, "range", 0, VT_R8, false},
};

// The table's entry of aggregate `id`, or null for one no record holds.
constexpr const QRKCloseAggregate* QRKCloseFindAggregate(DWORD id) noexcept {
  for (const QRKCloseAggregate& a : kQRKCloseAggregates) {
    if (a.id == id) return &a;
  }
  return nullptr;
}
// The same for the aggregates with a field of their own.
constexpr const QRKCloseAggregate* QRKCloseFindStoredAggregate(DWORD id) noexcept {
  const QRKCloseAggregate* a = QRKCloseFindAggregate(id);
  return a != nullptr && a->stored ? a : nullptr;
}

// The aggregates a close record can hold: bit (1 << ID). RANGE is among the
// held ones for reads only (held when minimum and maximum are).
constexpr uint32_t QRKCloseAggregateBits(bool storedOnly) noexcept {
  uint32_t bits = 0;
  for (const QRKCloseAggregate& a : kQRKCloseAggregates) {
    if (a.stored || !storedOnly) bits |= 1u << a.id;
  }
  return bits;
}
inline constexpr uint32_t kQRKCloseStoredAggregates = QRKCloseAggregateBits(true);
// How many aggregates have a field of their own: the most one record holds.
inline constexpr uint32_t kQRKCloseStoredAggregateCount = [] {
  uint32_t n = 0;
  for (const QRKCloseAggregate& a : kQRKCloseAggregates) n += a.stored ? 1 : 0;
  return n;
}();
inline constexpr uint32_t kQRKCloseHeldAggregates = QRKCloseAggregateBits(false);

// OLE dates (VT_DATE: days since 1899-12-30) of record times.
inline constexpr double kQRKCloseOleDateOf1970 = 25569.0;
inline double QRKCloseTimeToOleDate(int32_t t) noexcept {
  return kQRKCloseOleDateOf1970 + static_cast<double>(t) / 86400.0;
}

// ---- Codec -----------------------------------------------------------------

struct QRKCloseHead {
  uint32_t version = kQRKCloseFormatVersion;
  uint32_t fileType = 0;
  uint32_t nextRecord = 0;
  uint32_t appendCount = 0;
  uint32_t recordCount = 0;
  uint64_t changeCount = 0;
};

inline bool QRKCloseIsMagic(const uint8_t* head) noexcept {
  return std::memcmp(head + kQRKCloseHeadMagic, kQRKCloseMagic, sizeof kQRKCloseMagic) == 0;
}
inline QRKCloseHead QRKCloseDecodeHead(const uint8_t* bytes) noexcept {
  QRKCloseHead h;
  h.version = qrkle::Load32(bytes + kQRKCloseHeadVersion);
  h.fileType = qrkle::Load32(bytes + kQRKCloseHeadFileType);
  h.nextRecord = qrkle::Load32(bytes + kQRKCloseHeadNextRecord);
  h.appendCount = qrkle::Load32(bytes + kQRKCloseHeadAppendCount);
  h.recordCount = qrkle::Load32(bytes + kQRKCloseHeadRecordCount);
  h.changeCount = qrkle::Load64(bytes + kQRKCloseHeadChangeCount);
  return h;
}
// The magic and the fields of `head` into the head bytes; the reserved
// bytes are left as they are.
inline void QRKCloseEncodeHead(const QRKCloseHead& head, uint8_t* bytes) noexcept {
  std::memcpy(bytes + kQRKCloseHeadMagic, kQRKCloseMagic, sizeof kQRKCloseMagic);
  qrkle::Store32(bytes + kQRKCloseHeadVersion, head.version);
  qrkle::Store32(bytes + kQRKCloseHeadFileType, head.fileType);
  qrkle::Store32(bytes + kQRKCloseHeadNextRecord, head.nextRecord);
  qrkle::Store32(bytes + kQRKCloseHeadAppendCount, head.appendCount);
  qrkle::Store32(bytes + kQRKCloseHeadRecordCount, head.recordCount);
  qrkle::Store64(bytes + kQRKCloseHeadChangeCount, head.changeCount);
}

// The fields of the entry at `entry` (the aggregates below).
inline int32_t QRKCloseEntryTimeOf(const uint8_t* entry) noexcept {
  return static_cast<int32_t>(qrkle::Load32(entry + kQRKCloseEntryTime));
}
inline uint32_t QRKCloseEntryQualityOf(const uint8_t* entry) noexcept {
  return qrkle::Load32(entry + kQRKCloseEntryQuality);
}
inline uint32_t QRKCloseEntryHeldOf(const uint8_t* entry) noexcept {
  return qrkle::Load32(entry + kQRKCloseEntryHeld);
}
inline uint8_t QRKCloseEntryStatusOf(const uint8_t* entry) noexcept { return entry[kQRKCloseEntryStatus]; }
// The time and quality of a new entry.
inline void QRKCloseSetEntryTime(uint8_t* entry, int32_t time) noexcept {
  qrkle::Store32(entry + kQRKCloseEntryTime, static_cast<uint32_t>(time));
}
inline void QRKCloseSetEntryQuality(uint8_t* entry, uint32_t quality) noexcept {
  qrkle::Store32(entry + kQRKCloseEntryQuality, quality);
}
inline bool QRKCloseEntryHolds(const uint8_t* entry, DWORD id) noexcept {
  return id < 32 && (QRKCloseEntryHeldOf(entry) & (1u << id)) != 0;
}

// The field of stored aggregate `a` in `entry`, as a number (a COUNT is a
// whole number), whether its held bit is set or not.
inline double QRKCloseAggregateField(const uint8_t* entry, const QRKCloseAggregate& a) noexcept {
  if (a.type == VT_I4) return static_cast<int32_t>(qrkle::Load32(entry + a.offset));
  return qrkle::LoadDouble(entry + a.offset);
}
// Stores `value` in the field of stored aggregate `a` and sets its held bit
// (a COUNT's value must be a whole number in 32 bits: the caller checks).
inline void QRKCloseSetAggregateField(uint8_t* entry, const QRKCloseAggregate& a, double value) noexcept {
  if (a.type == VT_I4) {
    qrkle::Store32(entry + a.offset, static_cast<uint32_t>(static_cast<int32_t>(value)));
  } else {
    qrkle::StoreDouble(entry + a.offset, value);
  }
  qrkle::Store32(entry + kQRKCloseEntryHeld, QRKCloseEntryHeldOf(entry) | (1u << a.id));
}
// `value` (whatever it held is not cleared) as aggregate `a` of that number:
// the aggregate's VARIANT type.
inline void QRKCloseAggregateVariant(const QRKCloseAggregate& a, double number, VARIANT* value) noexcept {
  value->vt = a.type;
  if (a.type == VT_I4) {
    value->lVal = static_cast<LONG>(number);
  } else if (a.type == VT_DATE) {
    value->date = number;
  } else {
    value->dblVal = number;
  }
}

// Aggregate `a` (an entry of kQRKCloseAggregates) of the entry (or close
// record) at `entry` into `value`, whose old content is not cleared: RANGE
// as maximum - minimum when both are held, a stored aggregate when its held
// bit is set. False, `value` untouched, when the entry holds no value of it.
inline bool QRKCloseEntryAggregateOf(const uint8_t* entry, const QRKCloseAggregate& a, VARIANT* value) noexcept {
  if (!a.stored) {
    const QRKCloseAggregate* minimum = QRKCloseFindStoredAggregate(kQRKAggMinimum);
    const QRKCloseAggregate* maximum = QRKCloseFindStoredAggregate(kQRKAggMaximum);
    if (!QRKCloseEntryHolds(entry, minimum->id) || !QRKCloseEntryHolds(entry, maximum->id)) return false;
    QRKCloseAggregateVariant(a, QRKCloseAggregateField(entry, *maximum) - QRKCloseAggregateField(entry, *minimum),
                             value);
    return true;
  }
  if (!QRKCloseEntryHolds(entry, a.id)) return false;
  QRKCloseAggregateVariant(a, QRKCloseAggregateField(entry, a), value);
  return true;
}
// The same for aggregate ID `id`; false for an ID no entry holds.
inline bool QRKCloseEntryAggregate(const uint8_t* entry, DWORD id, VARIANT* value) noexcept {
  const QRKCloseAggregate* a = QRKCloseFindAggregate(id);
  return a != nullptr && QRKCloseEntryAggregateOf(entry, *a, value);
}

#endif  // OPCHDA_INTERFACES_QRKHDACLOSEFORMAT_H_
