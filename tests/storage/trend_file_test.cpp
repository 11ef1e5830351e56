// Opening, reading and writing trend files, the writer lock, and creation.
#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QRVSSystemCalls.h"
#include "QRVSvrCmn.h"
#include "trend_test_files.h"
#include "windows_skip.h"

namespace {

using trendtest::Get16;
using trendtest::Get32;
using trendtest::Get64;
using trendtest::kChangeCountAt;
using trendtest::Put64;
using trendtest::RawRecord;
using trendtest::TempDir;
using trendtest::TrendBytes;
using trendtest::WriteBytes;

// Access for the opens that share a file: several objects may hold it this way at once, and the
// write methods then answer kQRVSAccessDenied.
constexpr DWORD kRead = kQRVSGenericRead;
// Access for a writer. Opening with it waits until the other holders have closed, and the open
// itself already changes the file, because it steps the change counter in the head.
constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;

// ---- Refusals ------------------------------------------------------------------

struct BadFileCase {
  // Serves three purposes: the label of the case, its trace text, and the name of its file in the
  // temporary directory, so names must be unique and valid as file names.
  const char* name;
  std::vector<uint8_t> bytes;
  // S_OK marks a file that must open for reading and for writing; another value is what both kinds
  // of open must answer.
  HRESULT expected;
};

// Takes its bytes by value, so the caller's buffer keeps its length. Cutting drops the tail,
// growing appends zeros.
std::vector<uint8_t> Resized(std::vector<uint8_t> b, size_t size) {
  b.resize(size, 0);
  return b;
}

// Cases built from one valid file or from a head with a single wrong property, so that a refusal
// can be traced to that property. The valid entries come along as a control: without them an Open
// that refused everything would pass the refusal cases.
std::vector<BadFileCase> BadFileCases() {
  // Four records of 12 + 8 bytes behind the 32-byte head: 112 bytes. The size must match exactly,
  // which is why the cases with 111 and 113 bytes are both refused.
  const std::vector<uint8_t> good = TrendBytes(1, 4, 9, VT_R8, 8);
  std::vector<uint8_t> hugeCount(36, 0);
  // 0xCCCCCCCD records of 20 bytes: the true size overflows 32 bits, and cut
  // to 32 bits it would be 32 + 4 = 36, this file's size.
  trendtest::Put32(hugeCount, 4, 0xCCCCCCCDu);
  // The type and its value size agree, and next record 0 lies inside the ring, so the record count
  // is the one thing wrong with this head.
  trendtest::Put16(hugeCount, 12, VT_R8);
  trendtest::Put16(hugeCount, 14, 8);
  return {
      {"valid_control", good, S_OK},
      {"valid_string_256", TrendBytes(0, 2, 0, VT_BSTR, 256), S_OK},
      {"empty_file", {}, kQRVSBadFormat},
      {"shorter_than_head", Resized(good, 31), kQRVSBadFormat},
      {"head_only_of_4_records", Resized(good, 32), kQRVSBadFormat},
      {"one_byte_short", Resized(good, good.size() - 1), kQRVSBadFormat},
      {"one_byte_extra", Resized(good, good.size() + 1), kQRVSBadFormat},
      {"record_count_0", TrendBytes(0, 0, 0, VT_R8, 8), kQRVSBadFormat},
      {"next_record_equals_count", TrendBytes(4, 4, 0, VT_R8, 8), kQRVSBadFormat},
      {"next_record_far_out", TrendBytes(0xFFFFFFFFu, 4, 0, VT_R8, 8), kQRVSBadFormat},
      {"value_size_9_for_r8", TrendBytes(0, 4, 0, VT_R8, 9), kQRVSBadFormat},
      {"value_size_257_for_string", TrendBytes(0, 2, 0, VT_BSTR, 257), kQRVSBadFormat},
      {"size_overflows_32_bits", hugeCount, kQRVSBadFormat},
  };
}

// Opens each case once for reading and once for writing, and then compares the whole file with
// what was written. A refused open must leave the object as if nothing had been opened, and the
// writer's attempt must not have touched the file, not even its counter.
TEST(TrendFileOpen, RefusesEveryKindOfBrokenFile) {
  TempDir dir;
  for (const BadFileCase& c : BadFileCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.join(c.name);
    WriteBytes(path, c.bytes);
    // The order does not matter to the result: the reader leaves the counter alone and the writer
    // adds one step, so a valid file ends one step ahead after both.
    for (DWORD access : {kRead, kReadWrite}) {
      // A new object per access, whose destructor closes the file before the next open. Kept open,
      // the reader would make the writer wait for ever.
      CQRVSTrendFileAccess file;
      EXPECT_EQ(file.Open(path.c_str(), 0, access, kQRVSOpenExisting, 0), c.expected);
      if (c.expected != S_OK) {
        EXPECT_EQ(file.fileImage, nullptr);
        EXPECT_STREQ(file.fileName, "");
        EXPECT_EQ(file.RecordCount(), 0u);
      }
    }
    if (c.expected != S_OK) {
      EXPECT_EQ(trendtest::ReadBytes(path), c.bytes) << "a refused file must stay as it was";
    } else {
      // The writer's open stepped the change counter; nothing else changed.
      std::vector<uint8_t> stepped = c.bytes;
      Put64(stepped, kChangeCountAt, Get64(c.bytes, kChangeCountAt) + 1);
      EXPECT_EQ(trendtest::ReadBytes(path), stepped);
    }
  }
}

// Checks which HRESULT stands for which failure, both for arguments refused as such and for errors
// that the file system reports.
TEST(TrendFileOpen, MapsSystemAndArgumentErrors) {
  TempDir dir;
  const std::string good = dir.join("good");
  WriteBytes(good, TrendBytes(0, 2, 0, VT_I4, 4));
  std::filesystem::create_directory(dir.join("adir"));
  // A single path component of 300 characters, above the 255 that common file systems allow for
  // one name.
  const std::string tooLong = dir.path() + "/" + std::string(300, 'x');
  struct Case {
    // Borrowed from the strings declared above, which must outlive the table.
    const char* path;
    DWORD access;
    DWORD disposition;
    HRESULT expected;
  } cases[] = {
      {good.c_str(), kRead, kQRVSOpenExisting, S_OK},
      {nullptr, kRead, kQRVSOpenExisting, kQRVSBadArgument},
      {"", kRead, kQRVSOpenExisting, kQRVSBadArgument},
      {good.c_str(), kRead, kQRVSCreateAlways, kQRVSBadArgument},
      {good.c_str(), 0, kQRVSOpenExisting, kQRVSBadArgument},
      {good.c_str(), 0x10000000u, kQRVSOpenExisting, kQRVSBadArgument},
      {tooLong.c_str(), kRead, kQRVSOpenExisting, kQRVSNameTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    CQRVSTrendFileAccess file;
    EXPECT_EQ(file.Open(c.path, 0, c.access, c.disposition, 0), c.expected);
  }
  const std::string missing = dir.join("missing");
  const std::string missingDir = dir.join("nodir/file");
  const std::string adir = dir.join("adir");
  // One object serves all the opens below, so this also shows that a failed Open leaves it fit for
  // the next one.
  CQRVSTrendFileAccess file;
  EXPECT_EQ(file.Open(missing.c_str(), 0, kRead, kQRVSOpenExisting, 0), kQRVSFileNotFound);
  // Here the directory is missing, not just the file, and the two are told apart by different
  // codes.
  EXPECT_EQ(file.Open(missingDir.c_str(), 0, kRead, kQRVSOpenExisting, 0), kQRVSPathNotFound);
  EXPECT_EQ(file.Open(adir.c_str(), 0, kRead, kQRVSOpenExisting, 0), kQRVSAccessDenied);
  // The superuser passes over permission bits, so a read-only mode would not stop the writer's
  // open and the check would fail for no reason.
  if (geteuid() != 0) {
    chmod(good.c_str(), 0444);
    EXPECT_EQ(file.Open(good.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), kQRVSAccessDenied);
    EXPECT_EQ(file.Open(good.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  }
}

// ---- Layout --------------------------------------------------------------------

// A file written byte by byte by another program, with 17-byte records (so
// most fields lie unaligned in memory), reads field by field.
TEST(TrendFileLayout, ForeignFileReadsFieldByField) {
  // Records take 12 + 5 = 17 bytes and start at 32, 49 and 66, so the 4-byte fields of record 1
  // sit at odd offsets. Reading them through a plain pointer cast would be an unaligned access.
  TempDir dir;
  const std::string path = dir.join("foreign");
  // The values reach the edges of the fields: a negative time, the largest 32-bit time, a quality
  // with all bits set, and values shorter than the five bytes of the slot, which the file holds
  // padded.
  std::vector<RawRecord> records = {
      {0x80, 0x000000C0u, 1700000000, {'a', 'b', 'c', 'd', 'e'}},
      {0x01, 0x00410000u, -5, {'x', 'y'}},
      {0x80, 0xFFFFFFFFu, 0x7FFFFFFF, {}},
  };
  // Next record 2 does not follow from the append count, since 1234567 modulo 3 is 1. Open accepts
  // the pair, so the two fields are independent and neither may be computed from the other.
  WriteBytes(path, TrendBytes(2, 3, 1234567, VT_BSTR, 5, records));

  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  EXPECT_STREQ(file.fileName, path.c_str());
  ASSERT_NE(file.fileImage, nullptr);
  EXPECT_EQ(file.RecordSize(), 17u);
  EXPECT_EQ(file.RecordCount(), 3u);
  EXPECT_EQ(file.RecordAt(1) - file.fileImage, 32 + 17);

  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  EXPECT_EQ(head.nextRecord, 2u);
  EXPECT_EQ(head.recordCount, 3u);
  EXPECT_EQ(head.appendCount, 1234567u);
  EXPECT_EQ(head.dataType, VT_BSTR);
  EXPECT_EQ(head.valueSize, 5);

  for (DWORD r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    tagQRVSTrFileDataRecVal rec;
    // Filled with a pattern first, so that a field or a value byte that ReadRecord leaves unset
    // shows up as 0xAB and does not pass as a zero.
    std::memset(&rec, 0xAB, sizeof rec);
    ASSERT_EQ(file.ReadRecord(r, &rec), S_OK);
    EXPECT_EQ(rec.status, records[r].status);
    EXPECT_EQ(rec.quality, records[r].quality);
    EXPECT_EQ(rec.recordTime, records[r].time);
    EXPECT_EQ(rec.dataType, VT_BSTR);
    EXPECT_EQ(rec.valueSize, 5);
    std::vector<uint8_t> expected = records[r].value;
    // ReadRecord has to clear the value buffer beyond the five bytes of this file, so a record
    // structure reused for several files carries no remains of a longer value.
    expected.resize(kQRVSTrMaxValueSize, 0);  // meant bytes, then zero
    EXPECT_EQ(std::vector<uint8_t>(rec.value, rec.value + kQRVSTrMaxValueSize), expected);
  }
  tagQRVSTrFileDataRecVal rec{};
  // Slots count from 0, so with three records slot 3 is the first one outside.
  EXPECT_EQ(file.ReadRecord(3, &rec), kQRVSBadArgument);
  EXPECT_EQ(file.ReadRecord(0, nullptr), kQRVSBadArgument);
}

TEST(TrendFileLayout, CreatedFileHasTheDocumentedBytes) {
  TempDir dir;
  // None of the directories a, b and c exists yet; creating the file has to make them as well.
  const std::string path = dir.join("a/b/c/item");
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 10), S_OK);
  const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
  // Comparing the whole file covers the size, 32 + 10 * 20 = 232 bytes, the head fields and the
  // empty records in one step.
  EXPECT_EQ(bytes, TrendBytes(0, 10, 0, VT_R8, 8));
  // Nothing else is left in the directory: no temporary file.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.join("a/b/c"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A refused shape must be turned down before anything reaches the disk, and an existing file must
// survive a create with another shape byte for byte.
TEST(TrendFileLayout, CreateRefusesBadShapesAndExistingFiles) {
  TempDir dir;
  const std::string path = dir.join("item");
  EXPECT_EQ(QRVSCreateTrendFile(nullptr, VT_R8, 8, 10), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile("", VT_R8, 8, 10), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 0), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 9, 10), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_BSTR, 257, 10), kQRVSBadArgument);
  // A path that ends in a slash names a directory and leaves no file name to create.
  EXPECT_EQ(QRVSCreateTrendFile((dir.path() + "/sub/").c_str(), VT_R8, 8, 10), kQRVSBadArgument);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Holds a record and a type unlike the one asked for below, so an overwrite or a reset of the
  // head would show in the comparison.
  const std::vector<uint8_t> existing = TrendBytes(1, 2, 5, VT_I2, 2, {{0x80, 1, 2, {7, 7}}});
  WriteBytes(path, existing);
  EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 10), kQRVSFileExists);
  EXPECT_EQ(trendtest::ReadBytes(path), existing);

  // A file where a directory should be.
  const std::string blocked = path + "/under/file";
  EXPECT_EQ(QRVSCreateTrendFile(blocked.c_str(), VT_R8, 8, 10), kQRVSPathNotFound);
}

// Many threads creating the same file: exactly one succeeds, every other
// gets kQRVSFileExists, and the file is whole.
TEST(TrendFileLayout, ConcurrentCreatesMakeOneWholeFile) {
  TempDir dir;
  const std::string path = dir.join("p/item");
  // Sized before the threads start and not resized after, so each thread can store into its own
  // element without a lock.
  std::vector<HRESULT> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value. By reference, a thread could read it after the loop had
    // moved on and store into another thread's element.
    threads.emplace_back([&, i] { results[i] = QRVSCreateTrendFile(path.c_str(), VT_I4, 4, 1000); });
  }
  for (auto& t : threads) t.join();
  size_t created = 0;
  for (HRESULT hr : results) {
    if (hr == S_OK) {
      ++created;
    } else {
      EXPECT_EQ(hr, kQRVSFileExists);
    }
  }
  EXPECT_EQ(created, 1u);
  // A whole file has 32 + 1000 * 16 = 16032 bytes. A loser that wrote over the winner's file, or a
  // winner that published it half written, would be seen here.
  EXPECT_EQ(trendtest::ReadBytes(path), TrendBytes(0, 1000, 0, VT_I4, 4));
}

// ---- Writes --------------------------------------------------------------------

TEST(TrendFileWrite, ImageWritesAndRecordWritesReachTheFile) {
  // Three ways to change a file are mixed in one session: bytes stored through the image, a record
  // written to a given slot, and an append. The result is read back from the file itself after
  // Close, not from the object.
  TempDir dir;
  const std::string path = dir.join("w");
  std::vector<uint8_t> original = TrendBytes(0, 4, 0, VT_I4, 4);
  // Bytes 16 to 31 get values other than zero. The counter lies among them and must go up by one;
  // bytes 24 to 31 must come back unchanged.
  for (int i = 16; i < 32; ++i) original[i] = static_cast<uint8_t>(0xA0 + i);  // reserved bytes
  WriteBytes(path, original);
  {
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
    // Straight into the image: record 3's status and time.
    file.RecordAt(3)[kQRVSTrRecStatus] = 0x80;
    file.RecordAt(3)[kQRVSTrRecTime] = 0x2A;
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.quality = 0xC0;
    rec.recordTime = 100;
    rec.value[0] = 1;
    rec.value[3] = 4;
    // The value field ends where the next record begins, so an extra byte would land in a
    // neighbour's status: from slot 1 in slot 2, from slot 0 in slot 1. The status checks on both
    // slots below would catch it.
    rec.value[4] = 0xEE;  // beyond valueSize: not written
    ASSERT_EQ(file.WriteRecord(1, &rec), S_OK);
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);  // slot 0
    ASSERT_EQ(file.Close(), S_OK);
    EXPECT_EQ(file.fileImage, nullptr);
    EXPECT_STREQ(file.fileName, "");
    EXPECT_EQ(file.Close(), S_OK);  // nothing open
  }
  const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
  ASSERT_EQ(bytes.size(), original.size());
  EXPECT_EQ(Get32(bytes, 0), 1u);  // nextRecord
  EXPECT_EQ(Get32(bytes, 8), 1u);  // appendCount
  EXPECT_EQ(Get64(bytes, kChangeCountAt), Get64(original, kChangeCountAt) + 1) << "one step for the writer";
  EXPECT_TRUE(std::equal(bytes.begin() + 24, bytes.begin() + 32, original.begin() + 24))
      << "reserved head bytes are kept";
  // Both slots were written from the same structure, slot 1 by number and slot 0 by the append.
  // The value bytes 1, 0, 0, 4 read as 0x04000001 because the file is little-endian.
  for (size_t slot : {0u, 1u}) {
    const size_t at = 32 + slot * 16;
    EXPECT_EQ(bytes[at], 0x80);
    EXPECT_EQ(Get32(bytes, at + 4), 0xC0u);
    EXPECT_EQ(Get32(bytes, at + 8), 100u);
    EXPECT_EQ(Get32(bytes, at + 12), 0x04000001u);
  }
  // Slot 2 was not written, and its status byte is also where a value running over from slot 1
  // would end up.
  EXPECT_EQ(bytes[32 + 2 * 16], 0);
  EXPECT_EQ(bytes[32 + 3 * 16], 0x80);
  EXPECT_EQ(Get32(bytes, 32 + 3 * 16 + 8), 0x2Au);

  CQRVSTrendFileAccess again;
  ASSERT_EQ(again.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileDataRecVal rec{};
  ASSERT_EQ(again.ReadRecord(3, &rec), S_OK);
  EXPECT_EQ(rec.recordTime, 0x2A);
  DWORD base = 0;
  // Slots 0, 1 and 3 all have status 0x80. The next record is 1, so the newest is the slot before
  // it, 0; the highest slot number or the latest write into a slot has no say.
  ASSERT_TRUE(again.GetBaseRecordNo(&base, 0x80));
  EXPECT_EQ(base, 0u);  // the append is the newest
}

// The ring position and the append count wrap independently: the position at the record count, 2
// to 0 to 1, and the count at 32 bits, 0xFFFFFFFF to 0 to 1.
TEST(TrendFileWrite, AppendWrapsTheRingAndTheCounter) {
  TempDir dir;
  const std::string path = dir.join("w");
  WriteBytes(path, TrendBytes(2, 3, 0xFFFFFFFFu, VT_UI1, 1));
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileDataRecVal rec{};
  rec.status = 0x80;
  ASSERT_EQ(file.AppendRecord(&rec), S_OK);
  ASSERT_EQ(file.AppendRecord(&rec), S_OK);
  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  EXPECT_EQ(head.nextRecord, 1u);  // slots 2 and 0 were written
  EXPECT_EQ(head.appendCount, 1u);
  EXPECT_EQ(file.RecordAt(2)[0], 0x80);
  EXPECT_EQ(file.RecordAt(0)[0], 0x80);
  // Slot 1 is the next to be written and must still be empty; a wrap that skipped slot 0 would
  // have filled it.
  EXPECT_EQ(file.RecordAt(1)[0], 0);
}

TEST(TrendFileWrite, HeadAndNullWrites) {
  TempDir dir;
  const std::string path = dir.join("w");
  // Records take 12 + 2 = 14 bytes, so the file has 32 + 3 * 14 = 74 bytes, with slot 0 at offset
  // 32 and slot 1 at 46.
  WriteBytes(path, TrendBytes(1, 3, 7, VT_I2, 2, {{0x80, 0xC0, 5, {1, 2}}, {0x80, 0xC0, 6, {3, 4}}}));
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  // Moves the ring on by hand: slot 1 becomes the newest record. The base record check further
  // down relies on it.
  head.nextRecord = 2;
  head.appendCount = 8;
  ASSERT_EQ(file.WriteFileHead(&head), S_OK);
  // A head that does not fit the file is not written.
  tagQRVSTrFileHead bad = head;
  bad.recordCount = 4;
  EXPECT_EQ(file.WriteFileHead(&bad), kQRVSBadArgument);
  bad = head;
  bad.nextRecord = 3;
  EXPECT_EQ(file.WriteFileHead(&bad), kQRVSBadArgument);
  bad = head;
  bad.valueSize = 4;
  EXPECT_EQ(file.WriteFileHead(&bad), kQRVSBadArgument);
  EXPECT_EQ(file.WriteFileHead(nullptr), kQRVSBadArgument);

  ASSERT_EQ(file.WriteNullVal(1), S_OK);
  EXPECT_EQ(file.WriteNullVal(3), kQRVSBadArgument);
  DWORD base = 0;
  // With next record 2 the search meets slot 1 first. It was just zeroed, so its status is no
  // longer 0x80 and the answer falls back to slot 0.
  ASSERT_TRUE(file.GetBaseRecordNo(&base, 0x80));
  EXPECT_EQ(base, 0u);  // the emptied slot belongs to no status
  ASSERT_EQ(file.Close(), S_OK);

  const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 0), 2u);
  EXPECT_EQ(Get32(bytes, 4), 3u);
  EXPECT_EQ(Get32(bytes, 8), 8u);
  EXPECT_EQ(Get16(bytes, 12), VT_I2);
  // All 14 bytes of the slot are cleared, the value included, and not just the status byte.
  const std::vector<uint8_t> slot1(bytes.begin() + 32 + 14, bytes.begin() + 32 + 28);
  EXPECT_EQ(slot1, std::vector<uint8_t>(14, 0));
  EXPECT_EQ(bytes[32 + 12], 1);  // slot 0 untouched
}

// Two refusals with different codes: kQRVSInvalidHandle while nothing is open, and
// kQRVSAccessDenied once the file is open for reading.
TEST(TrendFileWrite, ReadAccessRefusesEveryWrite) {
  TempDir dir;
  const std::string path = dir.join("r");
  const std::vector<uint8_t> original = TrendBytes(0, 2, 0, VT_I4, 4);
  WriteBytes(path, original);
  CQRVSTrendFileAccess file;
  tagQRVSTrFileDataRecVal rec{};
  tagQRVSTrFileHead head{};
  EXPECT_EQ(file.AppendRecord(&rec), kQRVSInvalidHandle);  // nothing open
  EXPECT_EQ(file.ReadFileHead(&head), kQRVSInvalidHandle);
  EXPECT_EQ(file.ReadRecord(0, &rec), kQRVSInvalidHandle);
  ASSERT_EQ(file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  // Fetches a head that fits the file, so the refusal of WriteFileHead below comes from the access
  // and not from a bad argument.
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  rec.status = 0x80;
  EXPECT_EQ(file.AppendRecord(&rec), kQRVSAccessDenied);
  EXPECT_EQ(file.WriteRecord(0, &rec), kQRVSAccessDenied);
  EXPECT_EQ(file.WriteNullVal(0), kQRVSAccessDenied);
  EXPECT_EQ(file.WriteFileHead(&head), kQRVSAccessDenied);
  EXPECT_EQ(file.Close(), S_OK);
  EXPECT_EQ(trendtest::ReadBytes(path), original);
}

// ---- The writer lock -------------------------------------------------------------

TEST(TrendFileLock, HeldFromOpenToCloseAndReleasedOnCloseOrReopen) {
  // Follows the lock through each way an object can let go of it: Close, an Open of another file,
  // and the destructor.
  TempDir dir;
  const std::string one = dir.join("one");
  const std::string two = dir.join("two");
  WriteBytes(one, TrendBytes(0, 2, 0, VT_I4, 4));
  WriteBytes(two, TrendBytes(0, 2, 0, VT_I4, 4));
  {
    // Readers share the file; a writer would wait for them.
    CQRVSTrendFileAccess reader, reader2;
    ASSERT_EQ(reader.Open(one.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
    ASSERT_EQ(reader2.Open(one.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
    EXPECT_TRUE(trendtest::WriterLockHeld(one));
    // The lock is shared between the two readers, so one closing must not release it for the
    // other. The second reader lets go at the end of the block.
    ASSERT_EQ(reader.Close(), S_OK);
    EXPECT_TRUE(trendtest::WriterLockHeld(one));
  }
  EXPECT_FALSE(trendtest::WriterLockHeld(one));
  {
    CQRVSTrendFileAccess writer;
    ASSERT_EQ(writer.Open(one.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
    EXPECT_TRUE(trendtest::WriterLockHeld(one));
    // Opening another file with the same object lets the first one go.
    ASSERT_EQ(writer.Open(two.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
    EXPECT_FALSE(trendtest::WriterLockHeld(one));
    EXPECT_TRUE(trendtest::WriterLockHeld(two));
    ASSERT_EQ(writer.Close(), S_OK);
    EXPECT_FALSE(trendtest::WriterLockHeld(two));
    ASSERT_EQ(writer.Open(two.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  }  // the destructor closes
  EXPECT_FALSE(trendtest::WriterLockHeld(two));
}

// A writer's open waits for the reader that has the file, and a reader's
// for the writer: neither ever works on the file while the other does.
TEST(TrendFileLock, WritersAndReadersWaitForEachOther) {
  // Runs both orders, a reader first and a writer first. The second object opens on its own
  // thread, because its Open blocks until the first one closes.
  TempDir dir;
  const std::string path = dir.join("item");
  WriteBytes(path, TrendBytes(0, 2, 0, VT_I4, 4));
  for (DWORD firstAccess : {kRead, kReadWrite}) {
    SCOPED_TRACE(firstAccess == kRead ? "reader first" : "writer first");
    const DWORD secondAccess = firstAccess == kRead ? kReadWrite : kRead;
    CQRVSTrendFileAccess first;
    ASSERT_EQ(first.Open(path.c_str(), 0, firstAccess, kQRVSOpenExisting, 0), S_OK);
    std::atomic<bool> firstClosed{false};
    std::atomic<bool> openedBeforeClose{false};
    std::thread second([&] {
      CQRVSTrendFileAccess file;
      EXPECT_EQ(file.Open(path.c_str(), 0, secondAccess, kQRVSOpenExisting, 0), S_OK);
      // The flag is raised before Close is called. If it is still down once Open has returned,
      // both objects had the file at the same time.
      if (!firstClosed.load()) openedBeforeClose = true;
    });
    // Without a working lock the second open would get through during this pause. A slow machine
    // can at worst hide a fault, not report one that is not there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to get it wrong
    // Must come before Close. Set afterwards, the other thread could open the file quite rightly
    // and still find the flag down.
    firstClosed = true;
    ASSERT_EQ(first.Close(), S_OK);
    // The thread's object is destroyed before the thread ends, so after the join the file is free
    // for the next round.
    second.join();
    EXPECT_FALSE(openedBeforeClose.load());
  }
}

// Two threads, each with its own object, take turns appending 1000 records
// each, in short sessions: every record lands, none is lost or doubled.
TEST(TrendFileLock, TwoWritersTakeTurns) {
  TempDir dir;
  const std::string path = dir.join("shared");
  // 4096 slots for 2000 appends: the ring does not wrap, so the slot number is the order of the
  // appends and nothing is overwritten before the check.
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_I4, 4, 4096), S_OK);
  auto writer = [&](int id) {
    CQRVSTrendFileAccess file;
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    // The quality field carries the writer's number, which tells the check at the end who wrote a
    // record.
    rec.quality = static_cast<uint32_t>(id);
    for (int session = 0; session < 50; ++session) {
      ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
      for (int i = 0; i < 20; ++i) {
        // Numbers the records of one writer from 0 to 999 across its sessions, as in session 49,
        // record 19: 49 * 20 + 19 = 999. Together with the writer's number this makes each record
        // unique.
        rec.recordTime = session * 20 + i;
        ASSERT_EQ(file.AppendRecord(&rec), S_OK);
      }
      ASSERT_EQ(file.Close(), S_OK);
    }
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();

  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  EXPECT_EQ(head.appendCount, 2000u);
  // Equal to the append count because the ring has not wrapped; two writers that started from the
  // same head would leave both too low.
  EXPECT_EQ(head.nextRecord, 2000u);
  std::set<std::pair<uint32_t, int>> seen;
  // Indexed by the writer's number, 1 or 2, so element 0 stays unused. Starting at -1 lets the
  // first time, 0, count as an increase.
  int last[3] = {-1, -1, -1};
  for (DWORD r = 0; r < 2000; ++r) {
    tagQRVSTrFileDataRecVal rec{};
    ASSERT_EQ(file.ReadRecord(r, &rec), S_OK);
    ASSERT_EQ(rec.status, 0x80) << r;
    // Has to stop the test and not just report, since the value is used as an index into the array
    // right below.
    ASSERT_TRUE(rec.quality == 1 || rec.quality == 2) << r;
    EXPECT_GT(rec.recordTime, last[rec.quality]) << "each writer's records stay in order";
    last[rec.quality] = rec.recordTime;
    seen.insert({rec.quality, rec.recordTime});
  }
  // A set drops duplicates, so 2000 entries in 2000 slots mean that no record was written twice.
  EXPECT_EQ(seen.size(), 2000u);
}

// A writer in another process holds the file: an Open for writing waits
// until that writer has closed, and then sees its append.
TEST(TrendFileLock, WriterInAnotherProcessIsWaitedFor) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs fork(): the writer is a forked copy of this process";
#else
  TempDir dir;
  const std::string path = dir.join("shared");
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_I4, 4, 8), S_OK);
  // The child sends one byte through this pipe once it holds the lock. The parent waits for it, so
  // its own Open is sure to meet a locked file.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, so it neither goes on with the test run nor runs the exit
    // handlers copied from the parent. The exit code, 1 to 4, tells which step failed.
    CQRVSTrendFileAccess file;
    if (file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0) != S_OK) _exit(1);
    const char go = 'g';
    if (write(ready[1], &go, 1) != 1) _exit(2);
    usleep(200 * 1000);  // hold the file a while before appending
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.recordTime = 77;
    if (file.AppendRecord(&rec) != S_OK) _exit(3);
    _exit(file.Close() == S_OK ? 0 : 4);
  }
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  // The child appends 200 ms after it sent the byte. An Open that had not waited would find the
  // count still at 0.
  EXPECT_EQ(head.appendCount, 1u);
  tagQRVSTrFileDataRecVal rec{};
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  EXPECT_EQ(rec.recordTime, 77);
  int status = 0;
  // Collects the child, so that no zombie stays behind, and brings in its result: failures there
  // reach the test through the exit code alone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
#endif
}

// ---- Append-only objects and the change stamp -------------------------------------

TEST(TrendFileAppendOnly, RefusesEveryWriteButAppends) {
  // The flag narrows write access to AppendRecord. The refused calls come first, so the append
  // after them also shows that a refusal does not spoil the object.
  TempDir dir;
  const std::string path = dir.join("a");
  WriteBytes(path, TrendBytes(0, 4, 0, VT_I4, 4));
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, kQRVSOpenAppendOnly), S_OK);
  tagQRVSTrFileDataRecVal rec{};
  rec.status = 0x80;
  rec.recordTime = 10;
  EXPECT_EQ(file.WriteRecord(1, &rec), kQRVSAccessDenied);
  EXPECT_EQ(file.WriteNullVal(1), kQRVSAccessDenied);
  tagQRVSTrFileHead head;
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  // The head is the one just read, without a change, and is refused all the same: what counts is
  // the kind of call, not its effect.
  EXPECT_EQ(file.WriteFileHead(&head), kQRVSAccessDenied);
  EXPECT_EQ(file.AppendRecord(&rec), S_OK);
  ASSERT_EQ(file.Close(), S_OK);
  const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 0), 1u);            // nextRecord
  EXPECT_EQ(bytes[32 + 16], 0);              // slot 1 untouched
  EXPECT_EQ(Get32(bytes, 32 + 8), 10u);      // slot 0 appended
}

// ---- The change counter ------------------------------------------------------------

// What a writer does between its Open and its Close.
enum class WriterAct { kNothing, kAppends, kReplace, kEmptySlot, kImageStatus, kHeadWithCounterZero };

struct CounterCase {
  const char* name;
  DWORD access;
  DWORD flags;
  WriterAct act;
  // Written straight into the file's bytes before the object opens it.
  uint64_t before;  // the counter the file holds at Open
  // Also expected right after Open, since nothing a writer does later moves the counter again.
  uint64_t after;   // the counter the file holds after Close
};

// Every object with write access steps the counter once, at Open, before it
// can change anything (whether it then writes or not, however it writes);
// readers leave it. The step carries into the high word (64 bits), and a
// head written back with another counter does not set it.
TEST(TrendFileChangeCounter, EveryWriterStepsItOnceBeforeItsFirstChange) {
  const CounterCase cases[] = {
      {"reader", kRead, 0, WriterAct::kNothing, 41, 41},
      {"writer_that_writes_nothing", kReadWrite, 0, WriterAct::kNothing, 41, 42},
      {"appends_in_one_object", kReadWrite, kQRVSOpenAppendOnly, WriterAct::kAppends, 41, 42},
      {"appends_of_a_file_made_before_the_counter", kReadWrite, kQRVSOpenAppendOnly, WriterAct::kAppends, 0, 1},
      {"replace", kReadWrite, 0, WriterAct::kReplace, 0xFFFFFFFFu, 0x100000000u},
      {"slot_emptied", kReadWrite, 0, WriterAct::kEmptySlot, 0x0123456789ABCDEFu, 0x0123456789ABCDF0u},
      {"status_byte_written_into_the_image", kReadWrite, 0, WriterAct::kImageStatus, 7, 8},
      {"head_written_back_with_counter_zero", kReadWrite, 0, WriterAct::kHeadWithCounterZero, 7, 8},
  };
  TempDir dir;
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.join(c.name);
    // Next record 2 of 4, so the three appends of one case go to slots 2, 3 and 0 and wrap inside
    // a single session.
    std::vector<uint8_t> original =
        TrendBytes(2, 4, 2, VT_I4, 4, {{0x80, 0xC0, 10, {1}}, {0x80, 0xC0, 11, {2}}});
    Put64(original, kChangeCountAt, c.before);
    // Values other than zero in the reserved bytes make a writer that clears them visible.
    for (size_t i = 24; i < 32; ++i) original[i] = static_cast<uint8_t>(0xB0 + i);
    WriteBytes(path, original);

    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, c.access, kQRVSOpenExisting, c.flags), S_OK);
    // Seen by another reader of the file before anything else is written.
    const std::vector<uint8_t> atOpen = trendtest::ReadBytes(path);
    EXPECT_EQ(Get64(atOpen, kChangeCountAt), c.after);
    EXPECT_TRUE(std::equal(atOpen.begin() + 32, atOpen.end(), original.begin() + 32)) << "no record written yet";
    tagQRVSTrFileHead head{};
    ASSERT_EQ(file.ReadFileHead(&head), S_OK);
    EXPECT_EQ(head.changeCount, c.after);
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.recordTime = 30;
    switch (c.act) {
      case WriterAct::kNothing:
        break;
      case WriterAct::kAppends:
        // Three appends in one object are one step of the counter: it counts writers, not records.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(file.AppendRecord(&rec), S_OK);
        break;
      case WriterAct::kReplace:
        ASSERT_EQ(file.WriteRecord(0, &rec), S_OK);
        break;
      case WriterAct::kEmptySlot:
        ASSERT_EQ(file.WriteNullVal(0), S_OK);
        break;
      case WriterAct::kImageStatus:
        // No method sees this store, so nothing could step the counter because of it. This is why
        // the step belongs to Open.
        file.RecordAt(0)[kQRVSTrRecStatus] = kQRVSStatusDeleted;
        break;
      case WriterAct::kHeadWithCounterZero:
        // WriteFileHead takes the append count and the reserved bytes from the caller but keeps
        // the counter of the file. Otherwise a head read earlier and written back could set the
        // counter to a value that readers have seen before.
        head.changeCount = 0;
        head.appendCount = 9;
        std::memset(head.reserved, 0x5A, sizeof head.reserved);
        ASSERT_EQ(file.WriteFileHead(&head), S_OK);
        break;
    }
    ASSERT_EQ(file.Close(), S_OK);
    const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
    EXPECT_EQ(Get64(bytes, kChangeCountAt), c.after);
    if (c.act == WriterAct::kHeadWithCounterZero) {
      EXPECT_EQ(Get32(bytes, 8), 9u);
      for (size_t i = 24; i < 32; ++i) EXPECT_EQ(bytes[i], 0x5A) << "reserved byte " << i << " is the head's";
    } else {
      EXPECT_TRUE(std::equal(bytes.begin() + 24, bytes.begin() + 32, original.begin() + 24))
          << "reserved head bytes are kept";
    }
  }
}

#if !defined(_WIN32)
// What the storage asks of the system while a TimesWatch lives: how often
// a file's times were asked for (statx with a time in its mask, or fstat
// and fstatat, which give them all) and how often a file's data was synced.
struct TimesWatch {
  // Static because the replacements below are lambdas without captures, as function pointers
  // require, and so cannot reach a member of the object. Atomic so that calls from several threads
  // are counted correctly.
  static std::atomic<int> timesAsked, dataSyncs;
  // Starts as a copy of the default table, so the calls that are not replaced go on as usual. The
  // system call layer is given its address, so it has to live as long as the watch.
  QRVSSystemCalls calls = *QRVSDefaultSystemCalls();
  const QRVSSystemCalls* previous;
  TimesWatch() {
    // The counters outlive a watch, so each new one starts them from zero.
    timesAsked = 0;
    dataSyncs = 0;
    calls.statx = [](int dir, const char* path, int flags, unsigned mask, struct statx* st) {
      // A statx for other fields, such as the size, is passed on without being counted.
      if ((mask & (STATX_MTIME | STATX_CTIME)) != 0) ++timesAsked;
      return QRVSDefaultSystemCalls()->statx(dir, path, flags, mask, st);
    };
    calls.fstat = [](int fd, struct stat* st) {
      ++timesAsked;
      return QRVSDefaultSystemCalls()->fstat(fd, st);
    };
    calls.fstatat = [](int dir, const char* name, struct stat* st, int flags) {
      ++timesAsked;
      return QRVSDefaultSystemCalls()->fstatat(dir, name, st, flags);
    };
    calls.fdatasync = [](int fd) {
      ++dataSyncs;
      return QRVSDefaultSystemCalls()->fdatasync(fd);
    };
    // Done last, when the table is complete. From here on the storage's calls go through it until
    // the destructor puts the earlier table back.
    previous = QRVSSetSystemCalls(&calls);
  }
  ~TimesWatch() { QRVSSetSystemCalls(previous); }
};
std::atomic<int> TimesWatch::timesAsked{0};
std::atomic<int> TimesWatch::dataSyncs{0};

// An append looks at no time of the file and sets none (either would make
// the system write the inode with the append's data sync), until a reader
// of this process has looked since the last append: the next append then
// checks the times that reader found. Each append is one data sync.
TEST(TrendFileAppend, LooksAtTheTimesOnlyAfterAReaderDid) {
  TempDir dir;
  const std::string path = dir.join("t");
  WriteBytes(path, TrendBytes(0, 8, 0, VT_I4, 4));
  // One session of an append-only object: open, two records, close. The counts below are per
  // session, not per record.
  auto append = [&] {
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, kQRVSOpenAppendOnly), S_OK);
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.recordTime = 20;
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
  };
  // Installed after the file was written, so that the counts begin with the first append.
  TimesWatch watch;
  append();
  append();
  EXPECT_EQ(TimesWatch::timesAsked, 0) << "appends with no reader between them";
  // Two sessions with four records in all give two syncs, one for each session.
  EXPECT_EQ(TimesWatch::dataSyncs, 2);

  CQRVSTrendFileAccess reader;
  ASSERT_EQ(reader.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrChangeStamp stamp{};
  ASSERT_EQ(reader.GetChangeStamp(&stamp), S_OK);
  EXPECT_EQ(stamp.ownAppendsFrom, 0u);
  // One step for each of the two sessions, although four records were appended.
  EXPECT_EQ(stamp.changeCount, 2u);
  ASSERT_EQ(reader.Close(), S_OK);
  EXPECT_GT(TimesWatch::timesAsked, 0) << "a reader takes the times";

  // Starts the time count afresh; the sync count keeps running.
  TimesWatch::timesAsked = 0;
  append();
  EXPECT_EQ(TimesWatch::timesAsked, 1) << "the append after a reader checks the times it found, once";
  TimesWatch::timesAsked = 0;
  append();
  EXPECT_EQ(TimesWatch::timesAsked, 0);
  // Two syncs from the sessions before the reader and two from those after it; the reader itself
  // added none.
  EXPECT_EQ(TimesWatch::dataSyncs, 4);
}
#endif

// The stamp a reader gets carries the counter it found under the lock, and
// tells a file whose latest changes were appends of this process (taken from
// the head alone) from one changed since by anything else.
TEST(TrendFileChangeStamp, TellsAppendsOfThisProcessFromOtherWrites) {
  QRK_SKIP_ON_WINDOWS("no file identity in the stat data: GetChangeStamp answers E_NOTIMPL");
  TempDir dir;
  const std::string path = dir.join("s");
  WriteBytes(path, TrendBytes(0, 8, 0, VT_I4, 4));
  // Opens an object of its own for each stamp and has closed it by the time it returns, so the
  // append that follows does not wait. It uses EXPECT because ASSERT needs a function without a
  // return value.
  auto stampOf = [&] {
    CQRVSTrendFileAccess file;
    EXPECT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
    tagQRVSTrChangeStamp s{};
    EXPECT_EQ(file.GetChangeStamp(&s), S_OK);
    return s;
  };
  // Each call is one object and so one step of the counter. The flags decide whether that object
  // could also have written in place.
  auto append = [&](DWORD flags) {
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, flags), S_OK);
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.recordTime = 20;
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
  };
  // How to read the pair: the changes from ownAppendsFrom up to changeCount were appends of this
  // process. When the two are equal, as here at 0, there is no such run.
  const tagQRVSTrChangeStamp fresh = stampOf();
  EXPECT_EQ(fresh.changeCount, 0u);
  EXPECT_EQ(fresh.ownAppendsFrom, 0u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(fresh.inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(fresh.size, 32u + 8u * 16u);

  // Appends of this process, one after another: one run from counter 0.
  append(kQRVSOpenAppendOnly);
  const tagQRVSTrChangeStamp first = stampOf();
  EXPECT_EQ(first.changeCount, 1u);
  EXPECT_EQ(first.ownAppendsFrom, 0u);
  append(kQRVSOpenAppendOnly);
  const tagQRVSTrChangeStamp second = stampOf();
  EXPECT_EQ(second.changeCount, 2u);
  EXPECT_EQ(second.ownAppendsFrom, 0u) << "appends after appends of this process go on with the run";
  // The modification time moves with an append too, so a changed time alone does not say who
  // wrote.
  EXPECT_NE(second.modifiedNs, first.modifiedNs);

  // A plain write by a program outside the rules leaves the counter but not
  // the times: the run no longer counts, and the next append starts anew.
  {
    // Goes past the storage classes: no lock taken, no counter stepped. Offset 32 is the status
    // byte of slot 0.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t deleted = 1;
    ASSERT_EQ(::pwrite(fd, &deleted, 1, 32), 1);
    ::close(fd);
  }
  const tagQRVSTrChangeStamp afterOther = stampOf();
  EXPECT_EQ(afterOther.changeCount, 2u);
  // The run from 0 to 2 is given up and the pair is equal again, although the counter has not
  // moved. The times are what gave the other write away.
  EXPECT_EQ(afterOther.ownAppendsFrom, 2u);
  append(kQRVSOpenAppendOnly);
  const tagQRVSTrChangeStamp newRun = stampOf();
  EXPECT_EQ(newRun.changeCount, 3u);
  // The new run covers the step from 2 to 3 and does not reach back over the foreign write.
  EXPECT_EQ(newRun.ownAppendsFrom, 2u);

  // An object that may write in place ends the run.
  append(0);
  const tagQRVSTrChangeStamp inPlace = stampOf();
  EXPECT_EQ(inPlace.changeCount, 4u);
  // The object did nothing but append, yet the run ends at 4: without the append-only flag it
  // could have changed older records, and the stamp cannot tell.
  EXPECT_EQ(inPlace.ownAppendsFrom, 4u);

#if !defined(_WIN32)
  // So does an append by another process, though its times may look like ours.
  append(kQRVSOpenAppendOnly);
  // Starts a run again, counter 5 from 4, so that there is one for the child's append to end.
  EXPECT_EQ(stampOf().ownAppendsFrom, 4u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child starts with a copy of this process's memory, including what is remembered about
    // the run. Its append must still not pass as one of the parent's.
    CQRVSTrendFileAccess file;
    if (file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, kQRVSOpenAppendOnly) != S_OK) _exit(2);
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.recordTime = 21;
    if (file.AppendRecord(&rec) != S_OK) _exit(3);
    _exit(file.Close() == S_OK ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const tagQRVSTrChangeStamp afterChild = stampOf();
  EXPECT_EQ(afterChild.changeCount, 6u);
  // The child's step took the counter from 5 to 6. The parent knows nothing of it, so the run from
  // 4 is dropped and the pair is equal once more.
  EXPECT_EQ(afterChild.ownAppendsFrom, 6u);
#endif
}

}  // namespace
