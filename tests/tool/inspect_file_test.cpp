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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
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

// Put16, Put32 and Put64 store the lowest byte first, whatever the byte order of the machine. They
// overwrite bytes that are already there: the vector is not grown, so the caller sizes it first.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An aggregate, so {0x80, 10} is a valid record at time 10 with value 0 and quality 0xC0.
struct Slot {
  uint8_t status;
  int32_t time;
  uint64_t value = 0;  // the field's first bytes, little-endian
  uint32_t quality = 0xC0;
};

// A trend file in the documented layout; slots beyond `slots` stay zero.
std::vector<uint8_t> Trend(uint32_t next, uint32_t count, const std::vector<Slot>& slots,
                           uint16_t type = VT_R8, uint16_t valueSize = 8, uint32_t appendCount = 0) {
  // Twelve bytes precede the value: the status at 0, the quality at 4 and the time at 8. A VT_R8
  // slot is therefore 20 bytes and a VT_I4 slot 16, and slot s begins at 32 + s × rs.
  const size_t rs = 12u + valueSize;
  // The size follows `count`, not the number of slots given, so `slots` must not be longer than
  // `count`. The head values are stored unchecked, which lets the damaged cases pass a nextRecord
  // or valueSize that is out of range.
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
    // Stops after 8 bytes even in a wider field, since a 64-bit value has no more to shift out.
    // The rest of a VT_BSTR field stays zero and pads the text.
    for (size_t i = 0; i < valueSize && i < 8; ++i) b[at + 12 + i] = static_cast<uint8_t>(slots[s].value >> (8 * i));
  }
  return b;
}

// Valid records of these times in write order from slot 0, ring not wrapped.
std::vector<uint8_t> TrendOfTimes(const std::vector<int32_t>& times, uint32_t count) {
  std::vector<Slot> slots;
  for (int32_t t : times) slots.push_back({kQRVSStatusValid, t});
  // The modulo brings nextRecord back to 0 when the times fill the ring: 4 times in 4 slots give
  // 0, 3 times in 100 slots give 3. `count` must not be 0, and more times than slots would not
  // fit.
  return Trend(static_cast<uint32_t>(times.size()) % count, count, slots, VT_R8, 8,
               static_cast<uint32_t>(times.size()));
}

// One annotation record before encoding. The second time stored in the file, annotationTime, is
// not a member: Annotations derives it from `time`.
struct Note {
  uint8_t status;
  uint64_t time;
  std::u16string text;
  std::u16string user;
};

// Builds the 32-byte head first, then appends one record per note: 32 fixed bytes followed by the
// text and the user as UTF-16 units. The count and the data size go into the head last, when the
// records are known.
std::vector<uint8_t> Annotations(const std::vector<Note>& notes) {
  std::vector<uint8_t> b(32, 0);
  const char magic[] = "QRVSANNO";
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(magic[i]);
  Put32(b, 8, 1);
  for (const Note& n : notes) {
    const size_t at = b.size();
    b.resize(at + 32 + 2 * (n.text.size() + n.user.size()), 0);
    b[at] = n.status;
    // The two lengths count UTF-16 units, not bytes, hence the factor 2 in the resize above.
    Put32(b, at + 4, static_cast<uint32_t>(n.text.size()));
    Put32(b, at + 8, static_cast<uint32_t>(n.user.size()));
    Put64(b, at + 16, n.time);
    // One more than the first time, so a decoder that swaps the two fields fails: a note of time
    // 300 must show annotationTime 301.
    Put64(b, at + 24, n.time + 1);
    size_t p = at + 32;
    // (p += 2) - 2 hands Put16 the old position while moving p on. The user loop carries on from
    // the same p, so the two texts touch, with no terminator between them.
    for (char16_t c : n.text) Put16(b, (p += 2) - 2, c);
    for (char16_t c : n.user) Put16(b, (p += 2) - 2, c);
  }
  Put32(b, 12, static_cast<uint32_t>(notes.size()));
  // dataSize leaves out the head: the three notes end at byte 184, so it is 152.
  Put64(b, 16, b.size() - 32);
  return b;
}

// The times are out of file order, the middle note is deleted and the last has no user. The byte
// numbers expected in DamagedCases follow from the lengths of these texts, so changing a text
// moves them.
const std::vector<Note> kThreeNotes = {{0x80, 300, u"pump started", u"ann"},
                                       {0x01, 100, u"wrong", u"bob"},
                                       {0x80, 200, u"valve", u""}};

// The first problem marked corrupt, or null.
const qhda::InspectProblem* FirstCorrupt(const Inspection& in) {
  // The list also holds remarks on files that are still acceptable, with `corrupt` unset; these
  // are passed over. The pointer returned points into `in` and must not outlive it.
  for (const auto& p : in.problems) {
    if (p.corrupt) return &p;
  }
  return nullptr;
}

// ---- Damaged files ----

struct DamagedCase {
  // Becomes part of the test's name, so it must be unique in the list and made of letters, digits
  // or underscores.
  const char* name;
  InspectKind kind;
  std::vector<uint8_t> bytes;
  uint64_t offset;       // where the problem is reported
  const char* message;   // the whole text of the problem
  bool libraryRefuses;   // the storage library's Open refuses the file too
};

// Cut and the helpers after it take the vector by value and return the altered copy, so one good
// file can serve many cases.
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
// The filler is not zero, so the added bytes cannot pass for empty slots.
std::vector<uint8_t> Longer(std::vector<uint8_t> b, size_t extra) {
  b.resize(b.size() + extra, 0xEE);
  return b;
}

// The three notes: record 0 at 32 (32 + 2 × 15 = 62 bytes), record 1 at 94
// (32 + 16 = 48), record 2 at 142 (42); dataSize 152.
std::vector<DamagedCase> DamagedCases() {
  // Cut to 1000 bytes, this file keeps 968 bytes of slots. 968 / 20 = 48.4, so slots 0 to 47 are
  // whole and the loss is reported from slot 48 on.
  const auto ring = TrendOfTimes({10, 20, 30}, 100);  // 2032 bytes
  // Some of the numbers expected below: cut at 150, the file has 118 bytes after the head, 34
  // short of 152; five records need at least 5 × 32 = 160 bytes; a textLength of 8 in record 2
  // needs 32 + 16 = 48 bytes where 42 are left.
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

// Adds nothing to the gtest base. It lets the two tests below run over the same list, once per
// case.
class DamagedFileTest : public ::testing::TestWithParam<DamagedCase> {};

// Compares the first corrupt problem alone, so further problems reported for the same file do not
// fail the case. The text is compared in full, which ties the decoder's wording to this list.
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
    // The inner block closes the stream, so the bytes are in the file before the library opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
  }
  HRESULT hr;
  // Each kind other than kTrend is opened as an annotation file, so a DamagedCase must be one of
  // these two kinds. Close files have their own list and test further down.
  if (c.kind == InspectKind::kTrend) {
    CQRVSTrendFileAccess file;
    hr = file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
  } else {
    CQRVSAnnotationAccess file;
    hr = file.Open(path.c_str(), kQRVSGenericRead, kQRVSOpenExisting, 0);
  }
  // A refusal must be exactly kQRVSBadFormat, so a file that fails to open for another reason,
  // such as a wrong path, does not count as refused.
  EXPECT_EQ(hr, c.libraryRefuses ? kQRVSBadFormat : S_OK);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFileTest, ::testing::ValuesIn(DamagedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedFile, AFixedPartCutByDataSizeSaysHowManyBytesAreLeft) {
  auto notes = Annotations(kThreeNotes);
  notes = Longer(notes, 8);  // 8 more bytes counted as records
  Put32(notes, 12, 4);
  // 152 + 8 = 160. The four claimed records need at least 4 × 32 = 128 bytes, which passes the
  // check on the count, so the fault comes to light at the fourth record: it starts at 184 with 8
  // bytes left before 192.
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
  // 32 + 2 × 20 + 7 = 79 bytes: slots 0 and 1 are whole, and slot 2 has 7 of its 20 bytes.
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
  // The counter is a little-endian 64-bit number: 5 in byte 16 is its lowest byte, and 1 in byte
  // 20 is the lowest byte of its high word, together 0x100000005.
  counted[16] = 0x05;
  counted[20] = 0x01;
  const Inspection withCounter = InspectBytes(counted, InspectKind::kTrend);
  EXPECT_TRUE(withCounter.problems.empty());
  EXPECT_EQ(withCounter.trend.head.changeCount, 0x100000005u);
  // A file just created, not yet given its head.
  const Inspection empty = InspectBytes({}, InspectKind::kAnnotation);
  // An annotation file of no bytes gets a remark but is not corrupt, while one of 1 to 31 bytes
  // is. That is why the loop over the cuts in the Bounds test starts at 1.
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
  // The head still says dataSize 152, so the records end at 184 and the ten added bytes belong to
  // none of them.
  auto cutAppend = Longer(Annotations(kThreeNotes), 10);
  // The offset is that of the field at fault and may differ from the slot's byte in the text: the
  // time of slot 1 is at 32 + 20 + 8 = 60, while its text names byte 52. For the reserved bytes it
  // is the start of the range, 24, though byte 28 is the one set.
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
    // Exactly one remark is allowed, so a case also fails when the decoder adds a second one.
    ASSERT_EQ(in.problems.size(), 1u) << c.name;
    EXPECT_EQ(in.problems[0].offset, c.offset) << c.name;
    // rfind with position 0 can match nowhere but at the start, so this checks how the text
    // begins; the rest of the wording is free.
    EXPECT_EQ(in.problems[0].text.rfind(c.begins, 0), 0u) << c.name << ": " << in.problems[0].text;
  }
}

TEST(GoodFile, ManyBadSlotsAreCountedNotListed) {
  std::vector<Slot> slots(50, Slot{0x42, 10});
  const Inspection in = InspectBytes(Trend(0, 50, slots), InspectKind::kTrend);
  // The first ten bad slots get a line each and one more line counts the other 40, which makes 11.
  // The counter `other` still takes in all 50.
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
  // In "clock back two hours", slot 6 at time 3 supersedes slots 2 to 5 (times 3, 4, 5, 6), an
  // equal time included. Slot 7 at time 4 is also not later than slots 3 to 5, but slot 6 came
  // first and keeps them. In "two step-backs", slot 2 supersedes 40 and slot 3 then supersedes 30.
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
      // The bools add as 0 or 1, so the totals are counted from the expectations and from the
      // slots themselves, then compared with the summary.
      superseded += c.supersededBy[s] >= 0;
      stepBacks += slot.stepBack;
    }
    EXPECT_EQ(in.trend.superseded, superseded) << c.name;
    // Each of these records is valid, so what a raw read returns is what no later record
    // supersedes.
    EXPECT_EQ(in.trend.rawReadable, c.times.size() - superseded) << c.name;
    EXPECT_EQ(in.trend.stepBacks, c.stepBacks) << c.name;
    // The summary's count and the marks on the single slots have to agree with each other too.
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
  // The age is the place in write order, 0 for the oldest: slot 2 is 0, slot 4 is 2 and slot 1 is
  // 4. The deleted record takes a place like the valid ones.
  const int64_t ages[5] = {3, 4, 0, 1, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s[i].age, ages[i]) << "slot " << i;
  EXPECT_EQ(s[4].state, SlotState::kDeleted);
  EXPECT_EQ(s[4].fate, ReadFate::kModified);
  EXPECT_EQ(s[0].fate, ReadFate::kSuperseded);
  EXPECT_EQ(s[0].supersededBy, 1);
  EXPECT_EQ(s[3].fate, ReadFate::kRaw);  // 35 in slot 1 is later than 30
  EXPECT_EQ(in.trend.valid, 4u);
  EXPECT_EQ(in.trend.deleted, 1u);
  // The valid times in write order are 20, 30, 50, 35, which go back once.
  EXPECT_EQ(in.trend.stepBacks, 1u);
  EXPECT_EQ(in.trend.firstTime, 20);
  // The first and last time are the smallest and largest among the valid records, not those of the
  // oldest and newest slot: slot 1 is the newest, with time 35.
  EXPECT_EQ(in.trend.lastTime, 50);
}

TEST(Supersede, EmptySlotsHaveNoPlaceInTheRing) {
  const Inspection in = InspectBytes(TrendOfTimes({10, 20}, 4), InspectKind::kTrend);
  EXPECT_EQ(in.trend.empty, 2u);
  EXPECT_EQ(in.trend.slots[2].age, -1);
  EXPECT_EQ(in.trend.slots[2].fate, ReadFate::kNone);
  // nextRecord is 2, so write order starts at the empty slots 2 and 3. These are passed over, and
  // the oldest slot is the first one that holds a record.
  EXPECT_EQ(in.trend.oldestSlot, 0);
  EXPECT_EQ(in.trend.newestSlot, 1);
}

// ---- Selections, blocks and sparse files ----

// What a selection keeps, taken from the whole view (every record by
// number): records first to last by number, at most `limit`; or the last
// `limit` of the written ones in the order the file shows them.
template <typename T>
std::vector<T> Pick(const std::vector<T>& whole, const qhda::RecordSelection& sel,
                    const std::vector<size_t>& writtenInOrder) {
  std::vector<T> out;
  if (sel.byNumber) {
    // sel.last may be as high as ~0ull, so the end of `whole` bounds the loop as well. A range
    // wholly past the end gives an empty result.
    for (uint64_t i = sel.first; i < whole.size() && i <= sel.last; ++i) {
      // A limit of 0 means no limit, here and for the newest records below.
      if (sel.limit > 0 && out.size() == sel.limit) break;
      out.push_back(whole[static_cast<size_t>(i)]);
    }
    return out;
  }
  // writtenInOrder holds indexes into `whole`, oldest first, so the newest ones are its tail: of
  // 30 written with a limit of 5, the copy starts at place 25. With fewer than the limit it starts
  // at 0.
  const size_t from = sel.limit == 0 || writtenInOrder.size() <= sel.limit ? 0 : writtenInOrder.size() - sel.limit;
  for (size_t k = from; k < writtenInOrder.size(); ++k) out.push_back(whole[writtenInOrder[k]]);
  return out;
}

// Both ends belong to the range: ByNumber(0, 4) asks for five records.
qhda::RecordSelection ByNumber(uint64_t first, uint64_t last, uint64_t limit = 0) {
  return {true, first, last, limit};
}
qhda::RecordSelection NewestOf(uint64_t limit) { return {false, 0, 0, limit}; }

// Chosen for test files of 40 records: ranges inside the file, one ending exactly at record 39,
// two that begin inside and run past the end, and one wholly beyond it, which must keep nothing.
// NewestOf(0) keeps each written record.
const std::vector<qhda::RecordSelection> kSelections = {
    NewestOf(1), NewestOf(5),         NewestOf(0),         ByNumber(0, 4),      ByNumber(10, 20, 3),
    ByNumber(35, ~0ull), ByNumber(39, 39), ByNumber(38, 100, 1), ByNumber(500, 600),
};

std::string SelectionName(const qhda::RecordSelection& sel) {
  return sel.byNumber ? "slots " + std::to_string(sel.first) + "-" + std::to_string(sel.last) + " limit " +
                            std::to_string(sel.limit)
                      : "newest " + std::to_string(sel.limit);
}

// Puts the members in a tuple so that two slots are compared in one check. A member added to
// TrendSlot stays unchecked until it is listed here.
auto Fields(const qhda::TrendSlot& s) {
  return std::tuple(s.slot, s.offset, s.status, static_cast<int>(s.state), s.quality, s.time, s.age,
                    static_cast<int>(s.fate), s.supersededBy, s.stepBack, s.value);
}

// A wrapped ring of 40 with every state and step-backs here and there.
std::vector<uint8_t> MixedRing(uint32_t next) {
  std::vector<Slot> slots(40);
  for (uint32_t s = 0; s < 40; ++s) {
    // Turns a slot number into its age: with next 13, slot 13 gives 0 and slot 12 gives 39. Taking
    // next % 40 first keeps the unsigned subtraction from wrapping when next is 45.
    const uint32_t w = (s + 40 - next % 40) % 40;  // place in write order
    // The first match wins: slots 9, 22 and 35 are empty; 5, 16, 27 and 38 have an unknown status;
    // 3, 10, 17, 24 and 31 are deleted, with 38 already taken; the others are valid.
    const uint8_t status = s % 13 == 9 ? 0 : s % 11 == 5 ? 0x23 : s % 7 == 3 ? kQRVSStatusDeleted : kQRVSStatusValid;
    // Times rise by 3 s for each place, with drops: place 12 has 1036, place 13 has 1039 - 20 =
    // 1019. Place 30 falls by 60 to 1030 and so reaches back over many records.
    slots[s] = {status, static_cast<int32_t>(1000 + 3 * w - (w % 9 == 4 ? 20 : 0) - (w == 30 ? 60 : 0)), 7 * s};
  }
  return Trend(next, 40, slots, VT_R8, 8, 77);
}

// Whatever the selection, the summary is the whole file's and the slots
// kept are the whole view's, with the same order, fate and step-back
// marks: the two walks that keep them agree with the one that sees all.
TEST(Selection, KeepsTheWholeViewsSlots) {
  // With nextRecord 45 in a ring of 40 the head is out of range, so that file gives no write
  // order, yet its slots are still listed and selected.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
      {"wrapped at 13", MixedRing(13)},
      {"from slot 0", MixedRing(0)},
      {"no ring order", MixedRing(45)},
      {"cut inside slot 25", Cut(MixedRing(13), 32 + 20 * 25 + 7)},
  };
  for (const auto& [name, bytes] : files) {
    // Without a selection the decoder keeps every slot; this view is the reference for the
    // narrower ones.
    const Inspection whole = InspectBytes(bytes, InspectKind::kTrend);
    const qhda::TrendInspection& w = whole.trend;
    ASSERT_EQ(w.slots.size(), w.slotsInFile) << name;
    std::vector<size_t> written;
    for (size_t s = 0; s < w.slots.size(); ++s) {
      if (w.slots[s].state != SlotState::kEmpty) written.push_back(s);
    }
    // When there is no write order, `written` is left in slot order, and the newest records are
    // then the last ones by number.
    if (w.oldestSlot >= 0) {
      // Makes sure that the data really holds step-backs and superseded records; without them the
      // comparison below would prove little.
      ASSERT_GE(w.stepBacks, 1u) << name;
      ASSERT_GE(w.superseded, 2u) << name;
      std::sort(written.begin(), written.end(), [&](size_t a, size_t b) { return w.slots[a].age < w.slots[b].age; });
    }
    for (const qhda::RecordSelection& sel : kSelections) {
      SCOPED_TRACE(std::string(name) + ", " + SelectionName(sel));
      const Inspection in = InspectBytes(bytes, InspectKind::kTrend, sel);
      const std::vector<qhda::TrendSlot> expected = Pick(w.slots, sel, written);
      // Has to stop the test on a mismatch, since the loop below indexes both vectors by the
      // expected size.
      ASSERT_EQ(in.trend.slots.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Fields(in.trend.slots[i]), Fields(expected[i])) << i;
      const qhda::TrendInspection& t = in.trend;
      EXPECT_EQ(std::tuple(t.slotsInFile, t.valid, t.deleted, t.empty, t.other, t.stepBacks, t.stepBackSlots,
                           t.superseded, t.rawReadable, t.oldestSlot, t.newestSlot, t.firstTime, t.lastTime),
                std::tuple(w.slotsInFile, w.valid, w.deleted, w.empty, w.other, w.stepBacks, w.stepBackSlots,
                           w.superseded, w.rawReadable, w.oldestSlot, w.newestSlot, w.firstTime, w.lastTime));
      // A selection must not hide or reorder problems, even those about slots it does not keep.
      ASSERT_EQ(in.problems.size(), whole.problems.size());
      for (size_t i = 0; i < in.problems.size(); ++i) EXPECT_EQ(in.problems[i].text, whole.problems[i].text);
    }
  }
}

auto Fields(const qhda::AnnotationRecord& r) {
  return std::tuple(r.number, r.offset, r.status, r.time, r.annotationTime, r.textLength, r.userLength, r.text,
                    r.user, r.timeOrder);
}

// The same for annotation files: the records kept are the whole view's,
// their texts and their place in time order among all the live ones.
TEST(Selection, KeepsTheWholeViewsAnnotations) {
  std::vector<Note> notes;
  // The times take just 11 values, so equal ones occur among the live notes: records 0 and 11 both
  // have time 1000. Their places in time order must come out the same in each view.
  for (int i = 0; i < 40; ++i) {
    const std::u16string text = u"note " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    notes.push_back({static_cast<uint8_t>(i % 4 == 1 ? 0x01 : 0x80), static_cast<uint64_t>(1000 + (i * 37) % 11), text,
                     i % 3 == 0 ? u"ann" : u""});
  }
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
      {"whole", Annotations(notes)},
      {"cut inside record 30", Cut(Annotations(notes), 32 + 30 * 52 + 5)},
  };
  for (const auto& [name, bytes] : files) {
    const Inspection whole = InspectBytes(bytes, InspectKind::kAnnotation);
    const qhda::AnnotationInspection& w = whole.annotation;
    ASSERT_EQ(w.records.size(), w.recordsRead) << name;
    ASSERT_GE(w.recordsRead, 20u) << name;
    std::vector<size_t> written(w.records.size());
    // Annotation records have no ring: file order is write order, so the newest are simply the
    // last ones.
    for (size_t i = 0; i < written.size(); ++i) written[i] = i;
    for (const qhda::RecordSelection& sel : kSelections) {
      SCOPED_TRACE(std::string(name) + ", " + SelectionName(sel));
      const Inspection in = InspectBytes(bytes, InspectKind::kAnnotation, sel);
      const std::vector<qhda::AnnotationRecord> expected = Pick(w.records, sel, written);
      ASSERT_EQ(in.annotation.records.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Fields(in.annotation.records[i]), Fields(expected[i])) << i;
      }
      EXPECT_EQ(std::tuple(in.annotation.live, in.annotation.deleted, in.annotation.recordsRead),
                std::tuple(w.live, w.deleted, w.recordsRead));
      EXPECT_EQ(in.problems.size(), whole.problems.size());
    }
  }
}

// A file of many blocks (the walks read a megabyte at a time), ring
// wrapped at slot 70000, times rising a second a record but for one step
// back of 10 s: the 11 records written before it with a time not earlier
// are superseded by it, wherever the step-back and they fall: across a
// block's edge, across the ring's end.
TEST(Selection, ASupersedingStepBackIsFoundAcrossBlocksAndTheRingsEnd) {
  constexpr uint32_t kCount = 120000, kNext = 70000;
  // At 20 bytes a slot, the first megabyte of slot data ends inside slot 52428 (1048576 / 20 =
  // 52428.8). Slots 0 and 5 follow the ring's end: for slot 5 the superseded records are slots
  // 119994 to 119999 and 0 to 4. Slot 69999 is the newest record.
  for (const uint32_t backSlot : {52428u, 52430u, 0u, 5u, 69999u}) {
    SCOPED_TRACE("step-back at slot " + std::to_string(backSlot));
    const uint32_t backAt = (backSlot + kCount - kNext) % kCount;  // its place in write order
    std::vector<Slot> slots(kCount);
    for (uint32_t s = 0; s < kCount; ++s) {
      const uint32_t w = (s + kCount - kNext) % kCount;
      // Records from the step-back on are shifted by 11 s and keep rising, so there is one
      // step-back: the record at backAt is 10 s earlier than the one before it.
      slots[s] = {kQRVSStatusValid, static_cast<int32_t>(1000000 + w - (w >= backAt ? 11 : 0)), w};
    }
    const std::vector<uint8_t> bytes = Trend(kNext, kCount, slots, VT_R8, 8, 5 * kCount);
    const Inspection in = InspectBytes(bytes, InspectKind::kTrend);
    ASSERT_FALSE(in.Corrupt());
    const qhda::TrendInspection& t = in.trend;
    EXPECT_EQ(t.stepBacks, 1u);
    EXPECT_EQ(t.stepBackSlots, std::vector<uint32_t>{backSlot});
    EXPECT_EQ(t.superseded, 11u);
    EXPECT_EQ(t.rawReadable, kCount - 11);
    EXPECT_EQ(t.oldestSlot, kNext);
    EXPECT_EQ(t.newestSlot, kNext - 1);
    uint32_t superseded = 0;
    for (const qhda::TrendSlot& slot : t.slots) {
      const uint32_t w = (slot.slot + kCount - kNext) % kCount;
      ASSERT_EQ(slot.age, int64_t{w}) << slot.slot;
      // A record before the step-back has time 1000000 + w, the step-back 1000000 + backAt - 11.
      // It is superseded when w is at least backAt - 11, which holds for 11 places. Adding 11 to w
      // instead of subtracting avoids unsigned wrap.
      const bool expected = w < backAt && w + 11 >= backAt;
      // ASSERT ends the test at the first wrong slot; EXPECT could report up to 120000 of them.
      ASSERT_EQ(slot.fate, expected ? ReadFate::kSuperseded : ReadFate::kRaw) << slot.slot;
      ASSERT_EQ(slot.supersededBy, expected ? int64_t{backSlot} : int64_t{-1}) << slot.slot;
      ASSERT_EQ(slot.stepBack, slot.slot == backSlot) << slot.slot;
      superseded += expected;
    }
    EXPECT_EQ(superseded, 11u);
    // The newest 12 kept by the walk from the newest back.
    const Inspection newest = InspectBytes(bytes, InspectKind::kTrend, NewestOf(12));
    ASSERT_EQ(newest.trend.slots.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(Fields(newest.trend.slots[i]), Fields(t.slots[(kNext - 12 + i) % kCount])) << i;
    }
  }
}

// A trend file whose head claims 2^32 - 1 slots of 16 bytes, 64 GiB,
// sparse: three records at the ring's end, three at its start (the ring
// has wrapped, nextRecord 3), one deleted in the middle; the rest is a
// hole. The walks pass over the hole whole: empty slots counted, not read.
class SparseTrend : public ::testing::Test {
 protected:
  static constexpr uint32_t kCount = 0xFFFFFFFFu;
  static constexpr int32_t kT = 1797934800;
  // Runs before each test, so each one gets its own file in its own directory. A failed ASSERT in
  // here leaves the file incomplete, and gtest then skips the test body.
  void SetUp() override {
    path_ = dir_.path() + "/TI101";
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> head(32, 0);
    Put32(head, 0, 3);
    Put32(head, 4, kCount);
    Put32(head, 8, 9);
    Put16(head, 12, VT_I4);
    Put16(head, 14, 4);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), 32);
    // kCount is 32 bits wide here, so it is widened before the multiplication; in 32 bits the
    // product would wrap to 0xFFFFFFF0 and the file would be 4 GiB instead of 64.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(32 + uint64_t{kCount} * 16)), 0);
    // Writes one whole 16-byte slot in place and leaves the rest of the file untouched. The slot
    // number is 64-bit so that the offset does not wrap.
    const auto put = [&](uint64_t slot, uint8_t status, int32_t time, uint32_t value) {
      std::vector<uint8_t> r(16, 0);
      r[0] = status;
      Put32(r, 4, 0xC0);
      Put32(r, 8, static_cast<uint32_t>(time));
      Put32(r, 12, value);
      ASSERT_EQ(pwrite(fd, r.data(), 16, static_cast<off_t>(32 + slot * 16)), 16);
    };
    put(kCount - 3, kQRVSStatusValid, kT + 100, 1);
    put(kCount - 2, kQRVSStatusValid, kT + 200, 2);
    put(kCount - 1, kQRVSStatusValid, kT + 300, 3);
    put(0, kQRVSStatusValid, kT + 400, 4);
    put(1, kQRVSStatusValid, kT + 250, 5);  // the clock went back: supersedes 300 and 400
    put(2, kQRVSStatusValid, kT + 500, 6);
    put(2000000000, kQRVSStatusDeleted, kT + 50, 9);
    close(fd);
  }
  Inspection Run(const qhda::RecordSelection& sel) {
    qhda::FileSource source;
    std::string error;
    // EXPECT, not ASSERT: an ASSERT returns without a value and does not compile in a function
    // that returns an Inspection.
    EXPECT_TRUE(source.Open(path_, &error)) << error;
    Inspection in = qhda::Inspect(source, InspectKind::kTrend, sel);
    // Read errors are kept by the source and not in the Inspection, so they have to be asked for
    // after the walk.
    EXPECT_EQ(source.Error(), "");
    return in;
  }
  qrktest::TempDir dir_;
  std::string path_;
};

TEST_F(SparseTrend, TheSummaryCountsEverySlot) {
  const Inspection in = Run(NewestOf(5));
  // The text after << is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(in.problems.empty()) << in.problems[0].text;
  const qhda::TrendInspection& t = in.trend;
  EXPECT_EQ(t.slotsInFile, kCount);
  EXPECT_EQ(t.valid, 6u);
  EXPECT_EQ(t.deleted, 1u);
  EXPECT_EQ(t.empty, kCount - 7);
  // The first record met from nextRecord 3 onwards is the deleted one, so it is the oldest. The
  // first time below is nevertheless kT + 100, not its kT + 50, because the times are taken from
  // valid records.
  EXPECT_EQ(t.oldestSlot, 2000000000);
  EXPECT_EQ(t.newestSlot, 2);
  EXPECT_EQ(t.stepBackSlots, std::vector<uint32_t>{1});
  EXPECT_EQ(t.superseded, 2u);
  EXPECT_EQ(t.rawReadable, 4u);
  EXPECT_EQ(t.firstTime, kT + 100);
  EXPECT_EQ(t.lastTime, kT + 500);
}

TEST_F(SparseTrend, TheNewestAndARangeAreKeptWithTheirPlaceAndFate) {
  struct Expected {
    uint64_t slot;
    SlotState state;
    int64_t age;
    ReadFate fate;
    int64_t supersededBy;
    int32_t time;
  };
  constexpr int64_t kNone = -1;
  // Ages count written records and not slots, so the hole adds nothing: the deleted record is 0,
  // the three at the ring's end are 1 to 3, and slots 0 to 2 are 4 to 6. Empty slots carry -1. The
  // last case shows the limit counting empty slots when the choice is by number.
  const struct {
    qhda::RecordSelection sel;
    std::vector<Expected> slots;
  } cases[] = {
      {NewestOf(5),
       {{kCount - 2, SlotState::kValid, 2, ReadFate::kRaw, kNone, kT + 200},
        {kCount - 1, SlotState::kValid, 3, ReadFate::kSuperseded, 1, kT + 300},
        {0, SlotState::kValid, 4, ReadFate::kSuperseded, 1, kT + 400},
        {1, SlotState::kValid, 5, ReadFate::kRaw, kNone, kT + 250},
        {2, SlotState::kValid, 6, ReadFate::kRaw, kNone, kT + 500}}},
      {ByNumber(kCount - 4, kCount - 2),
       {{kCount - 4, SlotState::kEmpty, kNone, ReadFate::kNone, kNone, 0},
        {kCount - 3, SlotState::kValid, 1, ReadFate::kRaw, kNone, kT + 100},
        {kCount - 2, SlotState::kValid, 2, ReadFate::kRaw, kNone, kT + 200}}},
      {ByNumber(1999999999, 2000000001),
       {{1999999999, SlotState::kEmpty, kNone, ReadFate::kNone, kNone, 0},
        {2000000000, SlotState::kDeleted, 0, ReadFate::kModified, kNone, kT + 50},
        {2000000001, SlotState::kEmpty, kNone, ReadFate::kNone, kNone, 0}}},
      {ByNumber(3000000000u, ~0ull, 2),
       {{3000000000u, SlotState::kEmpty, kNone, ReadFate::kNone, kNone, 0},
        {3000000001u, SlotState::kEmpty, kNone, ReadFate::kNone, kNone, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SelectionName(c.sel));
    const Inspection in = Run(c.sel);
    ASSERT_EQ(in.trend.slots.size(), c.slots.size());
    for (size_t i = 0; i < c.slots.size(); ++i) {
      const qhda::TrendSlot& got = in.trend.slots[i];
      const Expected& want = c.slots[i];
      EXPECT_EQ(got.slot, want.slot) << i;
      EXPECT_EQ(got.offset, 32 + want.slot * 16) << i;
      EXPECT_EQ(got.state, want.state) << i;
      EXPECT_EQ(got.age, want.age) << i;
      EXPECT_EQ(got.fate, want.fate) << i;
      EXPECT_EQ(got.supersededBy, want.supersededBy) << i;
      EXPECT_EQ(got.time, want.time) << i;
      EXPECT_EQ(got.stepBack, want.slot == 1) << i;
    }
  }
}

// The regions a file source reports cover the file, one after the other,
// and what it calls a hole reads as zeros. (A file system that knows no
// holes calls it all data, which holds too.)
TEST(FileRegions, CoverTheFileAndHolesReadAsZeros) {
  qrktest::TempDir dir;
  const std::string path = dir.path() + "/f";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The second piece of data is at 40 MiB in a file of 64 MiB, so there can be holes both between
  // the two pieces and after the last.
  constexpr uint64_t kSize = uint64_t{64} << 20, kData = uint64_t{40} << 20;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "data", 4, static_cast<off_t>(kData)), 4);
  close(fd);
  qhda::FileSource source;
  std::string error;
  ASSERT_TRUE(source.Open(path, &error)) << error;
  ASSERT_EQ(source.Size(), kSize);
  uint64_t at = 0;
  int regions = 0;
  while (at < kSize) {
    bool hole = false;
    // Region returns the end of the region that starts at `at`, and that end is where the next
    // call starts.
    const uint64_t end = source.Region(at, &hole);
    // An end that does not move forward would keep the loop running, so it stops the test.
    ASSERT_GT(end, at);
    ASSERT_LE(end, kSize);
    if (hole) {
      // The four bytes at kData were written, so a region that includes them must not be called a
      // hole. The same goes for byte 0 in the next check.
      EXPECT_FALSE(at <= kData && kData < end) << "the data at " << kData << " lies in the hole " << at << "-" << end;
      EXPECT_NE(at, 0u);
      // Both start at 1, so a Read that reports success without storing anything fails the
      // comparison with 0. Just the two edge bytes of a hole are read.
      uint8_t first = 1, last = 1;
      ASSERT_TRUE(source.Read(at, 1, &first));
      ASSERT_TRUE(source.Read(end - 1, 1, &last));
      EXPECT_EQ(first, 0);
      EXPECT_EQ(last, 0);
    }
    at = end;
    ASSERT_LT(++regions, 100);
  }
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
  // memcpy gives the bit pattern of the number, which Trend then stores byte by byte.
  std::memcpy(&halfBits, &half, 8);
  float quarter = -0.25f;
  uint32_t quarterBits;
  std::memcpy(&quarterBits, &quarter, 4);
  // Some fields worked out: 0xFFFFFFF9 is -7 in two's complement; VT_CY counts ten-thousandths, so
  // -123456 is -12.3456; 0x636261 is stored as 61 62 63, the letters "abc".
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
    // Starts as the opposite of the expected answer, so a call that never sets it fails the check
    // below.
    bool numeric = !c.numeric;
    EXPECT_EQ(qhda::TrendValueText(in.trend, in.trend.slots[0], &numeric), c.text) << c.type;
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
  // The literal is split after \x9F because the letter e is a hex digit and would be read as part
  // of the escape.
  EXPECT_EQ(r[0].text, "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(r[2].text, "a\xEF\xBF\xBD");  // a lone surrogate is U+FFFD
  EXPECT_EQ(r[0].user, "ann");
  EXPECT_EQ(r[0].annotationTime, 301u);
  // The place in time order counts live records alone, from 0: time 200 comes first and 300
  // second. The deleted note of time 100 takes no place.
  EXPECT_EQ(r[0].timeOrder, 1u);
  EXPECT_EQ(r[2].timeOrder, 0u);
  EXPECT_EQ(in.annotation.live, 2u);
  EXPECT_EQ(in.annotation.deleted, 1u);
}

// ---- Bounds ----

// Every cut of a good file is described (never a crash or a read past its
// end: the sanitizer build checks the reads).
TEST(Bounds, EveryCutOfAGoodFileIsCorrupt) {
  // A 20-byte text field makes slots of 32 bytes, so the file is 32 + 3 × 32 = 128 bytes long. The
  // value is the text "one".
  std::vector<uint8_t> trend = Trend(1, 3, {{0x80, 10, 0x656e6f}}, VT_BSTR, 20);
  std::vector<uint8_t> notes = Annotations(kThreeNotes);
  for (const auto& [bytes, kind] : {std::pair{trend, InspectKind::kTrend}, std::pair{notes, InspectKind::kAnnotation}}) {
    for (size_t size = 1; size < bytes.size(); ++size) {
      // Each cut is copied into a vector of its own, so a read past its end leaves the allocation
      // and the sanitizer can see it. A view into the full vector would hide it.
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
      // The default selection keeps all records and NewestOf(2) only the last ones, which makes
      // the decoder take both ways through each cut file.
      for (const qhda::RecordSelection& sel : {qhda::RecordSelection{}, NewestOf(2)}) {
        const Inspection in = InspectBytes(cut, kind, sel);
        EXPECT_TRUE(in.Corrupt()) << "cut at " << size;
        // Called for the reads it does; the text itself does not matter here.
        for (const qhda::TrendSlot& slot : in.trend.slots) qhda::TrendValueText(in.trend, slot);
      }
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
  // The largest 64-bit dataSize: added to the 32-byte head it wraps to 31, so a bounds check built
  // on that sum would let it pass.
  Put64(notes, 16, ~0ull);
  const Inspection a = InspectBytes(notes, InspectKind::kAnnotation);
  EXPECT_TRUE(a.Corrupt());
  EXPECT_EQ(a.annotation.records.size(), 3u);  // the three that are whole
}

// ---- Kind and reading ----

TEST(Kind, IsTheMagicElseTheAnnotationTreeElseTrend) {
  const auto notes = Annotations({});
  // The magic decides even when the path says nothing. The three bytes used in the next lines hold
  // no magic, so there the path decides.
  EXPECT_EQ(qhda::DetectKind("x", notes), InspectKind::kAnnotation);
  EXPECT_EQ(qhda::DetectKind("store/Annotation/Period0001/TI101", {1, 2, 3}), InspectKind::kAnnotation);
  // What counts is a directory called Annotation in the path; a file of that name under Trend is
  // still a trend file.
  EXPECT_EQ(qhda::DetectKind("store/Trend/Period0001/Annotation", {1, 2, 3}), InspectKind::kTrend);
  EXPECT_EQ(qhda::DetectKind("store/Trend/Period0001/TI101", TrendOfTimes({1}, 2)), InspectKind::kTrend);
  EXPECT_EQ(InspectBytes(notes, InspectKind::kAuto).kind, InspectKind::kAnnotation);
}

TEST(Kind, AFileSourceRefusesWhatIsNotAFile) {
  qrktest::TempDir dir;
  std::string error;
  qhda::FileSource directory;
  EXPECT_FALSE(directory.Open(dir.path(), &error));
  EXPECT_EQ(error, dir.path() + ": not a regular file");
  qhda::FileSource missing;
  EXPECT_FALSE(missing.Open(dir.path() + "/missing", &error));
  EXPECT_EQ(error, dir.path() + "/missing: No such file or directory");
  const std::string path = dir.path() + "/f";
  std::ofstream(path, std::ios::binary) << "abc";
  qhda::FileSource file;
  ASSERT_TRUE(file.Open(path, &error)) << error;
  ASSERT_EQ(file.Size(), 3u);
  uint8_t bytes[3] = {};
  ASSERT_TRUE(file.Read(0, 3, bytes));
  EXPECT_EQ(std::string(bytes, bytes + 3), "abc");
  // Bytes 1 to 3 are asked for, and the file ends after byte 2. Read refuses the range as a whole,
  // and as the next line shows, this does not count as a read error.
  EXPECT_FALSE(file.Read(1, 3, bytes));  // past the end
  EXPECT_TRUE(file.Error().empty());
}

// A file cut shorter while it is inspected (by a program that ignores the
// lock) is a read error, not a description of bytes that are gone: the
// cut lands inside the slots or past them, where a sparse file would have
// a hole.
TEST(Kind, AFileCutShorterWhileItIsReadIsAReadError) {
  // The file is 2032 bytes long. The cuts leave the head alone, end inside the empty slot 3 (bytes
  // 92 to 111), or end on the edge of slot 60, far behind the three records.
  for (const off_t cut : {off_t{32}, off_t{100}, off_t{32 + 60 * 20}}) {
    qrktest::TempDir dir;
    const std::string path = dir.path() + "/f";
    const std::vector<uint8_t> bytes = TrendOfTimes({10, 20, 30}, 100);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    qhda::FileSource source;
    std::string error;
    ASSERT_TRUE(source.Open(path, &error)) << error;
    // The cut has to fall between Open and Inspect, so that the source has seen the full length
    // and then meets a shorter file.
    ASSERT_EQ(truncate(path.c_str(), cut), 0);
    // The Inspection is dropped: after such a cut the source's error is what counts.
    qhda::Inspect(source, InspectKind::kTrend, qhda::RecordSelection{});
    EXPECT_EQ(source.Error(), path + ": read error: the file became shorter while it was read") << cut;
  }
}

// The source takes the readers' shared lock, waiting for a writer's
// exclusive one as the storage library's readers do, so it reads what the
// writer's call left, not its middle.
TEST(Kind, AFileSourceWaitsForAWriter) {
  qrktest::TempDir dir;
  const std::string path = dir.path() + "/f";
  std::ofstream(path, std::ios::binary) << "old";
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so the reader's own open of the same file
  // conflicts with this lock although both are in one process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::string read, error;
  std::thread reader([&] {
    qhda::FileSource file;
    if (!file.Open(path, &error)) return;
    // The size has to be taken after the wait: a source that did not wait would find 3 bytes and
    // read "old".
    read.resize(file.Size());
    if (!file.Read(0, read.size(), reinterpret_cast<uint8_t*>(read.data()))) read = "read failed";
  });
  // Gives the reader time to arrive at the lock. If it arrives later the test still passes, as it
  // then finds the finished file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(write(fd, "new", 3), 3);
  // Must come before the join: the reader waits for this lock, and joining first would block for
  // good.
  flock(fd, LOCK_UN);
  // `read` and `error` belong to the reader thread until this returns, so they are looked at only
  // afterwards.
  reader.join();
  close(fd);
  EXPECT_EQ(read, "oldnew") << error;
}

}  // namespace

// ---- Close files ----

namespace {

// A close file in the close-data library's layout: `count` slots of 100
// bytes after the 40-byte head; slot 0 a valid hour with count, average and
// minimum written, slot 1 deleted.
std::vector<uint8_t> Close(uint32_t next = 2, uint32_t count = 3, uint32_t type = kQRKCloseFileTypeHour) {
  // With the default of 3 slots the file is 40 + 3 × 100 = 340 bytes. Slots that are not filled
  // below stay zero and count as empty.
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
  // Slots 0 and 1 are filled together, so a file of fewer than two slots is left empty rather than
  // written past its end.
  if (count >= 2) {
    const size_t e0 = kQRKCloseImageHeadSize;
    Put32(b, e0 + kQRKCloseEntryTime, 1797930000);
    Put32(b, e0 + kQRKCloseEntryQuality, 0x000800C0);
    // One bit for each aggregate the entry holds; it has to name exactly the fields written just
    // below.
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
  // b is built afresh before each alteration, so each case has a single fault.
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
  // The three entries stay in the file, so its length does not fit a count of 0 either; the count
  // has to be reported first.
  Put32(b, kQRKCloseHeadRecordCount, 0);
  cases.push_back({"NoSlots", b, 20, "recordCount at byte 20 is 0: a close file has at least one slot"});
  b = Close();
  // The offset for a file that is too long is the first surplus byte, 340. For one that is too
  // short it is the byte where the file ends, 339 in the next case.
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
  // Any result but 0 counts as a refusal. The file type asked for is hour, which fits each case
  // but FileType, whose head says 99.
  EXPECT_NE(file.Open(path.c_str(), kQRKCloseGenericRead, kQRKCloseOpenExisting, kQRKCloseFileTypeHour), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedCloseTest, ::testing::ValuesIn(DamagedCloseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseFile, AGoodFileIsDecodedSlotBySlotAndOpens) {
  const std::vector<uint8_t> bytes = Close();
  // No path is given, so kAuto has to recognise the file by its magic.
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
  // Slot n starts at 40 + n × 100: slot 0 at 40, slot 1 at 140.
  EXPECT_EQ(s.offset, 40u);
  EXPECT_EQ(s.time, 1797930000);
  EXPECT_EQ(s.quality, 0x000800C0u);
  EXPECT_EQ(s.Field(kQRKAggCount), 3);
  EXPECT_EQ(s.Field(kQRKAggAverage), 20.5);
  EXPECT_EQ(s.Field(kQRKAggMinimum), -4.0);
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
  // Starts at 0, unlike the loop for the other kinds: a close file without any bytes is corrupt.
  for (size_t size = 0; size < bytes.size(); ++size) {
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    const Inspection in = InspectBytes(cut, InspectKind::kClose);
    EXPECT_TRUE(in.Corrupt()) << "cut at " << size;
    // No more slots may be shown than the cut holds whole: a cut at 239 bytes allows 1, at 240 it
    // allows 2. Below 40 the subtraction would wrap, hence the case of its own.
    EXPECT_LE(in.close.slots.size(), (size < 40 ? 0 : size - 40) / 100) << "cut at " << size;
  }
  std::vector<uint8_t> odd = Close();
  // 40 + 200 is slot 2, which was empty, so this is the one odd status in the file.
  odd[40 + 200 + kQRKCloseEntryStatus] = 0x42;
  const Inspection in = InspectBytes(odd, InspectKind::kClose);
  EXPECT_FALSE(in.Corrupt());
  EXPECT_EQ(in.close.other, 1u);
  ASSERT_EQ(in.problems.size(), 1u);
  EXPECT_EQ(in.problems[0].offset, 40u + 200u + kQRKCloseEntryStatus);
}

auto Fields(const qhda::CloseSlot& e) {
  // Compares five of the aggregates as well as the entry's own members. CloseRing gives count and
  // total a different value in each entry, so a mix-up of entries shows.
  return std::tuple(e.slot, e.offset, e.status, static_cast<int>(e.state), e.time, e.quality, e.held,
                    e.Field(kQRKAggCount), e.Field(kQRKAggAverage), e.Field(kQRKAggMinimum), e.Field(kQRKAggTotal),
                    e.Field(kQRKAggDelta));
}

// A close ring of 40 entries, nextRecord 13, with every status, each entry
// its own numbers.
std::vector<uint8_t> CloseRing() {
  std::vector<uint8_t> b = Close(13, 40);
  for (uint32_t n = 0; n < 40; ++n) {
    const size_t at = kQRKCloseImageHeadSize + size_t{n} * kQRKCloseImageEntrySize;
    // The first match wins: entries 4, 13, 22 and 31 are empty, 2, 9, 16, 23, 30 and 37 have an
    // unknown status, 1, 6, 11, 21, 26 and 36 are deleted, and the rest are valid. This also
    // replaces the statuses that Close gave to slots 0 and 1.
    b[at + kQRKCloseEntryStatus] = n % 9 == 4 ? 0 : n % 7 == 2 ? 0x42 : n % 5 == 1 ? kQRKCloseStatusDeleted
                                                                                  : kQRKCloseStatusValid;
    Put32(b, at + kQRKCloseEntryTime, 1797930000 + 3600 * n);
    Put32(b, at + kQRKCloseEntryCount, n);
    // Entry 7, for example, has time 1797930000 + 25200, count 7 and total 3.5.
    double total = 0.5 * n;
    uint64_t bits;
    std::memcpy(&bits, &total, sizeof bits);
    Put64(b, at + kQRKCloseEntryTotal, bits);
  }
  return b;
}

// Whatever the selection, the counts are the whole file's and the entries
// kept are the whole view's: by number, or the newest in ring order from
// nextRecord round the entries the file holds.
TEST(CloseFile, ASelectionKeepsTheWholeViewsEntries) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
      {"ring", CloseRing()},
      {"cut inside entry 9", Cut(CloseRing(), kQRKCloseImageHeadSize + 9 * kQRKCloseImageEntrySize + 30)},
  };
  for (const auto& [name, bytes] : files) {
    const Inspection whole = InspectBytes(bytes, InspectKind::kClose);
    const qhda::CloseInspection& w = whole.close;
    ASSERT_EQ(w.slots.size(), w.slotsInFile) << name;
    std::vector<size_t> written;
    for (size_t k = 0; k < w.slots.size(); ++k) {
      // Goes once round the entries the file holds, oldest first. In the cut file nextRecord 13
      // lies beyond its 9 entries and the modulo brings it to 4, so the order is 4 to 8, then 0 to
      // 3. Entry 4 is empty and is dropped by the next line.
      const size_t n = (w.nextRecord + k) % w.slots.size();
      if (w.slots[n].state != SlotState::kEmpty) written.push_back(n);
    }
    for (const qhda::RecordSelection& sel : kSelections) {
      SCOPED_TRACE(std::string(name) + ", " + SelectionName(sel));
      const Inspection in = InspectBytes(bytes, InspectKind::kClose, sel);
      const std::vector<qhda::CloseSlot> expected = Pick(w.slots, sel, written);
      ASSERT_EQ(in.close.slots.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Fields(in.close.slots[i]), Fields(expected[i])) << i;
      EXPECT_EQ(std::tuple(in.close.slotsInFile, in.close.valid, in.close.deleted, in.close.empty, in.close.other),
                std::tuple(w.slotsInFile, w.valid, w.deleted, w.empty, w.other));
      EXPECT_EQ(in.problems.size(), whole.problems.size());
    }
  }
}

// Past ten, the entries of unknown status are counted in one line, as a
// trend file's slots are.
TEST(CloseFile, ManyUnknownStatusesAreCountedNotListed) {
  std::vector<uint8_t> b = Close(0, 30);
  for (uint32_t n = 0; n < 30; ++n) {
    b[kQRKCloseImageHeadSize + n * kQRKCloseImageEntrySize + kQRKCloseEntryStatus] = 0x42;
  }
  const Inspection in = InspectBytes(b, InspectKind::kClose);
  EXPECT_FALSE(in.Corrupt());
  EXPECT_EQ(in.close.other, 30u);
  ASSERT_EQ(in.problems.size(), 11u);
  EXPECT_EQ(in.problems[9].text, "slot 9: status 0x42 is none of 0, 0x80, 0x01: no read visits it");
  EXPECT_EQ(in.problems[10].text, "and 20 more slots of unknown status from byte 1136");
  // The status byte of entry 10, the first one not listed: the entry starts at 40 + 10 × 100 =
  // 1040 and its status is 96 bytes in.
  EXPECT_EQ(in.problems[10].offset, 1136u);
}

TEST(CloseFile, KindIsTheMagicElseTheCloseTree) {
  EXPECT_EQ(qhda::DetectKind("x", Close()), InspectKind::kClose);
  // As with annotation files, without the magic a directory called Close decides; a file of that
  // name under Trend, in the next line, does not.
  EXPECT_EQ(qhda::DetectKind("store/Close/Hour/TI101", {1, 2, 3}), InspectKind::kClose);
  EXPECT_EQ(qhda::DetectKind("store/Trend/Period0001/Close", {1, 2, 3}), InspectKind::kTrend);
}

}  // namespace
