// The format headers every writer and reader shares (QRKLittleEndian.h,
// QRVSTrendFormat.h, QRVSAnnotationFormat.h, QRVSMsgFormat.h,
// QRKHDACloseFormat.h): each codec against bytes laid out by hand at the
// offsets doc/file-formats.md gives, so that a wrong number in a header
// shows here, not first in a file another program wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "QRKHDACloseFormat.h"
#include "QRKLittleEndian.h"
#include "QRVSAnnotationFormat.h"
#include "QRVSMsgFormat.h"
#include "QRVSTrendFormat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// `n` little-endian bytes of `v` at `at`, written without the header.
void Put(Bytes& b, size_t at, uint64_t v, int n) {
  // The shift takes byte i of the value, so 0xBEEF with n = 2 gives EF BE. The caller makes sure
  // that at + n fits the buffer and that n is at most 8; a larger n would shift by the full 64
  // bits. Higher bytes of the value are dropped.
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Loads and stores ----

TEST(LittleEndian, LoadsAndStoresAtAnyAlignment) {
  struct Case {
    int width;
    uint64_t value;
  };
  // Values with the top bit set show a load that sign-extends, since they are compared as 64-bit
  // numbers. Those with differing bytes show a wrong byte order.
  const Case cases[] = {{2, 0xBEEF}, {2, 0}, {4, 0x01020304}, {4, 0xFFFFFFFF}, {8, 0x0102030405060708ull},
                        {8, 0x8000000000000001ull}};
  for (const Case& c : cases) {
    for (size_t at = 0; at < 8; ++at) {  // every alignment
      SCOPED_TRACE(testing::Message() << "width " << c.width << " at " << at);
      // The widest case ends at 7 + 8 = 15, so bytes of the 0xA5 filling remain behind the value
      // in each case. A store that writes too far changes one of them.
      Bytes hand(24, 0xA5);
      Put(hand, at, c.value, c.width);
      Bytes stored(24, 0xA5);
      if (c.width == 2) {
        EXPECT_EQ(qrkle::Load16(hand.data() + at), c.value);
        qrkle::Store16(stored.data() + at, static_cast<uint16_t>(c.value));
      } else if (c.width == 4) {
        EXPECT_EQ(qrkle::Load32(hand.data() + at), c.value);
        qrkle::Store32(stored.data() + at, static_cast<uint32_t>(c.value));
      } else {
        EXPECT_EQ(qrkle::Load64(hand.data() + at), c.value);
        qrkle::Store64(stored.data() + at, c.value);
      }
      EXPECT_EQ(stored, hand) << "the value's bytes, lowest first, and no other byte";
    }
  }
}

TEST(LittleEndian, DoublesAreTheirIeeeBits) {
  // Values where a conversion through arithmetic could lose something: the sign of zero, the
  // smallest denormal and infinity.
  const double values[] = {1.0, -0.0, 25569.5, std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity()};
  for (const double d : values) {
    SCOPED_TRACE(d);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // Nine bytes with the value at offset 1, so that the double is read and written unaligned.
    Bytes hand(9, 0);
    Put(hand, 1, bits, 8);
    const double loaded = qrkle::LoadDouble(hand.data() + 1);
    // Compared as bytes because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::memcmp(&loaded, &d, sizeof d), 0);
    Bytes stored(9, 0);
    qrkle::StoreDouble(stored.data() + 1, d);
    EXPECT_EQ(stored, hand);
  }
  // 1.0 is 3F F0 00 ... 00: its last byte is the sign and exponent.
  Bytes one(8, 0);
  qrkle::StoreDouble(one.data(), 1.0);
  EXPECT_EQ(one, (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

// ---- Trend files ----

TEST(TrendFormat, HeadCodecReadsAndWritesTheDocumentedOffsets) {
  Bytes hand(32, 0);
  Put(hand, 0, 7, 4);          // nextRecord
  Put(hand, 4, 100, 4);        // recordCount
  // Above the signed 32-bit range, so that a field read as signed and widened would differ.
  Put(hand, 8, 0xFFFFFFF0, 4);  // appendCount
  Put(hand, 12, VT_BSTR, 2);   // dataType
  Put(hand, 14, 40, 2);        // valueSize
  Put(hand, 16, 0x0123456789ABCDEFull, 8);  // changeCount
  for (size_t i = 24; i < 32; ++i) hand[i] = static_cast<uint8_t>(i);  // reserved, kept as found
  // The test sets no field itself; the values checked below come from the decoder.
  tagQRVSTrFileHead head;
  QRVSDecodeTrendHead(hand.data(), &head);
  EXPECT_EQ(head.nextRecord, 7u);
  EXPECT_EQ(head.recordCount, 100u);
  EXPECT_EQ(head.appendCount, 0xFFFFFFF0u);
  EXPECT_EQ(head.dataType, VT_BSTR);
  EXPECT_EQ(head.valueSize, 40);
  EXPECT_EQ(head.changeCount, 0x0123456789ABCDEFull);
  EXPECT_EQ(head.reserved[0], 24);
  EXPECT_EQ(head.reserved[7], 31);
  // The filling differs from the expected bytes, so the encoder has to write the whole 32 bytes,
  // among them the reserved ones that the decoder carried over in the struct.
  Bytes encoded(32, 0x5A);
  QRVSEncodeTrendHead(head, encoded.data());
  EXPECT_EQ(encoded, hand);
}

TEST(TrendFormat, RecordCodecWritesItsFieldsAndKeepsTheReservedBytes) {
  const uint16_t valueSize = 5;
  // A record is 12 fixed bytes and then the value, here 12 + 5 = 17.
  Bytes record(QRVSTrendRecordSize(valueSize), 0xEE);
  const uint8_t value[5] = {1, 2, 3, 4, 5};
  QRVSEncodeTrendRecord(record.data(), kQRVSStatusValid, 0xC0, -3600, value, valueSize);
  Bytes hand(17, 0xEE);  // the three reserved bytes after the status stay as they were
  // The status is given as a number, not by its constant, so a changed constant fails here.
  hand[0] = 0x80;
  Put(hand, 4, 0xC0, 4);
  // Times are signed: -3600 is 0xFFFFF1F0, stored as F0 F1 FF FF.
  Put(hand, 8, static_cast<uint32_t>(-3600), 4);
  for (int i = 0; i < 5; ++i) hand[12 + i] = value[i];
  EXPECT_EQ(record, hand);
  EXPECT_EQ(QRVSTrendRecordStatus(record.data()), kQRVSStatusValid);
  EXPECT_EQ(QRVSTrendRecordQuality(record.data()), 0xC0u);
  EXPECT_EQ(QRVSTrendRecordTime(record.data()), -3600);
  tagQRVSTrFileDataRecVal rec{};
  QRVSDecodeTrendRecord(record.data(), valueSize, &rec);
  EXPECT_EQ(rec.status, kQRVSStatusValid);
  EXPECT_EQ(rec.quality, 0xC0u);
  EXPECT_EQ(rec.recordTime, -3600);
  EXPECT_EQ(std::memcmp(rec.value, value, sizeof value), 0);
  // No value: the field is zeros.
  QRVSEncodeTrendRecord(record.data(), 0, 0, 0, nullptr, valueSize);
  // The value field still held 1 to 5 from the first encoding, so zeros prove that a null value
  // clears it and leaves no old bytes behind.
  EXPECT_EQ(Bytes(record.begin() + 12, record.end()), Bytes(5, 0));
  EXPECT_EQ(record[1], 0xEE);
}

TEST(TrendFormat, ShapesTheOpenRefusesAndFileSizes) {
  struct Case {
    uint32_t recordCount;
    uint16_t dataType;
    uint16_t valueSize;
    bool valid;
  };
  // A count of zero is refused, while the largest 32-bit count is accepted. VT_R8 takes 8 bytes
  // but not 9, and VT_BSTR takes up to 256. The unknown type passes with 8 bytes and fails with 9.
  const Case cases[] = {
      {1, VT_R8, 8, true},      {0, VT_R8, 8, false},     {1, VT_R8, 9, false},     {1, VT_BSTR, 256, true},
      {1, VT_BSTR, 257, false}, {1, VT_I1, 0, true},       {1, 0x4005, 8, true},     // unknown type: opens
      {1, 0x4005, 9, false},    {0xFFFFFFFF, VT_BSTR, 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.recordCount << " " << c.dataType << " " << c.valueSize);
    EXPECT_EQ(QRVSTrendShapeIsValid(c.recordCount, c.dataType, c.valueSize), c.valid);
  }
  // An 8-byte value makes a record of 12 + 8 = 20 bytes, so the file has 32 + 57600 = 57632.
  EXPECT_EQ(QRVSTrendFileSize(2880, 8), 32u + 2880u * 20u);
  EXPECT_EQ(QRVSTrendFileSize(0xFFFFFFFF, 256), 32u + 0xFFFFFFFFull * 268u) << "computed in 64 bits";
}

// ---- Annotation files ----

TEST(AnnotationFormat, HeadAndRecordCodecsReadAndWriteTheDocumentedOffsets) {
  Bytes head(32, 0x77);
  // The caller passes only the count and the data size; the encoder itself supplies the magic and
  // version 1. The data size needs five bytes, so a field cut to 32 bits would lose its 0x11.
  QRVSEncodeAnnotationHead(3, 0x1122334455ull, head.data());
  Bytes hand(32, 0);
  std::memcpy(hand.data(), "QRVSANNO", 8);
  Put(hand, 8, 1, 4);
  Put(hand, 12, 3, 4);
  Put(hand, 16, 0x1122334455ull, 8);
  EXPECT_EQ(head, hand) << "reserved bytes zero";
  EXPECT_TRUE(QRVSIsAnnotationMagic(hand.data()));
  const QRVSAnnotationHead decoded = QRVSDecodeAnnotationHead(hand.data());
  EXPECT_EQ(decoded.version, 1u);
  EXPECT_EQ(decoded.recordCount, 3u);
  EXPECT_EQ(decoded.dataSize, 0x1122334455ull);
  // Changes only the last of the eight magic bytes, so a comparison that stops early would still
  // accept it.
  hand[7] = 'X';
  EXPECT_FALSE(QRVSIsAnnotationMagic(hand.data()));

  Bytes record(32, 0);
  record[0] = 0x01;
  Put(record, 4, 65535, 4);
  Put(record, 8, 2, 4);
  Put(record, 16, 116444736000000000ull, 8);
  // All bits set must come back unchanged, as an unsigned 64-bit number.
  Put(record, 24, 0xFFFFFFFFFFFFFFFFull, 8);
  const QRVSAnnotationFixed fixed = QRVSDecodeAnnotationFixed(record.data());
  EXPECT_EQ(fixed.status, kQRVSAnnStatusDeleted);
  EXPECT_EQ(fixed.textLength, 65535u);
  EXPECT_EQ(fixed.userLength, 2u);
  EXPECT_EQ(fixed.time, 116444736000000000ull);
  EXPECT_EQ(fixed.annotationTime, 0xFFFFFFFFFFFFFFFFull);
  Bytes encoded(32, 0x77);
  // The 0x77 filling shows that the encoder also zeroes the gaps between the fields, bytes 1 to 3
  // and 12 to 15.
  QRVSEncodeAnnotationFixed(fixed, encoded.data());
  EXPECT_EQ(encoded, record);
  // Lengths count two-byte units, without terminators: 65535 + 2 units take 131074 bytes after the
  // 32 fixed ones.
  EXPECT_EQ(QRVSAnnotationRecordSize(65535, 2), 32u + 2u * 65537u);
  EXPECT_EQ(QRVSAnnotationTextOffset(), 32u);
  // The user name follows the text directly, so with 5 units of text it starts at 32 + 2 * 5 = 42.
  EXPECT_EQ(QRVSAnnotationUserOffset(5), 42u);
}

// ---- Message files ----

TEST(MessageFormat, HeadAndEntryCodecsReadAndWriteTheDocumentedOffsets) {
  // The version is not set here, yet the encoded head must hold 1 at offset 8, so a writer need
  // not fill it in.
  QRVSMsgHead head;
  head.entryCount = 1000;
  head.textAreaSize = 262144;
  head.nextEntry = 999;
  head.appendCount = 5;
  Bytes encoded(64, 0x33);
  QRVSEncodeMsgHead(head, encoded.data());
  // The head fills 64 bytes but its fields end at 28; the encoder must zero the rest.
  Bytes hand(64, 0);
  std::memcpy(hand.data(), "QRVSMSGF", 8);
  Put(hand, 8, 1, 4);
  Put(hand, 12, 1000, 4);
  Put(hand, 16, 262144, 4);
  Put(hand, 20, 999, 4);
  Put(hand, 24, 5, 4);
  EXPECT_EQ(encoded, hand);
  EXPECT_TRUE(QRVSIsMsgMagic(hand.data()));
  const QRVSMsgHead decoded = QRVSDecodeMsgHead(hand.data());
  EXPECT_EQ(decoded.version, 1u);
  EXPECT_EQ(decoded.entryCount, 1000u);
  EXPECT_EQ(decoded.textAreaSize, 262144u);
  EXPECT_EQ(decoded.nextEntry, 999u);
  EXPECT_EQ(decoded.appendCount, 5u);

  Bytes entry(32, 0);
  entry[0] = 0x02;
  Put(entry, 4, 17, 4);
  // A text position beyond 32 bits: a reader that took only the low half would get 1.
  Put(entry, 8, 0x100000001ull, 8);
  // The time is signed, so four FF bytes must decode to -1.
  Put(entry, 16, static_cast<uint32_t>(-1), 4);
  Put(entry, 20, 6, 4);
  Put(entry, 24, 0xC0, 4);
  const QRVSMsgEntry e = QRVSDecodeMsgEntry(entry.data());
  EXPECT_EQ(e.status, kQRVSMsgStatusReplaced);
  EXPECT_EQ(e.textLength, 17u);
  EXPECT_EQ(e.textPos, 0x100000001ull);
  EXPECT_EQ(e.time, -1);
  EXPECT_EQ(e.category, 6u);
  EXPECT_EQ(e.quality, 0xC0u);
  // The fields but the status, which a writer stores last on its own.
  Bytes fields(32, 0x99);
  QRVSEncodeMsgEntryFields(e, fields.data());
  // Only byte 0 keeps its filling. Bytes 1 to 3 must be zeroed with the fields, which the
  // comparison below shows once the status is put in.
  EXPECT_EQ(fields[0], 0x99);
  fields[0] = 0x02;
  EXPECT_EQ(fields, entry);
}

TEST(MessageFormat, ShapesAndPlaces) {
  struct Case {
    uint32_t entryCount;
    uint32_t textAreaSize;
    bool valid;
  };
  // Both ends of each range are accepted and a step beyond is refused: 1 to 16777216 entries, and
  // a text area of 262144 to 1073741824 bytes. 262145 lies inside that range but is refused
  // because it is odd.
  const Case cases[] = {
      {1, 262144, true},          {16777216, 1073741824, true}, {0, 262144, false},  {16777217, 262144, false},
      {1, 262142, false},         {1, 262145, false},           {1, 1073741826, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entryCount << " " << c.textAreaSize);
    EXPECT_EQ(QRVSMsgShapeIsValid(c.entryCount, c.textAreaSize), c.valid);
  }
  // The entries follow the 64-byte head, 32 bytes each, so entry 3 starts at 64 + 96 = 160.
  EXPECT_EQ(QRVSMsgEntryOffset(3), 64u + 96u);
  // The text area begins where the last entry ends, so its place depends on the entry count: 64 +
  // 32 * 1000 = 32064.
  EXPECT_EQ(QRVSMsgTextAreaOffset(1000), 64u + 32000u);
  EXPECT_EQ(QRVSMsgFileSize(16777216, 1073741824), 64ull + 32ull * 16777216 + 1073741824ull);
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop would
  // not end. The known states are 1, 2 and 4 alone; a combination such as 3 is unknown.
  for (unsigned status = 0; status < 256; ++status) {
    EXPECT_EQ(QRVSMsgStatusIsKnown(static_cast<uint8_t>(status)), status == 1 || status == 2 || status == 4) << status;
  }
}

// ---- Close files ----

TEST(CloseFormat, HeadCodecReadsAndWritesTheDocumentedOffsets) {
  Bytes hand(40, 0);
  std::memcpy(hand.data(), "QRKC", 4);
  Put(hand, 4, 1, 4);
  Put(hand, 8, 12, 4);
  Put(hand, 12, 3, 4);
  Put(hand, 16, 1003, 4);
  Put(hand, 20, 3660, 4);
  for (size_t i = 24; i < 40; ++i) hand[i] = static_cast<uint8_t>(i);  // reserved, kept as found
  const QRKCloseHead head = QRKCloseDecodeHead(hand.data());
  EXPECT_TRUE(QRKCloseIsMagic(hand.data()));
  EXPECT_EQ(head.version, 1u);
  EXPECT_EQ(head.fileType, kQRKCloseFileTypeDay);
  EXPECT_EQ(head.nextRecord, 3u);
  EXPECT_EQ(head.appendCount, 1003u);
  EXPECT_EQ(head.recordCount, 3660u);
  // Starts from the finished bytes and clears only the 24 that hold fields. The encoder must
  // restore those and leave the reserved bytes from 24 on alone, as the head is encoded over an
  // existing one.
  Bytes encoded = hand;
  std::memset(encoded.data(), 0, 24);
  QRKCloseEncodeHead(head, encoded.data());
  EXPECT_EQ(encoded, hand);
  // An entry takes 100 bytes, so the largest file has 40 + 1677721600 bytes, which stays below the
  // 2147483648 of the next check.
  EXPECT_EQ(QRKCloseFileSize(kQRKCloseMaxRecordCount), 40u + 100ull * 16777216);
  EXPECT_LT(QRKCloseFileSize(kQRKCloseMaxRecordCount), uint64_t{1} << 31) << "maps whole in a 32-bit process";
  for (DWORD type = 0; type < 20; ++type) EXPECT_EQ(QRKCloseIsFileType(type), type >= 11 && type <= 13) << type;
}

TEST(CloseFormat, TheAggregateTableIsTheDocumentedEntry) {
  // doc/file-formats.md, "Close file": the entry's aggregate fields.
  struct Case {
    DWORD id;
    const char* name;
    uint32_t offset;
    VARTYPE type;
  };
  // Ids are not in the order of the fields: 8 (minimum) lies before 7 (its time), and 10 before 9.
  // A place worked out from the id would therefore be wrong; the table has to be asked.
  const Case documented[] = {
      {5, "count", 12, VT_I4},         {2, "total", 16, VT_R8},        {3, "average", 24, VT_R8},
      {4, "timeaverage", 32, VT_R8},   {8, "minimum", 40, VT_R8},      {7, "minimumtime", 48, VT_DATE},
      {10, "maximum", 56, VT_R8},      {9, "maximumtime", 64, VT_DATE}, {11, "start", 72, VT_R8},
      {12, "end", 80, VT_R8},          {13, "delta", 88, VT_R8},
  };
  // Collects one bit for each documented id, to compare with the header's own mask. Ids 2 to 5 and
  // 7 to 13 give 0x3FBC.
  uint32_t stored = 0;
  for (const Case& c : documented) {
    SCOPED_TRACE(c.name);
    const QRKCloseAggregate* a = QRKCloseFindStoredAggregate(c.id);
    // Fatal, because the lines below read through the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, c.name);
    EXPECT_EQ(a->offset, c.offset);
    EXPECT_EQ(a->type, c.type);
    stored |= 1u << c.id;
  }
  EXPECT_EQ(kQRKCloseStoredAggregates, stored) << "no other aggregate has a field";
  // The mask cannot show an aggregate listed twice, but the count can.
  EXPECT_EQ(kQRKCloseStoredAggregateCount, 11u);
  // RANGE (18) is read, never stored.
  const QRKCloseAggregate* range = QRKCloseFindAggregate(18);
  ASSERT_NE(range, nullptr);
  EXPECT_STREQ(range->name, "range");
  EXPECT_FALSE(range->stored);
  EXPECT_EQ(range->type, VT_R8);
  EXPECT_EQ(QRKCloseFindStoredAggregate(18), nullptr);
  // The held mask is wider than the stored one by bit 18, so code that walks it must expect an
  // aggregate without a field.
  EXPECT_EQ(kQRKCloseHeldAggregates, stored | (1u << 18));
  // The gaps between the ids, the ones beside 18, and 99, which lies beyond the 32 bits of a mask,
  // so a lookup must not shift by it unchecked.
  for (const DWORD other : {0u, 1u, 6u, 14u, 17u, 19u, 24u, 31u, 99u}) {
    EXPECT_EQ(QRKCloseFindAggregate(other), nullptr) << other;
  }
  // The fields lie between the held word and the status byte, apart.
  std::set<uint32_t> bytes;
  // Walks the header's table rather than the documented one, so that an entry added there is
  // checked for overlap too.
  for (const QRKCloseAggregate& a : kQRKCloseAggregates) {
    if (!a.stored) continue;
    const uint32_t width = a.type == VT_I4 ? 4 : 8;
    // The held word takes four bytes, at offset 8, so the first field can start at 12.
    EXPECT_GE(a.offset, kQRKCloseEntryHeld + 4) << a.name;
    // The last field, delta, takes bytes 88 to 95 and ends right at the status byte at 96.
    EXPECT_LE(a.offset + width, kQRKCloseEntryStatus) << a.name;
    // insert reports false for a byte that an earlier field has claimed, so two overlapping fields
    // fail at the first shared byte.
    for (uint32_t b = a.offset; b < a.offset + width; ++b) EXPECT_TRUE(bytes.insert(b).second) << a.name;
  }
}

TEST(CloseFormat, AnAggregateFieldIsItsNumberAndItsHeldBit) {
  Bytes entry(100, 0);
  // A bit set beforehand shows that the setter adds its own bit to the word and does not replace
  // it.
  Put(entry, 8, 1u << kQRKAggAverage, 4);  // held before
  const QRKCloseAggregate& count = *QRKCloseFindStoredAggregate(kQRKAggCount);
  const QRKCloseAggregate& maximumTime = *QRKCloseFindStoredAggregate(kQRKAggMaximumActualTime);
  // The setter takes a double for each type and stores it by the aggregate's own: -7 becomes a
  // four-byte integer here, the date below an eight-byte double.
  QRKCloseSetAggregateField(entry.data(), count, -7);
  QRKCloseSetAggregateField(entry.data(), maximumTime, 25569.25);
  Bytes hand(100, 0);
  Put(hand, 8, (1u << kQRKAggAverage) | (1u << kQRKAggCount) | (1u << kQRKAggMaximumActualTime), 4);
  Put(hand, 12, static_cast<uint32_t>(-7), 4);
  const double date = 25569.25;
  uint64_t bits;
  std::memcpy(&bits, &date, sizeof bits);
  Put(hand, 64, bits, 8);
  // The whole entry is compared, so a setter that touched a neighbouring field, or the average
  // whose bit was already set, would show.
  EXPECT_EQ(entry, hand);
  EXPECT_EQ(QRKCloseAggregateField(entry.data(), count), -7.0);
  EXPECT_EQ(QRKCloseAggregateField(entry.data(), maximumTime), 25569.25);
  EXPECT_TRUE(QRKCloseEntryHolds(entry.data(), kQRKAggCount));
  EXPECT_FALSE(QRKCloseEntryHolds(entry.data(), kQRKAggMinimum));
  // Shifting a 32-bit word by 40 is undefined in C++, so the id has to be checked before the bit
  // is tested.
  EXPECT_FALSE(QRKCloseEntryHolds(entry.data(), 40)) << "no bit beyond the word";

  VARIANT v;
  VariantInit(&v);
  // The same VARIANT is filled three times without a VariantClear, which is fine because the
  // numeric and date types own no memory.
  QRKCloseAggregateVariant(count, -7, &v);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, -7);
  QRKCloseAggregateVariant(maximumTime, 25569.25, &v);
  EXPECT_EQ(v.vt, VT_DATE);
  EXPECT_EQ(v.date, 25569.25);
  // Range has no field in the entry, so it comes from the general lookup, as the stored one
  // returns null. Its value can still be handed out as a VARIANT.
  QRKCloseAggregateVariant(*QRKCloseFindAggregate(kQRKAggRange), 2.5, &v);
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 2.5);

  Bytes times(100, 0);
  QRKCloseSetEntryTime(times.data(), -1);
  QRKCloseSetEntryQuality(times.data(), 0x000800C0);
  // The status is written directly as the byte at 96; the time and quality go through their
  // setters.
  times[96] = kQRKCloseStatusDeleted;
  EXPECT_EQ(QRKCloseEntryTimeOf(times.data()), -1);
  EXPECT_EQ(QRKCloseEntryQualityOf(times.data()), 0x000800C0u);
  EXPECT_EQ(QRKCloseEntryStatusOf(times.data()), kQRKCloseStatusDeleted);
  // The time is at 0 and the quality at 4, both lowest byte first: -1 gives four FF bytes and
  // 0x000800C0 gives C0 00 08 00.
  EXPECT_EQ(Bytes(times.begin(), times.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x08, 0x00}));
}

}  // namespace
