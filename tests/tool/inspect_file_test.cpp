// The decoder of `qhda inspect` (trend, annotation and close files): damaged
// files described with the byte they go wrong at (and refused by the storage
// or close-data library alike), the ring order and the records that
// later-written ones supersede, values decoded by type, and every cut of a
// good file described without a read past its end.
#include "inspect_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdint>
#include <cstring>
#include <utility>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDACloseCmn.h"
#include "QRVSvrCmn.h"
#include "temp_dir.h"

namespace {

using qhda::InspectBytes;
using qhda::InspectKind;
using qhda::Inspection;
using qhda::ReadFate;
using qhda::SlotState;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Slot {
  uint8_t status;
  int32_t time;
  uint64_t value = 0;  // the field's first bytes, little-endian
  uint32_t quality = 0xC0;
};

// A trend file in the documented layout; slots beyond `slots` stay zero.
std::vector<uint8_t> Trend(uint32_t next, uint32_t count, const std::vector<Slot>& slots,
                           uint16_t type = VT_R8, uint16_t valueSize = 8, uint32_t appendCount = 0) {
  const size_t rs = 12u + valueSize;
  std::vector<uint8_t> b(32 + count * rs, 0);
  Put32(b, 0, next);
  Put32(b, 4, count);
  Put32(b, 8, appendCount);
  Put16(b, 12, type);
  Put16(b, 14, valueSize);
  for (size_t s = 0; s < slots.size(); ++s) {
    const size_t at = 32 + s * rs;
    b[at] = slots[s].status;
    Put32(b, at + 4, slots[s].quality);
    Put32(b, at + 8, static_cast<uint32_t>(slots[s].time));
    for (size_t i = 0; i < valueSize && i < 8; ++i) b[at + 12 + i] = static_cast<uint8_t>(slots[s].value >> (8 * i));
  }
  return b;
}

// Valid records of these times in write order from slot 0, ring not wrapped.
std::vector<uint8_t> TrendOfTimes(const std::vector<int32_t>& times, uint32_t count) {
  std::vector<Slot> slots;
  for (int32_t t : times) slots.push_back({kQRVSStatusValid, t});
  return Trend(static_cast<uint32_t>(times.size()) % count, count, slots, VT_R8, 8,
               static_cast<uint32_t>(times.size()));
}

struct Note {
  uint8_t status;
  uint64_t time;
  std::u16string text;
  std::u16string user;
};

std::vector<uint8_t> Annotations(const std::vector<Note>& notes) {
  std::vector<uint8_t> b(32, 0);
  const char magic[] = "QRVSANNO";
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(magic[i]);
  Put32(b, 8, 1);
  for (const Note& n : notes) {
    const size_t at = b.size();
    b.resize(at + 32 + 2 * (n.text.size() + n.user.size()), 0);
    b[at] = n.status;
    Put32(b, at + 4, static_cast<uint32_t>(n.text.size()));
    Put32(b, at + 8, static_cast<uint32_t>(n.user.size()));
    Put64(b, at + 16, n.time);
    Put64(b, at + 24, n.time + 1);
    size_t p = at + 32;
    for (char16_t c : n.text) Put16(b, (p += 2) - 2, c);
    for (char16_t c : n.user) Put16(b, (p += 2) - 2, c);
  }
  Put32(b, 12, static_cast<uint32_t>(notes.size()));
  Put64(b, 16, b.size() - 32);
  return b;
}

const std::vector<Note> kThreeNotes = {{0x80, 300, u"pump started", u"ann"},
                                       {0x01, 100, u"wrong", u"bob"},
                                       {0x80, 200, u"valve", u""}};

// The first problem marked corrupt, or null.
const qhda::InspectProblem* FirstCorrupt(const Inspection& in) {
  for (const auto& p : in.problems) {
    if (p.corrupt) return &p;
  }
  return nullptr;
}

// ---- Damaged files ----

struct DamagedCase {
  const char* name;
  InspectKind kind;
  std::vector<uint8_t> bytes;
  uint64_t offset;       // where the problem is reported
  const char* message;   // the whole text of the problem
  bool libraryRefuses;   // the storage library's Open refuses the file too
};

std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t size) {
  b.resize(size);
  return b;
}
std::vector<uint8_t> With32(std::vector<uint8_t> b, size_t at, uint32_t v) {
  Put32(b, at, v);
  return b;
}
std::vector<uint8_t> With16(std::vector<uint8_t> b, size_t at, uint16_t v) {
  Put16(b, at, v);
  return b;
}
std::vector<uint8_t> WithByte(std::vector<uint8_t> b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}
std::vector<uint8_t> Longer(std::vector<uint8_t> b, size_t extra) {
  b.resize(b.size() + extra, 0xEE);
  return b;
}

// The three notes: record 0 at 32 (32 + 2 × 15 = 62 bytes), record 1 at 94
// (32 + 16 = 48), record 2 at 142 (42); dataSize 152.
std::vector<DamagedCase> DamagedCases() {
  const auto ring = TrendOfTimes({10, 20, 30}, 100);  // 2032 bytes
  const auto notes = Annotations(kThreeNotes);
  return {
      {"TrendTruncated", InspectKind::kTrend, Cut(ring, 1000), 1000,
       "file is 1000 bytes, head says 32 + 100 × 20 = 2032: 1032 bytes missing from byte 1000 (slots 48 to 99)",
       true},
      {"TrendLonger", InspectKind::kTrend, Longer(ring, 5), 2032,
       "file is 2037 bytes, head says 32 + 100 × 20 = 2032: 5 bytes too many from byte 2032", true},
      {"TrendShorterThanHead", InspectKind::kTrend, Cut(ring, 31), 31,
       "file is 31 bytes, shorter than the 32-byte trend head", true},
      {"TrendNextRecordOutOfRange", InspectKind::kTrend, With32(TrendOfTimes({10}, 4), 0, 7), 0,
       "nextRecord 7 at byte 0 is not below recordCount 4", true},
      {"TrendNoSlots", InspectKind::kTrend, Cut(With32(ring, 4, 0), 32), 4,
       "recordCount 0 at byte 4: a trend file has at least one slot", true},
      {"TrendValueSizeTooWideForType", InspectKind::kTrend, Trend(0, 2, {}, VT_R8, 12), 14,
       "valueSize 12 at byte 14 is above 8 for VT_R8: only VT_BSTR values are wider than 8 bytes", true},
      {"TrendValueSizeTooWide", InspectKind::kTrend, Trend(0, 2, {}, VT_BSTR, 300), 14,
       "valueSize 300 at byte 14 is above 256, the widest value field (VT_BSTR)", true},
      {"TrendTypeNotCarried", InspectKind::kTrend, With16(TrendOfTimes({10}, 4), 12, VT_DISPATCH), 12,
       "dataType 0x0009 at byte 12 is not a type a trend file can carry: no value decodes, and a read "
       "that returns one fails",
       false},
      {"AnnotationShorterThanHead", InspectKind::kAnnotation, Cut(notes, 20), 20,
       "file is 20 bytes, shorter than the 32-byte annotation head", true},
      {"AnnotationBadMagic", InspectKind::kAnnotation, WithByte(notes, 3, 'X'), 0,
       "magic at byte 0 is \"QRVXANNO\" (51 52 56 58 41 4E 4E 4F), not QRVSANNO", true},
      {"AnnotationBadVersion", InspectKind::kAnnotation, With32(notes, 8, 2), 8,
       "version 2 at byte 8 is not 1", true},
      {"AnnotationDataSizePastEnd", InspectKind::kAnnotation, Cut(notes, 150), 16,
       "dataSize 152 at byte 16 runs past the end of the file: the file holds 118 bytes after the head, "
       "34 missing from byte 150",
       true},
      {"AnnotationTooManyRecordsForDataSize", InspectKind::kAnnotation, With32(notes, 12, 5), 12,
       "recordCount 5 at byte 12 needs at least 5 × 32 = 160 bytes of records, dataSize is 152", true},
      {"AnnotationRecordPastDataSize", InspectKind::kAnnotation, With32(notes, 142 + 4, 8), 142,
       "annotation record 2 at byte 142 runs past dataSize: it needs 32 + 2 × (8 + 0) = 48 bytes, 42 left "
       "before byte 184",
       true},
      {"AnnotationTextTooLong", InspectKind::kAnnotation, With32(notes, 94 + 4, 70000), 98,
       "annotation record 1 at byte 94: textLength 70000 at byte 98 is above 65535", true},
      {"AnnotationUnknownStatus", InspectKind::kAnnotation, WithByte(notes, 94, 0x05), 94,
       "annotation record 1 at byte 94: status 0x05 is neither live (0x80) nor deleted (0x01)", true},
      {"AnnotationRecordsEndEarly", InspectKind::kAnnotation, With32(notes, 12, 2), 142,
       "the 2 records end at byte 142, dataSize 152 says they end at byte 184: 42 bytes from byte 142 "
       "belong to no record",
       true},
  };
}

class DamagedFileTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFileTest, DescribesTheProblemAtItsByte) {
  const DamagedCase& c = GetParam();
  const Inspection in = InspectBytes(c.bytes, c.kind);
  ASSERT_TRUE(in.Corrupt());
  const qhda::InspectProblem* p = FirstCorrupt(in);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->offset, c.offset) << p->text;
  EXPECT_EQ(p->text, c.message);
}

// The decoder's verdict is the storage library's: what it calls corrupt the
// library's Open refuses (save a data type no read can decode, which opens).
TEST_P(DamagedFileTest, TheStorageLibraryRefusesItToo) {
  const DamagedCase& c = GetParam();
  qrktest::TempDir dir;
  const std::string path = dir.path() + "/file";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
  }
  HRESULT hr;
  if (c.kind == InspectKind::kTrend) {
    CQRVSTrendFileAccess file;
    hr = file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
  } else {
    CQRVSAnnotationAccess file;
    hr = file.Open(path.c_str(), kQRVSGenericRead, kQRVSOpenExisting, 0);
  }
  EXPECT_EQ(hr, c.libraryRefuses ? kQRVSBadFormat : S_OK);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFileTest, ::testing::ValuesIn(DamagedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedFile, AFixedPartCutByDataSizeSaysHowManyBytesAreLeft) {
  auto notes = Annotations(kThreeNotes);
  notes = Longer(notes, 8);  // 8 more bytes counted as records
  Put32(notes, 12, 4);
  Put64(notes, 16, 160);
  const Inspection in = InspectBytes(notes, InspectKind::kAnnotation);
  const qhda::InspectProblem* p = FirstCorrupt(in);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->text,
            "annotation record 3 at byte 184 runs past dataSize: its fixed part needs 32 bytes, 8 left "
            "before byte 192");
  EXPECT_EQ(in.annotation.records.size(), 3u);  // the three whole records are still shown
}

TEST(DamagedFile, ATruncatedTrendFileStillShowsItsWholeSlots) {
  const Inspection in = InspectBytes(Cut(TrendOfTimes({10, 20, 30}, 100), 32 + 2 * 20 + 7), InspectKind::kTrend);
  ASSERT_TRUE(in.Corrupt());
  ASSERT_EQ(in.trend.slots.size(), 2u);  // the third is cut inside
  EXPECT_EQ(in.trend.slots[1].time, 20);
}

// ---- Good files: what is noted but not corrupt ----

TEST(GoodFile, HasNoCorruptProblem) {
  EXPECT_TRUE(InspectBytes(TrendOfTimes({10, 20, 30}, 5), InspectKind::kTrend).problems.empty());
  EXPECT_TRUE(InspectBytes(Annotations(kThreeNotes), InspectKind::kAnnotation).problems.empty());
  // A change counter in head bytes 16 to 23 (here one with its high word
  // set) is part of the head, not a reserved byte.
  std::vector<uint8_t> counted = TrendOfTimes({10, 20, 30}, 5);
  counted[16] = 0x05;
  counted[20] = 0x01;
  const Inspection withCounter = InspectBytes(counted, InspectKind::kTrend);
  EXPECT_TRUE(withCounter.problems.empty());
  EXPECT_EQ(withCounter.trend.head.changeCount, 0x100000005u);
  // A file just created, not yet given its head.
  const Inspection empty = InspectBytes({}, InspectKind::kAnnotation);
  EXPECT_FALSE(empty.Corrupt());
  ASSERT_EQ(empty.problems.size(), 1u);
}

TEST(GoodFile, NotesWhatTheLibraryAcceptsButAReaderShouldKnow) {
  struct Case {
    const char* name;
    InspectKind kind;
    std::vector<uint8_t> bytes;
    uint64_t offset;
    const char* begins;
  };
  auto cutAppend = Longer(Annotations(kThreeNotes), 10);
  const std::vector<Case> cases = {
      {"bytes after dataSize", InspectKind::kAnnotation, cutAppend, 184,
       "10 bytes after dataSize, from byte 184: an append cut short"},
      {"time before 1970", InspectKind::kTrend, TrendOfTimes({10, -5}, 4), 32 + 20 + 8,
       "slot 1 at byte 52: time -5 is before 1970-01-01"},
      {"unknown status", InspectKind::kTrend, Trend(1, 2, {{0x23, 10}}), 32,
       "slot 0 at byte 32: status 0x23 is not valid (0x80), deleted (0x01) or empty (0)"},
      {"append cut short", InspectKind::kTrend,
       Trend(1, 4, {{0x80, 10}, {0x80, 20}}, VT_R8, 8, 1), 52,
       "slot 1 at byte 52 (nextRecord) holds a record though appendCount 1 says the ring has not wrapped"},
      {"reserved bytes", InspectKind::kTrend, WithByte(TrendOfTimes({10}, 2), 28, 1), 24,
       "reserved head bytes 24 to 31 are not zero"},
  };
  for (const Case& c : cases) {
    const Inspection in = InspectBytes(c.bytes, c.kind);
    EXPECT_FALSE(in.Corrupt()) << c.name;
    ASSERT_EQ(in.problems.size(), 1u) << c.name;
    EXPECT_EQ(in.problems[0].offset, c.offset) << c.name;
    EXPECT_EQ(in.problems[0].text.rfind(c.begins, 0), 0u) << c.name << ": " << in.problems[0].text;
  }
}

TEST(GoodFile, ManyBadSlotsAreCountedNotListed) {
  std::vector<Slot> slots(50, Slot{0x42, 10});
  const Inspection in = InspectBytes(Trend(0, 50, slots), InspectKind::kTrend);
  ASSERT_EQ(in.problems.size(), 11u);
  EXPECT_EQ(in.problems.back().text.rfind("and 40 more slots of unknown status from byte", 0), 0u);
  EXPECT_EQ(in.trend.other, 50u);
}

// ---- Ring order and superseded records ----

struct SupersedeCase {
  const char* name;
  std::vector<int32_t> times;          // valid records in write order
  std::vector<int64_t> supersededBy;   // per record: the slot that supersedes it, -1 none
  uint32_t stepBacks;
};

TEST(Supersede, ARecordIsSupersededByTheFirstLaterOneNotLaterInTime) {
  const std::vector<SupersedeCase> cases = {
      {"in order", {10, 20, 30, 40}, {-1, -1, -1, -1}, 0},
      {"one step back", {10, 20, 30, 25, 35}, {-1, -1, 3, -1, -1}, 1},
      {"clock back two hours", {1, 2, 3, 4, 5, 6, 3, 4}, {-1, -1, 6, 6, 6, 6, -1, -1}, 1},
      {"equal time", {10, 20, 20, 30}, {-1, 2, -1, -1}, 1},
      {"back before everything", {10, 20, 5, 30}, {2, 2, -1, -1}, 1},
      {"two step-backs", {10, 40, 30, 20}, {-1, 2, 3, -1}, 2},
  };
  for (const SupersedeCase& c : cases) {
    const Inspection in = InspectBytes(TrendOfTimes(c.times, 10), InspectKind::kTrend);
    ASSERT_FALSE(in.Corrupt()) << c.name;
    uint32_t superseded = 0, stepBacks = 0;
    for (size_t s = 0; s < c.times.size(); ++s) {
      const qhda::TrendSlot& slot = in.trend.slots[s];
      EXPECT_EQ(slot.supersededBy, c.supersededBy[s]) << c.name << " slot " << s;
      EXPECT_EQ(slot.fate, c.supersededBy[s] < 0 ? ReadFate::kRaw : ReadFate::kSuperseded) << c.name << " slot " << s;
      superseded += c.supersededBy[s] >= 0;
      stepBacks += slot.stepBack;
    }
    EXPECT_EQ(in.trend.superseded, superseded) << c.name;
    EXPECT_EQ(in.trend.rawReadable, c.times.size() - superseded) << c.name;
    EXPECT_EQ(in.trend.stepBacks, c.stepBacks) << c.name;
    EXPECT_EQ(stepBacks, c.stepBacks) << c.name;
  }
}

TEST(Supersede, TheRingIsOrderedFromNextRecordAndDeletedRecordsAreApart) {
  // Wrapped ring of 5, nextRecord 2: write order is slots 2, 3, 4, 0, 1.
  // Slot 4 (time 40) is deleted: it supersedes no valid record and only a
  // modified read returns it; slot 1 (time 35) supersedes slot 0 (time 50)
  // among the valid ones.
  const auto bytes = Trend(2, 5,
                           {{0x80, 50}, {0x80, 35}, {0x80, 20}, {0x80, 30}, {0x01, 40}},
                           VT_R8, 8, 12);
  const Inspection in = InspectBytes(bytes, InspectKind::kTrend);
  ASSERT_FALSE(in.Corrupt());
  const auto& s = in.trend.slots;
  EXPECT_EQ(in.trend.oldestSlot, 2);
  EXPECT_EQ(in.trend.newestSlot, 1);
  const int64_t ages[5] = {3, 4, 0, 1, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s[i].age, ages[i]) << "slot " << i;
  EXPECT_EQ(s[4].state, SlotState::kDeleted);
  EXPECT_EQ(s[4].fate, ReadFate::kModified);
  EXPECT_EQ(s[0].fate, ReadFate::kSuperseded);
  EXPECT_EQ(s[0].supersededBy, 1);
  EXPECT_EQ(s[3].fate, ReadFate::kRaw);  // 35 in slot 1 is later than 30
  EXPECT_EQ(in.trend.valid, 4u);
  EXPECT_EQ(in.trend.deleted, 1u);
  EXPECT_EQ(in.trend.stepBacks, 1u);
  EXPECT_EQ(in.trend.firstTime, 20);
  EXPECT_EQ(in.trend.lastTime, 50);
}

TEST(Supersede, EmptySlotsHaveNoPlaceInTheRing) {
  const Inspection in = InspectBytes(TrendOfTimes({10, 20}, 4), InspectKind::kTrend);
  EXPECT_EQ(in.trend.empty, 2u);
  EXPECT_EQ(in.trend.slots[2].age, -1);
  EXPECT_EQ(in.trend.slots[2].fate, ReadFate::kNone);
  EXPECT_EQ(in.trend.oldestSlot, 0);
  EXPECT_EQ(in.trend.newestSlot, 1);
}

// ---- Values ----

TEST(Values, AreDecodedByTheHeadsType) {
  struct Case {
    uint16_t type;
    uint16_t valueSize;
    uint64_t field;
    const char* text;
    bool numeric;
  };
  double half = 1.5;
  uint64_t halfBits;
  std::memcpy(&halfBits, &half, 8);
  float quarter = -0.25f;
  uint32_t quarterBits;
  std::memcpy(&quarterBits, &quarter, 4);
  const std::vector<Case> cases = {
      {VT_R8, 8, halfBits, "1.5", true},
      {VT_R4, 4, quarterBits, "-0.25", true},
      {VT_I4, 4, 0xFFFFFFF9u, "-7", true},
      {VT_UI2, 2, 65535, "65535", true},
      {VT_BOOL, 2, 0xFFFF, "true", false},
      {VT_BOOL, 2, 0, "false", false},
      {VT_CY, 8, static_cast<uint64_t>(-123456), "-12.3456", true},
      {VT_BSTR, 16, 0x636261, "abc", false},  // "abc", NUL-padded
      {VT_ERROR, 4, 0x80004005u, "0x80004005", false},
      {VT_DISPATCH, 8, 0x0102, "02 01 00 00 00 00 00 00", false},  // not decodable: the bytes
  };
  for (const Case& c : cases) {
    const auto bytes = Trend(1, 2, {{0x80, 10, c.field}}, c.type, c.valueSize);
    const Inspection in = InspectBytes(bytes, InspectKind::kTrend);
    bool numeric = !c.numeric;
    EXPECT_EQ(qhda::TrendValueText(bytes, in.trend, in.trend.slots[0], &numeric), c.text) << c.type;
    EXPECT_EQ(numeric, c.numeric) << c.type;
  }
}

TEST(Values, AnnotationTextsAreUtf8AndLiveRecordsTakeTheirTimeOrder) {
  const Inspection in = InspectBytes(
      Annotations({{0x80, 300, u"gr\u00FC\u00DFe \U0001F600", u"ann"}, {0x01, 100, u"x", u""},
                   {0x80, 200, u"a\xD800", u""}}),
      InspectKind::kAnnotation);
  ASSERT_FALSE(in.Corrupt());
  const auto& r = in.annotation.records;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(r[2].text, "a\xEF\xBF\xBD");  // a lone surrogate is U+FFFD
  EXPECT_EQ(r[0].user, "ann");
  EXPECT_EQ(r[0].annotationTime, 301u);
  EXPECT_EQ(r[0].timeOrder, 1u);
  EXPECT_EQ(r[2].timeOrder, 0u);
  EXPECT_EQ(in.annotation.live, 2u);
  EXPECT_EQ(in.annotation.deleted, 1u);
}

// ---- Bounds ----

// Every cut of a good file is described (never a crash or a read past its
// end: the sanitizer build checks the reads).
TEST(Bounds, EveryCutOfAGoodFileIsCorrupt) {
  std::vector<uint8_t> trend = Trend(1, 3, {{0x80, 10, 0x656e6f}}, VT_BSTR, 20);
  std::vector<uint8_t> notes = Annotations(kThreeNotes);
  for (const auto& [bytes, kind] : {std::pair{trend, InspectKind::kTrend}, std::pair{notes, InspectKind::kAnnotation}}) {
    for (size_t size = 1; size < bytes.size(); ++size) {
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
      const Inspection in = InspectBytes(cut, kind);
      EXPECT_TRUE(in.Corrupt()) << "cut at " << size;
      for (const qhda::TrendSlot& slot : in.trend.slots) qhda::TrendValueText(cut, in.trend, slot);
    }
  }
}

TEST(Bounds, HeadsThatClaimHugeSizesReadNothingOutside) {
  std::vector<uint8_t> trend = Trend(0, 1, {});
  Put32(trend, 4, 0xFFFFFFFFu);
  const Inspection t = InspectBytes(trend, InspectKind::kTrend);
  EXPECT_TRUE(t.Corrupt());
  EXPECT_EQ(t.trend.slots.size(), 1u);  // the one slot the file holds whole
  std::vector<uint8_t> notes = Annotations(kThreeNotes);
  Put32(notes, 12, 0xFFFFFFFFu);
  Put64(notes, 16, ~0ull);
  const Inspection a = InspectBytes(notes, InspectKind::kAnnotation);
  EXPECT_TRUE(a.Corrupt());
  EXPECT_EQ(a.annotation.records.size(), 3u);  // the three that are whole
}

// ---- Kind and reading ----

TEST(Kind, IsTheMagicElseTheAnnotationTreeElseTrend) {
  const auto notes = Annotations({});
  EXPECT_EQ(qhda::DetectKind("x", notes), InspectKind::kAnnotation);
  EXPECT_EQ(qhda::DetectKind("store/Annotation/Period0001/TI101", {1, 2, 3}), InspectKind::kAnnotation);
  EXPECT_EQ(qhda::DetectKind("store/Trend/Period0001/Annotation", {1, 2, 3}), InspectKind::kTrend);
  EXPECT_EQ(qhda::DetectKind("store/Trend/Period0001/TI101", TrendOfTimes({1}, 2)), InspectKind::kTrend);
  EXPECT_EQ(InspectBytes(notes, InspectKind::kAuto).kind, InspectKind::kAnnotation);
}

TEST(Kind, ReadWholeFileRefusesWhatIsNotAFile) {
  qrktest::TempDir dir;
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(qhda::ReadWholeFile(dir.path(), &bytes, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos);
  EXPECT_FALSE(qhda::ReadWholeFile(dir.path() + "/missing", &bytes, &error));
  const std::string path = dir.path() + "/f";
  std::ofstream(path, std::ios::binary) << "abc";
  ASSERT_TRUE(qhda::ReadWholeFile(path, &bytes, &error)) << error;
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// The reader waits for a writer's exclusive lock, as the storage library's
// readers do, so it reads what the writer's call left, not its middle.
TEST(Kind, ReadWholeFileWaitsForAWriter) {
  qrktest::TempDir dir;
  const std::string path = dir.path() + "/f";
  std::ofstream(path, std::ios::binary) << "old";
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::vector<uint8_t> bytes;
  std::string error;
  std::thread reader([&] { qhda::ReadWholeFile(path, &bytes, &error); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(write(fd, "new", 3), 3);
  flock(fd, LOCK_UN);
  reader.join();
  close(fd);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "oldnew");
}

}  // namespace

// ---- Close files ----

namespace {

// A close file in the close-data library's layout: `count` slots of 100
// bytes after the 40-byte head; slot 0 a valid hour with count, average and
// minimum written, slot 1 deleted.
std::vector<uint8_t> Close(uint32_t next = 2, uint32_t count = 3, uint32_t type = kQRKCloseFileTypeHour) {
  std::vector<uint8_t> b(kQRKCloseImageHeadSize + size_t{count} * kQRKCloseImageEntrySize, 0);
  std::memcpy(b.data(), "QRKC", 4);
  Put32(b, kQRKCloseHeadVersion, kQRKCloseFormatVersion);
  Put32(b, kQRKCloseHeadFileType, type);
  Put32(b, kQRKCloseHeadNextRecord, next);
  Put32(b, kQRKCloseHeadAppendCount, 2);
  Put32(b, kQRKCloseHeadRecordCount, count);
  const auto real = [&](size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Put64(b, at, bits);
  };
  if (count >= 2) {
    const size_t e0 = kQRKCloseImageHeadSize;
    Put32(b, e0 + kQRKCloseEntryTime, 1797930000);
    Put32(b, e0 + kQRKCloseEntryQuality, 0x000800C0);
    Put32(b, e0 + kQRKCloseEntryHeld, (1u << kQRKAggCount) | (1u << kQRKAggAverage) | (1u << kQRKAggMinimum));
    Put32(b, e0 + kQRKCloseEntryCount, 3);
    real(e0 + kQRKCloseEntryAverage, 20.5);
    real(e0 + kQRKCloseEntryMinimum, -4.0);
    b[e0 + kQRKCloseEntryStatus] = kQRKCloseStatusValid;
    const size_t e1 = e0 + kQRKCloseImageEntrySize;
    Put32(b, e1 + kQRKCloseEntryTime, 1797933600);
    b[e1 + kQRKCloseEntryStatus] = kQRKCloseStatusDeleted;
  }
  return b;
}

struct DamagedClose {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t offset;
  std::string message;
};

std::vector<DamagedClose> DamagedCloseCases() {
  std::vector<DamagedClose> cases;
  std::vector<uint8_t> b = Close();
  b.resize(39);
  cases.push_back({"ShortHead", b, 39, "file is 39 bytes, shorter than the 40-byte close file head"});
  b = Close();
  b[0] = 'X';
  cases.push_back({"Magic", b, 0, "magic at byte 0 is \"XRKC\" (58 52 4B 43), not QRKC"});
  b = Close();
  Put32(b, kQRKCloseHeadVersion, 2);
  cases.push_back({"Version", b, 4, "version 2 at byte 4 is not 1"});
  b = Close();
  Put32(b, kQRKCloseHeadFileType, 99);
  cases.push_back({"FileType", b, 8, "file type 99 at byte 8 is none of 11 (hour), 12 (day), 13 (month)"});
  cases.push_back({"NextRecord", Close(3, 3), 12, "nextRecord 3 at byte 12 is not below recordCount 3"});
  b = Close();
  Put32(b, kQRKCloseHeadRecordCount, 0);
  cases.push_back({"NoSlots", b, 20, "recordCount at byte 20 is 0: a close file has at least one slot"});
  b = Close();
  b.resize(b.size() + 7);
  cases.push_back({"Longer", b, 340, "file is 347 bytes; recordCount 3 makes it 340"});
  b = Close();
  b.resize(b.size() - 1);
  cases.push_back({"Shorter", b, 339, "file is 339 bytes; recordCount 3 makes it 340"});
  return cases;
}

class DamagedCloseTest : public ::testing::TestWithParam<DamagedClose> {};

// Described at its byte, and refused by the close-data library's Open alike.
TEST_P(DamagedCloseTest, DescribedAtItsByteAndRefusedByTheCloseLibrary) {
  const DamagedClose& c = GetParam();
  const Inspection in = InspectBytes(c.bytes, InspectKind::kClose);
  ASSERT_TRUE(in.Corrupt());
  const qhda::InspectProblem* p = FirstCorrupt(in);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->offset, c.offset) << p->text;
  EXPECT_EQ(p->text, c.message);

  qrktest::TempDir dir;
  const std::string path = dir.path() + "/file";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
  CQRKHDACloseDataFile file;
  EXPECT_NE(file.Open(path.c_str(), kQRKCloseGenericRead, kQRKCloseOpenExisting, kQRKCloseFileTypeHour), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedCloseTest, ::testing::ValuesIn(DamagedCloseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseFile, AGoodFileIsDecodedSlotBySlotAndOpens) {
  const std::vector<uint8_t> bytes = Close();
  const Inspection in = InspectBytes(bytes, InspectKind::kAuto);
  EXPECT_EQ(in.kind, InspectKind::kClose);
  EXPECT_FALSE(in.Corrupt());
  const qhda::CloseInspection& c = in.close;
  EXPECT_EQ(c.fileType, kQRKCloseFileTypeHour);
  EXPECT_EQ(c.nextRecord, 2u);
  EXPECT_EQ(c.appendCount, 2u);
  EXPECT_EQ(c.recordCount, 3u);
  EXPECT_EQ(c.valid, 1u);
  EXPECT_EQ(c.deleted, 1u);
  EXPECT_EQ(c.empty, 1u);
  ASSERT_EQ(c.slots.size(), 3u);
  const qhda::CloseSlot& s = c.slots[0];
  EXPECT_EQ(s.state, SlotState::kValid);
  EXPECT_EQ(s.offset, 40u);
  EXPECT_EQ(s.time, 1797930000);
  EXPECT_EQ(s.quality, 0x000800C0u);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.average, 20.5);
  EXPECT_EQ(s.minimum, -4.0);
  EXPECT_EQ(s.held, (1u << kQRKAggCount) | (1u << kQRKAggAverage) | (1u << kQRKAggMinimum));
  EXPECT_EQ(c.slots[1].state, SlotState::kDeleted);
  EXPECT_EQ(c.slots[1].offset, 140u);
  EXPECT_EQ(c.slots[2].state, SlotState::kEmpty);

  qrktest::TempDir dir;
  const std::string path = dir.path() + "/file";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  CQRKHDACloseDataFile file;
  EXPECT_EQ(file.Open(path.c_str(), kQRKCloseGenericRead, kQRKCloseOpenExisting, kQRKCloseFileTypeHour), 0);
}

TEST(CloseFile, EveryCutIsCorruptAndAnUnknownStatusIsNoted) {
  const std::vector<uint8_t> bytes = Close();
  for (size_t size = 0; size < bytes.size(); ++size) {
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    const Inspection in = InspectBytes(cut, InspectKind::kClose);
    EXPECT_TRUE(in.Corrupt()) << "cut at " << size;
    EXPECT_LE(in.close.slots.size(), (size < 40 ? 0 : size - 40) / 100) << "cut at " << size;
  }
  std::vector<uint8_t> odd = Close();
  odd[40 + 200 + kQRKCloseEntryStatus] = 0x42;
  const Inspection in = InspectBytes(odd, InspectKind::kClose);
  EXPECT_FALSE(in.Corrupt());
  EXPECT_EQ(in.close.other, 1u);
  ASSERT_EQ(in.problems.size(), 1u);
  EXPECT_EQ(in.problems[0].offset, 40u + 200u + kQRKCloseEntryStatus);
}

TEST(CloseFile, KindIsTheMagicElseTheCloseTree) {
  EXPECT_EQ(qhda::DetectKind("x", Close()), InspectKind::kClose);
  EXPECT_EQ(qhda::DetectKind("store/Close/Hour/TI101", {1, 2, 3}), InspectKind::kClose);
  EXPECT_EQ(qhda::DetectKind("store/Trend/Period0001/Close", {1, 2, 3}), InspectKind::kTrend);
}

}  // namespace
