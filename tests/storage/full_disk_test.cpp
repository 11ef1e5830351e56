// Appends on a full file system, for real: the trend, message and close file
// classes write through a guarded mapping, and a store the file system
// refuses (no page for a hole on a full tmpfs, no new block for a page
// already written on a full btrfs) raises SIGBUS, which the guard absorbs.
// Such an append answers the write-fault code (0x8007001D, the file kept its
// size: nothing changed under the object), so does its close, and it
// publishes nothing: a fresh reader finds the file as it was. Once there is
// room again the next append goes in whole.
//
// The faults are the system's own: a tmpfs mounted with a small size= (or a
// btrfs image on a loop device) is filled to its last block by a file, and
// the hole a store lands in is one a sparse copy has, as cp makes it.
// Mounting takes root; without it (or without btrfs) the tests skip and say
// why.
#include <gtest/gtest.h>

#include "windows_skip.h"

#if defined(_WIN32)

TEST(FullDisk, NotApplicableOnWindows) {
  QRK_SKIP_ON_WINDOWS("mounting a small file system of its own is a Linux test");
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QRKHDACloseCmn.h"
#include "QRVSMsgFileAccess.h"
#include "QRVSvrCmn.h"
#include "msg_test_files.h"
#include "small_fs.h"
#include "variant_values.h"

namespace {

using qrktest::SmallFileSystem;
using msgtest::Text;

constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

std::vector<uint8_t> ReadBytes(const std::string& path) { return msgtest::ReadBytes(path); }

void MakeSparseCopy(const std::string& path) {
  std::string error;
  ASSERT_TRUE(qrktest::MakeSparseCopy(path, &error)) << error;
}

using qrktest::IsHole;

// Writes every byte of the file once more, in place: from then on a copy-on-
// write file system must find a new block for any page that changes (as for
// a file that has been in service a while; a block allocated ahead and never
// written is still written in place the first time).
void RewriteInPlace(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(fsync(fd), 0);
  ::close(fd);
}

// ---- Trend files -------------------------------------------------------------------

constexpr uint32_t kTrendRecordSize = 12 + 8;  // VT_R8

tagQRVSTrFileDataRecVal TrendRecord(int32_t time, double value) {
  tagQRVSTrFileDataRecVal rec{};
  rec.status = kQRVSStatusValid;
  rec.quality = 192;
  rec.recordTime = time;
  rec.dataType = VT_R8;
  rec.valueSize = 8;
  std::memcpy(rec.value, &value, sizeof value);
  return rec;
}

void AppendTrend(const std::string& path, int first, int count) {
  CQRVSTrendFileAccess f;
  ASSERT_EQ(f.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, kQRVSOpenAppendOnly), S_OK);
  for (int i = first; i < first + count; ++i) {
    const tagQRVSTrFileDataRecVal rec = TrendRecord(1000 + i, i + 0.5);
    ASSERT_EQ(f.AppendRecord(&rec), S_OK);
  }
  ASSERT_EQ(f.Close(), S_OK);
}

// One append into a new writer: the append's and the close's results.
struct TwoResults {
  HRESULT call;
  HRESULT close;
};

TwoResults AppendOneTrend(const std::string& path, int i) {
  CQRVSTrendFileAccess f;
  const HRESULT opened = f.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, kQRVSOpenAppendOnly);
  if (opened != S_OK) return {opened, opened};
  const tagQRVSTrFileDataRecVal rec = TrendRecord(1000 + i, i + 0.5);
  const HRESULT call = f.AppendRecord(&rec);
  return {call, f.Close()};
}

// The first record number from 1 on whose slot starts a page (`startsPage`)
// or whose status byte is the last page's and the rest of it the next's.
uint32_t TrendSlot(bool startsPage) {
  const size_t page = PageSize();
  for (uint32_t n = 1;; ++n) {
    const size_t at = kQRVSTrHeadSize + static_cast<size_t>(n) * kTrendRecordSize;
    if (startsPage ? at % page == 0 : at % page > page - kTrendRecordSize) return n;
  }
}

struct HoleCase {
  const char* name;
  bool slotStartsPage;  // else: the slot's status byte before the hole, the rest in it
};

// The next slot lies in a hole of a sparse copy on a full tmpfs, or runs into
// one after its status byte: the append fails with the write-fault code and
// leaves every byte as it was (no record with the value lost, no head moved
// over it); with room again the record goes in.
TEST(FullDisk, TrendAppendIntoAHoleFailsAndPublishesNothing) {
  const HoleCase cases[] = {{"slot_in_a_hole", true}, {"slot_runs_into_a_hole", false}};
  for (const HoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmallFileSystem fs(SmallFileSystem::kTmpfs, 1 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
    const std::string path = fs.join("item");
    const uint32_t n = TrendSlot(c.slotStartsPage);
    ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 4 * n), S_OK);
    AppendTrend(path, 0, static_cast<int>(n));
    MakeSparseCopy(path);
    const uint64_t slot = kQRVSTrHeadSize + static_cast<uint64_t>(n) * kTrendRecordSize;
    ASSERT_TRUE(IsHole(path, slot + kTrendRecordSize - 1)) << "the premise: the slot's end is a hole";
    ASSERT_EQ(IsHole(path, slot), c.slotStartsPage);
    const std::vector<uint8_t> before = ReadBytes(path);
    ASSERT_TRUE(fs.Fill());

    const TwoResults failed = AppendOneTrend(path, static_cast<int>(n));
    EXPECT_EQ(failed.call, kQRVSWriteFault);
    EXPECT_EQ(failed.close, kQRVSWriteFault);
    // Every writer's open steps the head's change counter (bytes 16 to 23);
    // the append itself changes no other byte.
    std::vector<uint8_t> after = ReadBytes(path);
    ASSERT_EQ(after.size(), before.size());
    uint64_t counted = 0, counter = 0;
    std::memcpy(&counted, before.data() + offsetof(tagQRVSTrFileHead, changeCount), sizeof counted);
    std::memcpy(&counter, after.data() + offsetof(tagQRVSTrFileHead, changeCount), sizeof counter);
    EXPECT_EQ(counter, counted + 1);
    std::memcpy(after.data() + offsetof(tagQRVSTrFileHead, changeCount), &counted, sizeof counted);
    EXPECT_EQ(after, before) << "a failed append changes no byte but the change counter";

    fs.Free();
    const TwoResults later = AppendOneTrend(path, static_cast<int>(n));
    EXPECT_EQ(later.call, S_OK);
    EXPECT_EQ(later.close, S_OK);
    CQRVSTrendFileAccess r;
    ASSERT_EQ(r.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
    EXPECT_EQ(r.NextRecord(), n + 1);
    tagQRVSTrFileDataRecVal rec{};
    ASSERT_EQ(r.ReadRecord(n, &rec), S_OK);
    double value = 0;
    std::memcpy(&value, rec.value, sizeof value);
    EXPECT_EQ(rec.status, kQRVSStatusValid);
    EXPECT_EQ(rec.recordTime, static_cast<int32_t>(1000 + n));
    EXPECT_EQ(value, n + 0.5);
    EXPECT_EQ(r.Close(), S_OK);
  }
}

// ---- Message files ------------------------------------------------------------------

using msgtest::Msg;

std::string MsgPath(const std::string& base) {
  char p[MAX_PATH];
  EXPECT_EQ(QRVSGetMsgFilePath(base.c_str(), p), S_OK);
  return p;
}

// Every current and every modified message, in time order.
std::vector<Msg> ReadAllMessages(const std::string& base, BYTE kind) {
  CQRVSMsgFileAccess f;
  EXPECT_EQ(f.CreateOpen(base.c_str(), kQRVSGenericRead, kQRVSOpenExisting), S_OK);
  HRESULT code = S_OK;
  std::vector<Msg> out =
      msgtest::ReadRange(f, msgtest::ZeroTime(), msgtest::AllOnes(), true, 1000, kind, 1, code);
  EXPECT_TRUE(code == S_OK || code == kQRVSNoRecord) << std::hex << code;
  EXPECT_EQ(f.Close(), S_OK);
  return out;
}

TwoResults AppendOneMessage(const std::string& base, int32_t time, const Text& text) {
  CQRVSMsgFileAccess f;
  const HRESULT opened = f.CreateOpen(base.c_str(), kReadWrite, kQRVSOpenExisting);
  if (opened != S_OK) return {opened, opened};
  const HRESULT call = msgtest::Append(f, time, text);
  return {call, f.Close()};
}

struct MsgHoleCase {
  const char* name;
  DWORD entryCount;
  std::vector<size_t> firstTexts;  // code units of the messages already there
  size_t nextText;                 // code units of the one that fails
  bool entryInHole;                // else the next text's end lies in a hole
};

// The tester's case and its neighbours: on a full tmpfs, a sparse copy of the
// message file whose next text lies in a hole (wholly, or from part way on),
// or whose next entry does. The append answers the write-fault code and no
// message appears (before, one with NUL characters for its text did, and
// every later read returned it); the head is as it was; with room again the
// message goes in whole.
TEST(FullDisk, MessageAppendIntoAHoleFailsAndPublishesNothing) {
  const size_t page = PageSize();
  // The text area of a 128-entry file starts 64 + 4096 bytes in: a first
  // text that fills its page up leaves the next text at a page's start.
  const size_t areaStart128 = 64 + 32 * 128;
  const size_t toPageEnd = (page - areaStart128 % page) % page;
  const MsgHoleCase cases[] = {
      {"text_in_a_hole", 128, {toPageEnd / 2}, 5, false},
      {"text_runs_into_a_hole", 128, {toPageEnd / 2 - 5}, 100, false},
      // 126 entries fill the first page with the head; with 2 * page / 32
      // entries the next page holds entries only, none written.
      {"entry_in_a_hole", static_cast<DWORD>(2 * page / 32), std::vector<size_t>((page - 64) / 32, 3), 5, true},
  };
  for (const MsgHoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmallFileSystem fs(SmallFileSystem::kTmpfs, 2 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
    const std::string& base = fs.path();
    const std::string path = MsgPath(base);
    ASSERT_EQ(QRVSCreateMsgFile(path.c_str(), c.entryCount, msgtest::kSmallArea), S_OK);
    uint64_t textEnd = 0;
    {
      CQRVSMsgFileAccess f;
      ASSERT_EQ(f.CreateOpen(base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
      for (size_t i = 0; i < c.firstTexts.size(); ++i) {
        ASSERT_EQ(msgtest::Append(f, static_cast<int32_t>(100 + i), Text(c.firstTexts[i], u'a' + i % 26)), S_OK);
        textEnd += 2 * c.firstTexts[i];
      }
      ASSERT_EQ(f.Close(), S_OK);
    }
    // Read before the copy: a reader's pass over the entries through a
    // mapping would give the holes their pages.
    const std::vector<Msg> current = ReadAllMessages(base, kQRVSMsgKindCurrent);
    ASSERT_EQ(current.size(), c.firstTexts.size());
    MakeSparseCopy(path);
    const uint64_t area = 64 + 32ull * c.entryCount;
    const uint64_t entry = 64 + 32ull * c.firstTexts.size();
    ASSERT_TRUE(IsHole(path, c.entryInHole ? entry : area + textEnd + 2 * c.nextText - 1))
        << "the premise: the next " << (c.entryInHole ? "entry" : "text") << " lies in a hole";
    const std::vector<uint8_t> whole = ReadBytes(path);
    const std::vector<uint8_t> head(whole.begin(), whole.begin() + 64);
    ASSERT_TRUE(fs.Fill());

    const Text text(c.nextText, u'z');
    const TwoResults failed = AppendOneMessage(base, 5000, text);
    EXPECT_EQ(failed.call, kQRVSWriteFault);
    EXPECT_EQ(failed.close, kQRVSWriteFault);
    const std::vector<uint8_t> after = ReadBytes(path);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 64), head) << "the head did not move";

    // Room again: a reader finds what was there, and the next append goes in.
    fs.Free();
    EXPECT_EQ(ReadAllMessages(base, kQRVSMsgKindCurrent), current) << "no message appeared";
    EXPECT_TRUE(ReadAllMessages(base, kQRVSMsgKindModified).empty());
    const TwoResults later = AppendOneMessage(base, 5000, text);
    EXPECT_EQ(later.call, S_OK);
    EXPECT_EQ(later.close, S_OK);
    std::vector<Msg> expected = current;
    expected.push_back({5000, 192, text});
    EXPECT_EQ(ReadAllMessages(base, kQRVSMsgKindCurrent), expected);
  }
}

// ---- Close files ---------------------------------------------------------------------

constexpr uint32_t kCloseHeadSize = kQRKCloseImageHeadSize;
constexpr uint32_t kCloseEntrySize = kQRKCloseImageEntrySize;

using qrktest::R8;

// The first record number from 1 on whose entry starts a page, or runs from
// one page into the next.
uint32_t CloseSlot(bool startsPage) {
  const size_t page = PageSize();
  for (uint32_t n = 1;; ++n) {
    const size_t at = kCloseHeadSize + static_cast<size_t>(n) * kCloseEntrySize;
    if (startsPage ? at % page == 0 : at % page > page - kCloseEntrySize) return n;
  }
}

// Writes records of hours 1 .. count (the average of hour h is h).
void WriteCloses(const std::string& path, int first, int count) {
  CQRKHDACloseDataFile f;
  ASSERT_EQ(f.Open(path.c_str(), kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, kQRKCloseFileTypeHour), S_OK);
  for (int h = first; h < first + count; ++h) {
    const DWORD ids[] = {kQRKAggAverage};
    const VARIANT values[] = {R8(h)};
    ASSERT_EQ(f.WriteRecord(3600 * h, 192, 1, ids, values), S_OK);
  }
  ASSERT_EQ(f.Close(), S_OK);
}

// One new record in a new writer, whole or as one aggregate.
TwoResults WriteOneClose(const std::string& path, int hour, bool whole) {
  CQRKHDACloseDataFile f;
  const HRESULT opened =
      f.Open(path.c_str(), kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, kQRKCloseFileTypeHour);
  if (opened != S_OK) return {opened, opened};
  const DWORD ids[] = {kQRKAggAverage};
  const VARIANT values[] = {R8(hour)};
  const HRESULT call = whole ? f.WriteRecord(3600 * hour, 192, 1, ids, values)
                             : f.WriteAggregateID(3600 * hour, 192, kQRKAggAverage, &values[0]);
  return {call, f.Close()};
}

struct CloseHoleCase {
  const char* name;
  bool entryStartsPage;  // else the entry runs from a written page into a hole
  bool whole;            // WriteRecord, else WriteAggregateID
};

// The next entry lies in a hole of a sparse copy on a full tmpfs, or runs
// into one: both writes fail with the write-fault code (before, they
// answered 0 for a record that was not there), no byte changes, and with
// room again the record goes in.
TEST(FullDisk, CloseWriteIntoAHoleFailsAndPublishesNothing) {
  const CloseHoleCase cases[] = {
      {"record_in_a_hole", true, true},
      {"record_runs_into_a_hole", false, true},
      {"aggregate_in_a_hole", true, false},
      {"aggregate_runs_into_a_hole", false, false},
  };
  for (const CloseHoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmallFileSystem fs(SmallFileSystem::kTmpfs, 1 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
    const std::string path = fs.join("item");
    const uint32_t n = CloseSlot(c.entryStartsPage);
    ASSERT_EQ(QRKHDACreateCloseFile(path.c_str(), kQRKCloseFileTypeHour, 4 * n), S_OK);
    WriteCloses(path, 1, static_cast<int>(n));
    MakeSparseCopy(path);
    const uint64_t entry = kCloseHeadSize + static_cast<uint64_t>(n) * kCloseEntrySize;
    ASSERT_TRUE(IsHole(path, entry + kQRKCloseEntryStatus)) << "the premise: the entry's status lies in a hole";
    const std::vector<uint8_t> before = ReadBytes(path);
    ASSERT_TRUE(fs.Fill());

    const TwoResults failed = WriteOneClose(path, static_cast<int>(n) + 1, c.whole);
    EXPECT_EQ(failed.call, kQRKCloseWriteFault);
    EXPECT_EQ(failed.close, kQRKCloseWriteFault);
    // Every writer's open steps the head's change counter (bytes 24 to 31);
    // the write itself changes no other byte.
    std::vector<uint8_t> after = ReadBytes(path);
    ASSERT_EQ(after.size(), before.size());
    QRKCloseHead head = QRKCloseDecodeHead(after.data());
    EXPECT_EQ(head.changeCount, QRKCloseDecodeHead(before.data()).changeCount + 1);
    head.changeCount = QRKCloseDecodeHead(before.data()).changeCount;
    QRKCloseEncodeHead(head, after.data());
    EXPECT_EQ(after, before) << "a failed write changes no byte but the change counter";

    fs.Free();
    const TwoResults later = WriteOneClose(path, static_cast<int>(n) + 1, c.whole);
    EXPECT_EQ(later.call, S_OK);
    EXPECT_EQ(later.close, S_OK);
    CQRKHDACloseDataFile r;
    ASSERT_EQ(r.Open(path.c_str(), kQRKCloseGenericRead, kQRKCloseOpenExisting, kQRKCloseFileTypeHour), S_OK);
    EXPECT_EQ(r.NextRecord(), n + 1);
    CQRKCloseDataRec rec;
    ASSERT_EQ(r.ReadRecord(n, &rec), S_OK);
    EXPECT_EQ(rec.status, kQRKCloseStatusValid);
    EXPECT_EQ(rec.closeTime, static_cast<int32_t>(3600 * (n + 1)));
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(rec.GetDataByAgrID(kQRKAggAverage, &v), S_OK);
    EXPECT_EQ(v.dblVal, n + 1.0);
    EXPECT_EQ(r.Close(), S_OK);
  }
}

// ---- A full copy-on-write file system -------------------------------------------------

// One file class as the btrfs case drives it: makes a file with a few
// records below `dir`, returns its path; appends one more in a new writer;
// tells what a fresh reader finds.
struct FileClass {
  const char* name;
  std::function<std::string(const std::string& dir)> make;
  std::function<TwoResults(const std::string& dir, int i)> appendOne;
  HRESULT writeFault;
};

// On a full btrfs even a preallocated file has no room: each page that
// changes needs a new block. Every append then fails with the write-fault
// code (before: 0x8007000D, "the file changed", which it had not), the file
// keeps every byte, and with room again the append goes in.
TEST(FullDisk, CopyOnWriteFileSystemFailsAppendsWithTheWriteFaultCode) {
  const FileClass classes[] = {
      {"trend",
       [](const std::string& dir) {
         const std::string path = dir + "/item";
         EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 5000), S_OK);
         AppendTrend(path, 0, 3000);
         return path;
       },
       [](const std::string& dir, int i) { return AppendOneTrend(dir + "/item", i); }, kQRVSWriteFault},
      {"message",
       [](const std::string& dir) {
         const std::string path = MsgPath(dir);
         EXPECT_EQ(QRVSCreateMsgFile(path.c_str(), 1000, msgtest::kSmallArea), S_OK);
         CQRVSMsgFileAccess f;
         EXPECT_EQ(f.CreateOpen(dir.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
         for (int i = 0; i < 600; ++i) EXPECT_EQ(msgtest::Append(f, 100 + i, Text(150, u'm')), S_OK);
         EXPECT_EQ(f.Close(), S_OK);
         return path;
       },
       [](const std::string& dir, int i) {
         CQRVSMsgFileAccess f;
         const HRESULT opened = f.CreateOpen(dir.c_str(), kReadWrite, kQRVSOpenExisting);
         if (opened != S_OK) return TwoResults{opened, opened};
         tagQRVSMsgFileDataRec rec{};
         rec.msgTime = 100 + i;
         const HRESULT call = f.AppendMessage(rec, "one more");
         return TwoResults{call, f.Close()};
       },
       kQRVSWriteFault},
      {"close",
       [](const std::string& dir) {
         const std::string path = dir + "/close";
         EXPECT_EQ(QRKHDACreateCloseFile(path.c_str(), kQRKCloseFileTypeHour, 2000), S_OK);
         WriteCloses(path, 1, 1200);
         return path;
       },
       [](const std::string& dir, int i) { return WriteOneClose(dir + "/close", i, true); }, kQRKCloseWriteFault},
  };
  for (const FileClass& c : classes) {
    SCOPED_TRACE(c.name);
    SmallFileSystem fs(SmallFileSystem::kBtrfs, 16 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.whyNot();
    const std::string path = c.make(fs.path());
    RewriteInPlace(path);
    const std::vector<uint8_t> before = ReadBytes(path);
    ASSERT_TRUE(fs.Fill());

    const TwoResults failed = c.appendOne(fs.path(), 3000);
    EXPECT_EQ(failed.call, c.writeFault);
    EXPECT_EQ(failed.close, c.writeFault);
    EXPECT_EQ(ReadBytes(path), before) << "a failed append changes no byte";

    fs.Free();
    const TwoResults later = c.appendOne(fs.path(), 3000);
    EXPECT_EQ(later.call, S_OK);
    EXPECT_EQ(later.close, S_OK);
    EXPECT_NE(ReadBytes(path), before);
  }
}

}  // namespace

#endif
