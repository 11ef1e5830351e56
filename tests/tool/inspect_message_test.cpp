// The decoder of `qhda inspect` on message files made by the storage
// library's message file class: entries in ring order with their status,
// time, category, quality and text (also a text that runs round the end of
// the text area), the order a read visits the current messages; damage
// described at its byte, and called corrupt exactly when the class refuses
// the file (at its open or at the selection of a range).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "QRVSMsgFileAccess.h"
#include "inspect_file.h"
#include "temp_dir.h"

namespace {

using qhda::InspectBytes;
using qhda::InspectKind;
using qhda::Inspection;
using qhda::MessageEntry;
using qhda::MessageState;

constexpr uint64_t kHead = 64;
constexpr uint64_t kEntry = 32;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

FILETIME At(int32_t t) {
  const uint64_t v = (static_cast<uint64_t>(t) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// A store with one message file, written through the message file class.
class MessageFile {
 public:
  explicit MessageFile(DWORD entries) {
    char path[MAX_PATH];
    EXPECT_EQ(QRVSGetMsgFilePath(base().c_str(), path), S_OK);
    path_ = path;
    EXPECT_EQ(QRVSCreateMsgFile(path, entries, kQRVSMsgMinTextAreaSize), S_OK);
  }
  std::string base() const { return dir_.path(); }

  void Append(int32_t time, DWORD category, DWORD quality, const std::u16string& text) {
    CQRVSMsgFileAccess file;
    ASSERT_EQ(file.CreateOpen(base().c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting), S_OK);
    tagQRVSMsgFileDataRec rec{};
    rec.msgTime = time;
    rec.msgCategory = category;
    rec.msgQuality = quality;
    ASSERT_EQ(file.AppendMessageText(rec, text.data(), static_cast<DWORD>(text.size())), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
  }
  void Replace(int32_t time, const char16_t* text) {
    CQRVSMsgFileAccess file;
    ASSERT_EQ(file.CreateOpen(base().c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting), S_OK);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    ASSERT_EQ(file.ReplaceMessage(At(time), 0xC0, &v), S_OK);
    VariantClear(&v);
    ASSERT_EQ(file.Close(), S_OK);
  }
  void Delete(int32_t time) {
    CQRVSMsgFileAccess file;
    ASSERT_EQ(file.CreateOpen(base().c_str(), kQRVSGenericRead, kQRVSOpenExisting), S_OK);
    ASSERT_EQ(file.DeleteAtTime(At(time)), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
  }

  std::vector<uint8_t> Bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::vector<uint8_t>& bytes) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Whether the class takes the file: opened, and a range over all times
  // selected (the selection checks every entry).
  bool ClassAccepts() const {
    CQRVSMsgFileAccess file;
    if (file.CreateOpen(base().c_str(), kQRVSGenericRead, kQRVSOpenExisting) != S_OK) return false;
    return file.SetTimeRange(FILETIME{0, 0}, FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}, TRUE) == S_OK;
  }

 private:
  qrktest::TempDir dir_{"inspect-msg"};
  std::string path_;
};

const qhda::InspectProblem* FirstCorrupt(const Inspection& in) {
  for (const qhda::InspectProblem& p : in.problems) {
    if (p.corrupt) return &p;
  }
  return nullptr;
}

// Three messages written out of time order into a ring of 5, the one at 100
// replaced, the one at 300 deleted: entries 0 (300, deleted), 1 (100,
// replaced), 2 (200), 3 (100, the new version), 4 empty.
void FillFive(MessageFile& f) {
  f.Append(300, 5, 0xC0, u"Tank high\x1e" u"1\x1e" u"7@Tank1\x1f" u"3");
  f.Append(100, 6, 0x40, u"Pump started");
  f.Append(200, 5, 0x18, u"Valve open");
  f.Replace(100, u"Pump started again");
  f.Delete(300);
}

TEST(MessageInspect, EntriesAreTakenApartAsTheClassWroteThem) {
  MessageFile f(5);
  FillFive(f);
  const Inspection in = InspectBytes(f.Bytes(), InspectKind::kAuto);
  EXPECT_EQ(in.kind, InspectKind::kMessage);
  EXPECT_FALSE(in.Corrupt());
  EXPECT_TRUE(in.problems.empty()) << in.problems[0].text;
  const qhda::MessageInspection& m = in.message;
  EXPECT_EQ(m.magic, "QRVSMSGF");
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.entryCount, 5u);
  EXPECT_EQ(m.textAreaSize, kQRVSMsgMinTextAreaSize);
  EXPECT_EQ(m.nextEntry, 4u);
  EXPECT_EQ(m.current, 2u);
  EXPECT_EQ(m.replaced, 1u);
  EXPECT_EQ(m.deleted, 1u);
  EXPECT_EQ(m.empty, 1u);
  EXPECT_EQ(m.oldestEntry, 0);
  EXPECT_EQ(m.newestEntry, 3);
  EXPECT_EQ(m.firstTime, 100);
  EXPECT_EQ(m.lastTime, 300);
  ASSERT_EQ(m.entries.size(), 5u);

  struct Expected {
    MessageState state;
    int32_t time;
    uint32_t category, quality;
    std::u16string text;
    int64_t age, timeOrder;
  };
  const Expected expected[] = {
      {MessageState::kDeleted, 300, 5, 0xC0, u"Tank high\x1e" u"1\x1e" u"7@Tank1\x1f" u"3", 0, -1},
      {MessageState::kReplaced, 100, 6, 0x40, u"Pump started", 1, -1},
      {MessageState::kCurrent, 200, 5, 0x18, u"Valve open", 2, 1},
      {MessageState::kCurrent, 100, 6, 0xC0, u"Pump started again", 3, 0},
  };
  uint64_t stream = 0;
  for (uint32_t n = 0; n < 4; ++n) {
    const MessageEntry& e = m.entries[n];
    SCOPED_TRACE("entry " + std::to_string(n));
    EXPECT_EQ(e.offset, kHead + n * kEntry);
    EXPECT_EQ(e.state, expected[n].state);
    EXPECT_EQ(e.time, expected[n].time);
    EXPECT_EQ(e.category, expected[n].category);
    EXPECT_EQ(e.quality, expected[n].quality);
    EXPECT_TRUE(e.textRead);
    EXPECT_EQ(e.text, expected[n].text);
    EXPECT_EQ(e.textLength, expected[n].text.size());
    EXPECT_EQ(e.textPos, stream);
    EXPECT_EQ(e.age, expected[n].age);
    EXPECT_EQ(e.timeOrder, expected[n].timeOrder);
    stream += 2 * e.textLength;
  }
  EXPECT_EQ(m.textEnd, stream);
  EXPECT_EQ(m.entries[4].state, MessageState::kEmpty);
  EXPECT_EQ(m.entries[4].age, -1);
}

// Long texts wrap round the area's end and drop the oldest messages whose
// bytes they overwrite; once the ring wraps, nextEntry is the oldest.
TEST(MessageInspect, WrappedTextsAndRingAreFollowed) {
  MessageFile f(3);
  std::vector<std::u16string> texts;
  for (int i = 0; i < 4; ++i) {
    std::u16string text(50000, static_cast<char16_t>(u'a' + i));
    text[0] = u'<';
    text.back() = u'>';
    texts.push_back(text);
    f.Append(1000 + i, 1, 0xC0, text);
  }
  const Inspection in = InspectBytes(f.Bytes(), InspectKind::kMessage);
  EXPECT_FALSE(in.Corrupt());
  const qhda::MessageInspection& m = in.message;
  EXPECT_EQ(m.nextEntry, 1u);  // four appends into three entries
  EXPECT_EQ(m.textEnd, 4u * 100000u);
  // The third text (stream 200000 to 300000) runs round the end of the
  // 262,144-byte area and dropped the first; the fourth dropped the second
  // and took entry 0.
  ASSERT_EQ(m.entries.size(), 3u);
  EXPECT_EQ(m.entries[0].state, MessageState::kCurrent);
  EXPECT_EQ(m.entries[0].text, texts[3]);
  EXPECT_EQ(m.entries[0].textPos, 300000u);
  EXPECT_EQ(m.entries[1].state, MessageState::kEmpty);
  EXPECT_EQ(m.entries[2].state, MessageState::kCurrent);
  EXPECT_EQ(m.entries[2].text, texts[2]);
  EXPECT_EQ(m.oldestEntry, 2);
  EXPECT_EQ(m.newestEntry, 0);
  EXPECT_EQ(m.entries[2].age, 0);
  EXPECT_EQ(m.entries[0].age, 1);
}

struct Damage {
  const char* name;
  // Changes the bytes of the five-entry file of FillFive (newest entry 3,
  // nextEntry 4).
  void (*apply)(std::vector<uint8_t>& b);
  uint64_t offset;  // the byte of the first problem
  bool corrupt;
};

const Damage kDamages[] = {
    {"ShorterThanTheHead", [](std::vector<uint8_t>& b) { b.resize(40); }, 40, true},
    {"Magic", [](std::vector<uint8_t>& b) { b[3] = 'X'; }, 0, true},
    {"Version", [](std::vector<uint8_t>& b) { Put32(b, 8, 2); }, 8, true},
    {"NoEntries", [](std::vector<uint8_t>& b) { Put32(b, 12, 0); }, 12, true},
    {"OddTextArea", [](std::vector<uint8_t>& b) { Put32(b, 16, kQRVSMsgMinTextAreaSize + 1); }, 16, true},
    {"NextEntryOutside", [](std::vector<uint8_t>& b) { Put32(b, 20, 5); }, 20, true},
    {"OneByteMore", [](std::vector<uint8_t>& b) { b.push_back(0); }, kHead + 5 * kEntry + kQRVSMsgMinTextAreaSize,
     true},
    {"Cut", [](std::vector<uint8_t>& b) { b.resize(kHead + 5 * kEntry + 1000); }, kHead + 5 * kEntry + 1000, true},
    {"NewestStatusUnknown", [](std::vector<uint8_t>& b) { b[kHead + 3 * kEntry] = 0x09; }, kHead + 3 * kEntry, true},
    {"NewestTextTooLong", [](std::vector<uint8_t>& b) { Put32(b, kHead + 3 * kEntry + 4, 70000); },
     kHead + 3 * kEntry + 4, true},
    {"OlderStatusUnknown", [](std::vector<uint8_t>& b) { b[kHead + 1 * kEntry] = 0x40; }, kHead + 1 * kEntry, true},
    {"OlderTextPastTheEnd", [](std::vector<uint8_t>& b) { Put64(b, kHead + 1 * kEntry + 8, 1u << 20); },
     kHead + 1 * kEntry + 8, true},
    // A complete entry at nextEntry whose text lies past the stream's end:
    // the append that was cut short, passed over.
    {"CutShortAppend",
     [](std::vector<uint8_t>& b) {
       const size_t e = kHead + 4 * kEntry;
       b[e] = 0x01;
       Put32(b, e + 4, 10);
       Put64(b, e + 8, 1u << 20);
     },
     kHead + 4 * kEntry, false},
    {"ReservedHeadBytes", [](std::vector<uint8_t>& b) { b[40] = 1; }, 28, false},
};

class MessageDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(MessageDamageTest, DescribedAtItsByteAndCorruptWhenTheClassRefusesIt) {
  const Damage& d = GetParam();
  MessageFile f(5);
  FillFive(f);
  std::vector<uint8_t> bytes = f.Bytes();
  d.apply(bytes);
  f.Write(bytes);
  const Inspection in = InspectBytes(bytes, InspectKind::kMessage);
  ASSERT_FALSE(in.problems.empty());
  const qhda::InspectProblem& first = in.problems[0];
  EXPECT_EQ(first.offset, d.offset) << first.text;
  EXPECT_EQ(first.corrupt, d.corrupt) << first.text;
  EXPECT_EQ(in.Corrupt(), d.corrupt);
  EXPECT_EQ(f.ClassAccepts(), !d.corrupt);
}

INSTANTIATE_TEST_SUITE_P(Files, MessageDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageInspect, TheProblemSaysWhatIsWrong) {
  MessageFile f(5);
  FillFive(f);
  std::vector<uint8_t> bytes = f.Bytes();
  bytes[kHead + 1 * kEntry] = 0x40;
  const Inspection in = InspectBytes(bytes, InspectKind::kMessage);
  const qhda::InspectProblem* p = FirstCorrupt(in);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->text, "entry 1 at byte 96: status 0x40 is none of 0, 0x01, 0x02, 0x04: the reads refuse the file "
                     "(0x8007000D)");
  EXPECT_EQ(in.message.broken, 1u);
  EXPECT_EQ(in.message.entries[1].state, MessageState::kBroken);
}

// Every cut of a good file is corrupt, and none makes the decoder read
// outside the bytes it has (ASan watches).
TEST(MessageInspect, EveryCutIsCorrupt) {
  MessageFile f(5);
  FillFive(f);
  const std::vector<uint8_t> bytes = f.Bytes();
  for (size_t size = 0; size < bytes.size(); size += size < 400 ? 1 : 4099) {
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    const Inspection in = InspectBytes(cut, InspectKind::kMessage);
    EXPECT_TRUE(in.Corrupt()) << "cut at " << size;
    EXPECT_LE(in.message.entries.size(), (size < kHead ? 0 : size - kHead) / kEntry) << "cut at " << size;
  }
}

auto Fields(const MessageEntry& e) {
  return std::tuple(e.entry, e.offset, e.status, static_cast<int>(e.state), e.textLength, e.textPos, e.time,
                    e.category, e.quality, e.age, e.timeOrder, e.textRead, e.text);
}

const qhda::RecordSelection kSelections[] = {
    {false, 0, 0, 1}, {false, 0, 0, 4}, {false, 0, 0, 0}, {true, 0, 3, 0},
    {true, 2, 9, 3},  {true, 7, ~0ull, 0}, {true, 11, 11, 0}, {true, 40, 50, 0},
};

// Whatever the selection, the counts, ring and problems are the whole
// file's, and the entries kept are the whole view's with their texts,
// ages and places in a read: by number, or the newest in ring order.
void ExpectSelectionsKeepTheWholeView(const std::vector<uint8_t>& bytes) {
  const Inspection whole = InspectBytes(bytes, InspectKind::kMessage);
  const qhda::MessageInspection& w = whole.message;
  ASSERT_EQ(w.entries.size(), w.entriesInFile);
  std::vector<size_t> written;
  for (size_t k = 0; k < w.entries.size(); ++k) {
    const size_t n = (w.nextEntry + k) % w.entries.size();
    if (w.entries[n].state != MessageState::kEmpty) written.push_back(n);
  }
  for (const qhda::RecordSelection& sel : kSelections) {
    SCOPED_TRACE((sel.byNumber ? "entries " + std::to_string(sel.first) + "-" + std::to_string(sel.last) : "newest") +
                 " limit " + std::to_string(sel.limit));
    std::vector<MessageEntry> expected;
    if (sel.byNumber) {
      for (uint64_t n = sel.first; n < w.entries.size() && n <= sel.last; ++n) {
        if (sel.limit == 0 || expected.size() < sel.limit) expected.push_back(w.entries[n]);
      }
    } else {
      const size_t from = sel.limit == 0 || written.size() <= sel.limit ? 0 : written.size() - sel.limit;
      for (size_t k = from; k < written.size(); ++k) expected.push_back(w.entries[written[k]]);
    }
    const Inspection in = InspectBytes(bytes, InspectKind::kMessage, sel);
    const qhda::MessageInspection& m = in.message;
    ASSERT_EQ(m.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Fields(m.entries[i]), Fields(expected[i])) << i;
    EXPECT_EQ(std::tuple(m.entriesInFile, m.current, m.replaced, m.deleted, m.empty, m.cutShort, m.broken,
                         m.oldestEntry, m.newestEntry, m.firstTime, m.lastTime, m.textEnd),
              std::tuple(w.entriesInFile, w.current, w.replaced, w.deleted, w.empty, w.cutShort, w.broken,
                         w.oldestEntry, w.newestEntry, w.firstTime, w.lastTime, w.textEnd));
    ASSERT_EQ(in.problems.size(), whole.problems.size());
    for (size_t i = 0; i < in.problems.size(); ++i) EXPECT_EQ(in.problems[i].text, whole.problems[i].text);
  }
}

// A ring of 12 written round more than once, times out of order and
// repeated (a read takes equal times in write order), some replaced and
// deleted.
TEST(MessageInspect, ASelectionKeepsTheWholeViewsEntries) {
  MessageFile f(12);
  for (int i = 0; i < 20; ++i) {
    f.Append(1000 + (i * 7) % 5, static_cast<DWORD>(i % 3), 0xC0, u"message " + std::u16string(1, u'a' + i));
  }
  f.Append(2000, 1, 0xC0, u"to replace");
  f.Append(3000, 1, 0xC0, u"to delete");
  f.Replace(2000, u"replaced");
  f.Delete(3000);
  const std::vector<uint8_t> bytes = f.Bytes();
  const Inspection whole = InspectBytes(bytes, InspectKind::kMessage);
  ASSERT_FALSE(whole.Corrupt());
  ASSERT_GT(whole.message.replaced, 0u);
  ASSERT_GT(whole.message.deleted, 0u);
  ASSERT_EQ(whole.message.empty, 0u);
  ExpectSelectionsKeepTheWholeView(bytes);
}

// And on every damaged file of the table above.
TEST(MessageInspect, ASelectionOfADamagedFileKeepsTheWholeViewsEntries) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    MessageFile f(5);
    FillFive(f);
    std::vector<uint8_t> bytes = f.Bytes();
    d.apply(bytes);
    ExpectSelectionsKeepTheWholeView(bytes);
  }
}

TEST(MessageInspect, KindIsTheMagicElseTheMessageTree) {
  MessageFile f(2);
  EXPECT_EQ(qhda::DetectKind("x", f.Bytes()), InspectKind::kMessage);
  EXPECT_EQ(qhda::DetectKind("store/Message/Messages.dat", {1, 2, 3}), InspectKind::kMessage);
  EXPECT_EQ(qhda::DetectKind("store/Trend/Period0001/Message", {1, 2, 3}), InspectKind::kTrend);
}

}  // namespace
