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

#include "QRVSvrCmn.h"
#include "trend_test_files.h"
#include "windows_skip.h"

namespace {

using trendtest::Get16;
using trendtest::Get32;
using trendtest::RawRecord;
using trendtest::TempDir;
using trendtest::TrendBytes;
using trendtest::WriteBytes;

constexpr DWORD kRead = kQRVSGenericRead;
constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;

// ---- Refusals ------------------------------------------------------------------

struct BadFileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // S_OK marks a control case. It shows that files from the same builder are accepted, so a
  // refusal elsewhere comes from what that case changed.
  HRESULT expected;
};

// Takes the vector by value, so the caller's bytes stay as they are. A smaller size cuts the tail
// off, a larger one adds zero bytes.
std::vector<uint8_t> Resized(std::vector<uint8_t> b, size_t size) {
  b.resize(size, 0);
  return b;
}

std::vector<BadFileCase> BadFileCases() {
  // A whole file of 32 head bytes and 4 records of 12 + 8 = 20 bytes, 112 in all. The resized
  // cases below cut or stretch it to 31, 32, 111 and 113 bytes.
  const std::vector<uint8_t> good = TrendBytes(1, 4, 9, VT_R8, 8);
  std::vector<uint8_t> hugeCount(36, 0);
  // 0xCCCCCCCD records of 20 bytes: the true size overflows 32 bits, and cut
  // to 32 bits it would be 32 + 4 = 36, this file's size.
  trendtest::Put32(hugeCount, 4, 0xCCCCCCCDu);
  // A valid type and value size, with nextRecord left at 0 and so below the count. The head fields
  // pass, and only the true file size can cause the refusal.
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

TEST(TrendFileOpen, RefusesEveryKindOfBrokenFile) {
  TempDir dir;
  for (const BadFileCase& c : BadFileCases()) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so each case gets its own file.
    const std::string path = dir.join(c.name);
    WriteBytes(path, c.bytes);
    // Reading and writing opens must refuse alike. The object is new for each access, and its
    // destructor ends an accepted open before the next one starts.
    for (DWORD access : {kRead, kReadWrite}) {
      CQRVSTrendFileAccess file;
      EXPECT_EQ(file.Open(path.c_str(), 0, access, kQRVSOpenExisting, 0), c.expected);
      if (c.expected != S_OK) {
        // After a refusal the object must look as if nothing was ever opened: no image, an empty
        // name and a record count of 0.
        EXPECT_EQ(file.fileImage, nullptr);
        EXPECT_STREQ(file.fileName, "");
        EXPECT_EQ(file.RecordCount(), 0u);
      }
    }
    EXPECT_EQ(trendtest::ReadBytes(path), c.bytes) << "a refused file must stay as it was";
  }
}

TEST(TrendFileOpen, MapsSystemAndArgumentErrors) {
  TempDir dir;
  const std::string good = dir.join("good");
  WriteBytes(good, TrendBytes(0, 2, 0, VT_I4, 4));
  std::filesystem::create_directory(dir.join("adir"));
  // One name of 300 characters, over the 255 that common file systems allow for a single path
  // component.
  const std::string tooLong = dir.path() + "/" + std::string(300, 'x');
  // The cases keep bare pointers into good and tooLong, so both strings must live, unchanged,
  // until the loop is done.
  struct Case {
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
    // The null path is itself a case, so it is swapped for a printable text before it reaches the
    // trace message.
    SCOPED_TRACE(c.path ? c.path : "(null)");
    CQRVSTrendFileAccess file;
    EXPECT_EQ(file.Open(c.path, 0, c.access, c.disposition, 0), c.expected);
  }
  const std::string missing = dir.join("missing");
  const std::string missingDir = dir.join("nodir/file");
  const std::string adir = dir.join("adir");
  // One object goes through all the opens below. A failed Open must leave it fit for the next one,
  // as the successful open at the end shows.
  CQRVSTrendFileAccess file;
  EXPECT_EQ(file.Open(missing.c_str(), 0, kRead, kQRVSOpenExisting, 0), kQRVSFileNotFound);
  // Here the directory is missing and not just the last name, and that has an error code of its
  // own.
  EXPECT_EQ(file.Open(missingDir.c_str(), 0, kRead, kQRVSOpenExisting, 0), kQRVSPathNotFound);
  EXPECT_EQ(file.Open(adir.c_str(), 0, kRead, kQRVSOpenExisting, 0), kQRVSAccessDenied);
  // Root is not held back by permission bits, so for root the writing open would succeed and the
  // check would fail.
  if (geteuid() != 0) {
    chmod(good.c_str(), 0444);
    EXPECT_EQ(file.Open(good.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), kQRVSAccessDenied);
    // The same file with the same mode still opens for reading, so the refusal above depends on
    // the access asked for.
    EXPECT_EQ(file.Open(good.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  }
}

// ---- Layout --------------------------------------------------------------------

// A file written byte by byte by another program, with 17-byte records (so
// most fields lie unaligned in memory), reads field by field.
TEST(TrendFileLayout, ForeignFileReadsFieldByField) {
  TempDir dir;
  const std::string path = dir.join("foreign");
  // The values hold 5, 2 and 0 bytes in a 5-byte field, to show how short ones read back. The
  // times include a negative one and the largest 32-bit one, so a lost sign or a cut field would
  // show.
  std::vector<RawRecord> records = {
      {0x80, 0x000000C0u, 1700000000, {'a', 'b', 'c', 'd', 'e'}},
      {0x01, 0x00410000u, -5, {'x', 'y'}},
      {0x80, 0xFFFFFFFFu, 0x7FFFFFFF, {}},
  };
  WriteBytes(path, TrendBytes(2, 3, 1234567, VT_BSTR, 5, records));

  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  EXPECT_STREQ(file.fileName, path.c_str());
  ASSERT_NE(file.fileImage, nullptr);
  EXPECT_EQ(file.RecordSize(), 17u);
  EXPECT_EQ(file.RecordCount(), 3u);
  // Record r starts at 32 + r * 17 with no padding between records, so record 1 is at byte 49.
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
    // The output is filled with a pattern first. Any byte that ReadRecord leaves unset then
    // differs from the expected value, most of all in the part of the buffer beyond valueSize.
    std::memset(&rec, 0xAB, sizeof rec);
    ASSERT_EQ(file.ReadRecord(r, &rec), S_OK);
    EXPECT_EQ(rec.status, records[r].status);
    EXPECT_EQ(rec.quality, records[r].quality);
    EXPECT_EQ(rec.recordTime, records[r].time);
    EXPECT_EQ(rec.dataType, VT_BSTR);
    EXPECT_EQ(rec.valueSize, 5);
    std::vector<uint8_t> expected = records[r].value;
    expected.resize(kQRVSTrMaxValueSize, 0);  // meant bytes, then zero
    EXPECT_EQ(std::vector<uint8_t>(rec.value, rec.value + kQRVSTrMaxValueSize), expected);
  }
  tagQRVSTrFileDataRecVal rec{};
  // Valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(file.ReadRecord(3, &rec), kQRVSBadArgument);
  EXPECT_EQ(file.ReadRecord(0, nullptr), kQRVSBadArgument);
}

TEST(TrendFileLayout, CreatedFileHasTheDocumentedBytes) {
  TempDir dir;
  // None of the directories a, b and c exists yet, so creation has to make the whole chain.
  const std::string path = dir.join("a/b/c/item");
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 10), S_OK);
  const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
  // Compares the complete file: a head with nextRecord 0 and appendCount 0, then ten zeroed
  // records of 20 bytes, 232 bytes in all.
  EXPECT_EQ(bytes, TrendBytes(0, 10, 0, VT_R8, 8));
  // Nothing else is left in the directory: no temporary file.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.join("a/b/c"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(TrendFileLayout, CreateRefusesBadShapesAndExistingFiles) {
  TempDir dir;
  const std::string path = dir.join("item");
  EXPECT_EQ(QRVSCreateTrendFile(nullptr, VT_R8, 8, 10), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile("", VT_R8, 8, 10), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 0), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 9, 10), kQRVSBadArgument);
  EXPECT_EQ(QRVSCreateTrendFile(path.c_str(), VT_BSTR, 257, 10), kQRVSBadArgument);
  // A path that ends in a slash names no file, so it counts as a bad argument and not as a missing
  // path.
  EXPECT_EQ(QRVSCreateTrendFile((dir.path() + "/sub/").c_str(), VT_R8, 8, 10), kQRVSBadArgument);
  // The refused shapes above used this path, and none of them may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Type, record count and contents all differ from what the next call asks for, so even a partial
  // overwrite would show in the comparison.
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
  // The directory p is missing too, so the threads also race to create it, and losing that race
  // must not turn into an error.
  const std::string path = dir.join("p/item");
  std::vector<HRESULT> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of a vector that already has its full size, so the results need no lock.
    threads.emplace_back([&, i] { results[i] = QRVSCreateTrendFile(path.c_str(), VT_I4, 4, 1000); });
  }
  // The results may be read only after every thread has been joined.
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
  EXPECT_EQ(trendtest::ReadBytes(path), TrendBytes(0, 1000, 0, VT_I4, 4));
}

// ---- Writes --------------------------------------------------------------------

TEST(TrendFileWrite, ImageWritesAndRecordWritesReachTheFile) {
  TempDir dir;
  const std::string path = dir.join("w");
  std::vector<uint8_t> original = TrendBytes(0, 4, 0, VT_I4, 4);
  // Bytes 16 to 31 become 0xB0 to 0xBF. A write that rebuilt the head with zeros there would be
  // caught by the comparison further down.
  for (int i = 16; i < 32; ++i) original[i] = static_cast<uint8_t>(0xA0 + i);  // reserved bytes
  WriteBytes(path, original);
  {
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
    // Straight into the image: record 3's status and time.
    file.RecordAt(3)[kQRVSTrRecStatus] = 0x80;
    // Times are stored low byte first and the other three bytes are already 0, so this one byte
    // sets the time to 42.
    file.RecordAt(3)[kQRVSTrRecTime] = 0x2A;
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.quality = 0xC0;
    rec.recordTime = 100;
    rec.value[0] = 1;
    rec.value[3] = 4;
    rec.value[4] = 0xEE;  // beyond valueSize: not written
    // Writing a record by its number leaves nextRecord at 0, which is why the append that follows
    // lands in slot 0 and not in slot 2.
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
  EXPECT_TRUE(std::equal(bytes.begin() + 16, bytes.begin() + 32, original.begin() + 16))
      << "reserved head bytes are kept";
  // Both slots got the same record, one through WriteRecord and one through AppendRecord, so they
  // must hold the same bytes. They start at 32 and 48.
  for (size_t slot : {0u, 1u}) {
    const size_t at = 32 + slot * 16;
    EXPECT_EQ(bytes[at], 0x80);
    EXPECT_EQ(Get32(bytes, at + 4), 0xC0u);
    EXPECT_EQ(Get32(bytes, at + 8), 100u);
    // The value bytes 1, 0, 0, 4 read low byte first give 0x04000001.
    EXPECT_EQ(Get32(bytes, at + 12), 0x04000001u);
  }
  // Byte 64 comes right after slot 1's value. Had the fifth value byte, 0xEE, been written, it
  // would have landed here.
  EXPECT_EQ(bytes[32 + 2 * 16], 0);
  EXPECT_EQ(bytes[32 + 3 * 16], 0x80);
  EXPECT_EQ(Get32(bytes, 32 + 3 * 16 + 8), 0x2Au);

  CQRVSTrendFileAccess again;
  ASSERT_EQ(again.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileDataRecVal rec{};
  ASSERT_EQ(again.ReadRecord(3, &rec), S_OK);
  EXPECT_EQ(rec.recordTime, 0x2A);
  DWORD base = 0;
  // Slots 1 and 3 have status 0x80 as well. The answer is slot 0 because it lies just before
  // nextRecord, which is now 1.
  ASSERT_TRUE(again.GetBaseRecordNo(&base, 0x80));
  EXPECT_EQ(base, 0u);  // the append is the newest
}

TEST(TrendFileWrite, AppendWrapsTheRingAndTheCounter) {
  TempDir dir;
  const std::string path = dir.join("w");
  // Both counters start at their last value: nextRecord is 2 of 3 slots, and appendCount is the
  // largest 32-bit number.
  WriteBytes(path, TrendBytes(2, 3, 0xFFFFFFFFu, VT_UI1, 1));
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileDataRecVal rec{};
  rec.status = 0x80;
  ASSERT_EQ(file.AppendRecord(&rec), S_OK);
  ASSERT_EQ(file.AppendRecord(&rec), S_OK);
  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  // The first append fills slot 2 and takes nextRecord from 2 to 0, and the second fills slot 0
  // and takes it to 1. Meanwhile appendCount goes from 0xFFFFFFFF to 0 and then to 1.
  EXPECT_EQ(head.nextRecord, 1u);  // slots 2 and 0 were written
  EXPECT_EQ(head.appendCount, 1u);
  EXPECT_EQ(file.RecordAt(2)[0], 0x80);
  EXPECT_EQ(file.RecordAt(0)[0], 0x80);
  // Slot 1 is the next to be written, so its status must still be 0.
  EXPECT_EQ(file.RecordAt(1)[0], 0);
}

TEST(TrendFileWrite, HeadAndNullWrites) {
  TempDir dir;
  const std::string path = dir.join("w");
  // Slots 0 and 1 are filled and slot 2 is zero. Each record takes 12 + 2 = 14 bytes.
  WriteBytes(path, TrendBytes(1, 3, 7, VT_I2, 2, {{0x80, 0xC0, 5, {1, 2}}, {0x80, 0xC0, 6, {3, 4}}}));
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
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

  // nextRecord is now 2, so slot 1 is the newest record. Emptying it moves the base record back to
  // slot 0.
  ASSERT_EQ(file.WriteNullVal(1), S_OK);
  EXPECT_EQ(file.WriteNullVal(3), kQRVSBadArgument);
  DWORD base = 0;
  ASSERT_TRUE(file.GetBaseRecordNo(&base, 0x80));
  EXPECT_EQ(base, 0u);  // the emptied slot belongs to no status
  ASSERT_EQ(file.Close(), S_OK);

  const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
  // The accepted head is in the file, the refused ones left no trace, and WriteNullVal moved
  // neither nextRecord nor appendCount.
  EXPECT_EQ(Get32(bytes, 0), 2u);
  EXPECT_EQ(Get32(bytes, 4), 3u);
  EXPECT_EQ(Get32(bytes, 8), 8u);
  EXPECT_EQ(Get16(bytes, 12), VT_I2);
  // Slot 1 covers bytes 46 to 59. An emptied slot is zero throughout, not just in its status.
  const std::vector<uint8_t> slot1(bytes.begin() + 32 + 14, bytes.begin() + 32 + 28);
  EXPECT_EQ(slot1, std::vector<uint8_t>(14, 0));
  EXPECT_EQ(bytes[32 + 12], 1);  // slot 0 untouched
}

TEST(TrendFileWrite, ReadAccessRefusesEveryWrite) {
  TempDir dir;
  const std::string path = dir.join("r");
  const std::vector<uint8_t> original = TrendBytes(0, 2, 0, VT_I4, 4);
  WriteBytes(path, original);
  CQRVSTrendFileAccess file;
  tagQRVSTrFileDataRecVal rec{};
  tagQRVSTrFileHead head{};
  // With nothing open the answer is kQRVSInvalidHandle. It becomes kQRVSAccessDenied only once a
  // file is open for reading.
  EXPECT_EQ(file.AppendRecord(&rec), kQRVSInvalidHandle);  // nothing open
  EXPECT_EQ(file.ReadFileHead(&head), kQRVSInvalidHandle);
  EXPECT_EQ(file.ReadRecord(0, &rec), kQRVSInvalidHandle);
  ASSERT_EQ(file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  // The head comes from the file itself and so fits it. When WriteFileHead refuses it below, the
  // access is the only reason left.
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
    // The helper also reports the lock as held while only readers have the file open.
    EXPECT_TRUE(trendtest::WriterLockHeld(one));
    ASSERT_EQ(reader.Close(), S_OK);
    // Closing one reader must not give up the hold of the other. The lock goes only when reader2
    // is destroyed at the end of the block.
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
  TempDir dir;
  const std::string path = dir.join("item");
  WriteBytes(path, TrendBytes(0, 2, 0, VT_I4, 4));
  // Runs both orders, since each kind of access has to keep the other out.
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
      // Open returns only when this thread has got the file. If the flag is still false at that
      // point, both objects had the file at once.
      if (!firstClosed.load()) openedBeforeClose = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to get it wrong
    // Set before Close, not after. Close is what lets the second thread go on, and if the flag
    // came later that thread could find it false although it had waited correctly.
    firstClosed = true;
    ASSERT_EQ(first.Close(), S_OK);
    // Joined before the result is read, and before the variables that the thread uses by reference
    // go out of scope.
    second.join();
    EXPECT_FALSE(openedBeforeClose.load());
  }
}

// Two threads, each with its own object, take turns appending 1000 records
// each, in short sessions: every record lands, none is lost or doubled.
TEST(TrendFileLock, TwoWritersTakeTurns) {
  TempDir dir;
  const std::string path = dir.join("shared");
  // 4096 slots are more than the 2000 appends, so the ring does not wrap and slot r holds append
  // number r, counted from 0.
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_I4, 4, 4096), S_OK);
  auto writer = [&](int id) {
    CQRVSTrendFileAccess file;
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    // The quality field carries the writer's number, so each record can be traced to its thread
    // afterwards.
    rec.quality = static_cast<uint32_t>(id);
    // 50 sessions of 20 appends make 1000 records. Closing after each session lets the other
    // writer in, so every Open has to pick up a head that the other may have moved on.
    for (int session = 0; session < 50; ++session) {
      ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
      for (int i = 0; i < 20; ++i) {
        // Numbers each writer's records from 0 to 999. Session 3 with i = 5 gives 65.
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
  EXPECT_EQ(head.nextRecord, 2000u);
  // Pairs of writer and time. A doubled record would collapse into one entry, so 2000 entries from
  // 2000 slots mean that each record landed exactly once.
  std::set<std::pair<uint32_t, int>> seen;
  // Indexed by writer number, so element 0 is not used. Starting at -1 lets the first time, 0,
  // count as an increase.
  int last[3] = {-1, -1, -1};
  for (DWORD r = 0; r < 2000; ++r) {
    tagQRVSTrFileDataRecVal rec{};
    ASSERT_EQ(file.ReadRecord(r, &rec), S_OK);
    ASSERT_EQ(rec.status, 0x80) << r;
    // Has to stop the test, because quality is used as an index into last right after this.
    ASSERT_TRUE(rec.quality == 1 || rec.quality == 2) << r;
    EXPECT_GT(rec.recordTime, last[rec.quality]) << "each writer's records stay in order";
    last[rec.quality] = rec.recordTime;
    seen.insert({rec.quality, rec.recordTime});
  }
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
  // The pipe carries one byte from the child to say that it has the file open. Without it the
  // parent could open first, and nothing would be waited for.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CQRVSTrendFileAccess file;
    // The child reports by exit code, 1 to 4 for the step that failed. It leaves through _exit, so
    // the copied TempDir is not destroyed there and the test program's own exit work does not run
    // twice.
    if (file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0) != S_OK) _exit(1);
    const char go = 'g';
    if (write(ready[1], &go, 1) != 1) _exit(2);
    // The append comes well after the signal, so a parent that did not wait would find appendCount
    // still at 0.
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
  // Blocks until the child has closed the file. The child's append must then be visible here.
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  tagQRVSTrFileHead head{};
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  EXPECT_EQ(head.appendCount, 1u);
  tagQRVSTrFileDataRecVal rec{};
  ASSERT_EQ(file.ReadRecord(0, &rec), S_OK);
  EXPECT_EQ(rec.recordTime, 77);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended normally, so that is checked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
#endif
}

// ---- Append-only objects and the change stamp -------------------------------------

TEST(TrendFileAppendOnly, RefusesEveryWriteButAppends) {
  TempDir dir;
  const std::string path = dir.join("a");
  WriteBytes(path, TrendBytes(0, 4, 0, VT_I4, 4));
  CQRVSTrendFileAccess file;
  // The access is still read and write; the flag alone narrows the object to appends.
  ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, kQRVSOpenAppendOnly), S_OK);
  tagQRVSTrFileDataRecVal rec{};
  rec.status = 0x80;
  rec.recordTime = 10;
  EXPECT_EQ(file.WriteRecord(1, &rec), kQRVSAccessDenied);
  EXPECT_EQ(file.WriteNullVal(1), kQRVSAccessDenied);
  tagQRVSTrFileHead head;
  ASSERT_EQ(file.ReadFileHead(&head), S_OK);
  // The head is the file's own and unchanged, yet it is refused, because the object may change the
  // head only through AppendRecord.
  EXPECT_EQ(file.WriteFileHead(&head), kQRVSAccessDenied);
  EXPECT_EQ(file.AppendRecord(&rec), S_OK);
  ASSERT_EQ(file.Close(), S_OK);
  const std::vector<uint8_t> bytes = trendtest::ReadBytes(path);
  EXPECT_EQ(Get32(bytes, 0), 1u);            // nextRecord
  EXPECT_EQ(bytes[32 + 16], 0);              // slot 1 untouched
  EXPECT_EQ(Get32(bytes, 32 + 8), 10u);      // slot 0 appended
}

// The stamp a reader gets tells a file whose last writer was an append-only
// object of this process from one written since by anything else, and the
// epoch changes whenever records may have been written in place.
TEST(TrendFileChangeStamp, TellsAppendsOfThisProcessFromOtherWrites) {
  QRK_SKIP_ON_WINDOWS("no file identity in the stat data: GetChangeStamp answers E_NOTIMPL");
  TempDir dir;
  const std::string path = dir.join("s");
  WriteBytes(path, TrendBytes(0, 8, 0, VT_I4, 4));
  // Takes the stamp through a new reading object each time, which its destructor closes on return,
  // so no lock is left to block the next writer.
  auto stampOf = [&] {
    CQRVSTrendFileAccess file;
    EXPECT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
    tagQRVSTrChangeStamp s{};
    EXPECT_EQ(file.GetChangeStamp(&s), S_OK);
    return s;
  };
  auto append = [&](DWORD flags) {
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, flags), S_OK);
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.recordTime = 20;
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
  };
  const tagQRVSTrChangeStamp fresh = stampOf();
  // The file has so far been written only by WriteBytes, not through a trend file object, so it
  // does not count as ours.
  EXPECT_FALSE(fresh.lastWriteOurs);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(fresh.inode, static_cast<uint64_t>(st.st_ino));
  // 32 head bytes and 8 records of 16 bytes, 160 in all.
  EXPECT_EQ(fresh.size, 32u + 8u * 16u);

  append(kQRVSOpenAppendOnly);
  const tagQRVSTrChangeStamp first = stampOf();
  EXPECT_TRUE(first.lastWriteOurs);
  EXPECT_NE(first.epoch, 0u);
  append(kQRVSOpenAppendOnly);
  const tagQRVSTrChangeStamp second = stampOf();
  EXPECT_TRUE(second.lastWriteOurs);
  EXPECT_EQ(second.epoch, first.epoch) << "appends after appends of this process keep the epoch";
  // The epoch stays but the time moves, so a reader can tell that records were added and that the
  // older ones were not rewritten.
  EXPECT_NE(second.modifiedNs, first.modifiedNs);

  // Another writer (here a plain write, as another program's): the times
  // are no longer ours, and the next append-only object gives a new epoch.
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t deleted = 1;
    // Offset 32 is the status byte of slot 0, which the first append had set to 0x80. A record
    // that was already there changes in place, which is the case the epoch has to reveal.
    ASSERT_EQ(::pwrite(fd, &deleted, 1, 32), 1);
    ::close(fd);
  }
  EXPECT_FALSE(stampOf().lastWriteOurs);
  append(kQRVSOpenAppendOnly);
  const tagQRVSTrChangeStamp afterOther = stampOf();
  EXPECT_TRUE(afterOther.lastWriteOurs);
  // After this append the last write is ours again, so lastWriteOurs alone would hide the write in
  // between. Only the new epoch shows it.
  EXPECT_NE(afterOther.epoch, second.epoch);

  // An object that may write in place gives a new epoch at its Open.
  append(0);
  const tagQRVSTrChangeStamp inPlace = stampOf();
  EXPECT_FALSE(inPlace.lastWriteOurs);
  EXPECT_NE(inPlace.epoch, afterOther.epoch);
}

}  // namespace
