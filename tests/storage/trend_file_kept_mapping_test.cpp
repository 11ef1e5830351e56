// Trend file mappings kept across reader objects: reused while the file is
// the one mapped, never once it was replaced, resized or a page of the
// mapping vanished, and bounded by files and bytes with the least recently
// used dropped first, a mapping in use staying mapped until its last user
// closes. Whether an address is still mapped is asked of the system
// (msync answers ENOMEM for an address nothing maps).
#include <gtest/gtest.h>

#include "windows_skip.h"

#if defined(_WIN32)

// On Windows a mapped file can be neither shortened nor deleted, so every
// object maps the file for itself there.
TEST(TrendFileKeptMapping, NotApplicableOnWindows) {
  QRK_SKIP_ON_WINDOWS("mappings are not kept: they would keep the file from being shortened or deleted");
}

#else

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "QRVSvrCmn.h"
#include "trend_test_files.h"

namespace {

using trendtest::RawRecord;
using trendtest::TempDir;
using trendtest::TrendBytes;
using trendtest::WriteBytes;

constexpr DWORD kRead = kQRVSGenericRead;
constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;
// The bounds of the kept mappings, as documented.
constexpr size_t kKeptFiles = 64;
constexpr uint64_t kKeptBytes = sizeof(void*) >= 8 ? uint64_t{1} << 30 : uint64_t{128} << 20;

bool Mapped(const void* address) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  if (msync(start, page, MS_ASYNC) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

// `count` valid VT_R8 records, full ring, times `firstTime` + slot.
std::vector<uint8_t> Ring(uint32_t count, int32_t firstTime) {
  std::vector<RawRecord> records;
  for (uint32_t r = 0; r < count; ++r) {
    records.push_back({0x80, 0xC0, firstTime + static_cast<int32_t>(r), {static_cast<uint8_t>(r)}});
  }
  return TrendBytes(0, count, count, VT_R8, 8, records);
}

int32_t TimeAt(const CQRVSTrendFileAccess& file, DWORD slot) {
  tagQRVSTrFileDataRecVal rec{};
  EXPECT_EQ(file.ReadRecord(slot, &rec), S_OK);
  return rec.recordTime;
}

// Opens `path` for reading and returns its image, having closed it again.
uint8_t* ReadOnce(const std::string& path) {
  CQRVSTrendFileAccess file;
  EXPECT_EQ(file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  uint8_t* image = file.fileImage;
  EXPECT_EQ(file.Close(), S_OK);
  return image;
}

}  // namespace

// Readers after the first use the mapping it made, and see through it what
// a writer wrote since, in place and appended.
TEST(TrendFileKeptMapping, ReusedAcrossReadersAndSeesEveryWrite) {
  TempDir dir;
  const std::string path = dir.join("item");
  WriteBytes(path, Ring(600, 1000));  // three pages
  uint8_t* const image = ReadOnce(path);
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(Mapped(image)) << "kept after the reader closed";
  {
    CQRVSTrendFileAccess second;
    ASSERT_EQ(second.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
    EXPECT_EQ(second.fileImage, image);
    EXPECT_EQ(TimeAt(second, 599), 1599);
    // A reader of its own descriptor and lock: a writer still waits for it.
    EXPECT_TRUE(trendtest::WriterLockHeld(path));
  }
  EXPECT_FALSE(trendtest::WriterLockHeld(path)) << "no lock stays with the kept mapping";

  CQRVSTrendFileAccess writer;
  ASSERT_EQ(writer.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  EXPECT_NE(writer.fileImage, image) << "writers map the file for themselves";
  tagQRVSTrFileDataRecVal rec{};
  rec.status = 0x80;
  rec.quality = 0xC0;
  rec.recordTime = 5000;
  ASSERT_EQ(writer.AppendRecord(&rec), S_OK);  // slot 0
  rec.recordTime = 4000;
  ASSERT_EQ(writer.WriteRecord(300, &rec), S_OK);
  ASSERT_EQ(writer.Close(), S_OK);

  CQRVSTrendFileAccess third;
  ASSERT_EQ(third.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  EXPECT_EQ(third.fileImage, image);
  EXPECT_EQ(third.NextRecord(), 1u);
  EXPECT_EQ(TimeAt(third, 0), 5000);
  EXPECT_EQ(TimeAt(third, 300), 4000);
  EXPECT_EQ(TimeAt(third, 301), 1301);
  EXPECT_EQ(third.Close(), S_OK);
}

struct ChangeCase {
  const char* name;
  bool rename;             // a new file renamed over the name (another inode)
  uint32_t records;        // of the file afterwards
  uint16_t dataType;
  uint16_t valueSize;
  bool pinnedCloseFails;   // the reader that had it open sees the change
};

// The file under the name is no longer the one mapped: another file renamed
// over it, or the same file rewritten in place with more or fewer records or
// another shape of the same size. The next reader maps the file anew and
// reads what it holds now; the old mapping goes once its reader closes.
TEST(TrendFileKeptMapping, NotReusedOnceTheFileIsReplacedOrResized) {
  const ChangeCase cases[] = {
      {"replaced", true, 600, VT_R8, 8, false},
      {"grown", false, 900, VT_R8, 8, true},
      {"shrunk", false, 300, VT_R8, 8, true},
      // 600 records of 20 bytes and 200 of 60: the same size.
      {"same_size_other_shape", false, 200, VT_BSTR, 48, true},
  };
  TempDir dir;
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.join(c.name);
    WriteBytes(path, Ring(600, 1000));
    CQRVSTrendFileAccess pinned;  // keeps the old mapping mapped
    ASSERT_EQ(pinned.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
    uint8_t* const old = pinned.fileImage;

    std::vector<RawRecord> records;
    for (uint32_t r = 0; r < c.records; ++r) records.push_back({0x80, 0xC0, 7000 + static_cast<int32_t>(r), {}});
    const std::vector<uint8_t> bytes = TrendBytes(0, c.records, c.records, c.dataType, c.valueSize, records);
    if (c.rename) {
      WriteBytes(path + ".new", bytes);
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    } else {
      WriteBytes(path, bytes);
    }

    CQRVSTrendFileAccess next;
    ASSERT_EQ(next.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
    EXPECT_NE(next.fileImage, old);
    EXPECT_EQ(next.RecordCount(), c.records);
    EXPECT_EQ(next.DataType(), c.dataType);
    EXPECT_EQ(next.ValueSize(), c.valueSize);
    EXPECT_EQ(TimeAt(next, c.records - 1), 7000 + static_cast<int32_t>(c.records) - 1);
    uint8_t* const current = next.fileImage;
    EXPECT_EQ(next.Close(), S_OK);

    EXPECT_TRUE(Mapped(old)) << "in use by the reader that has it open";
    EXPECT_EQ(pinned.Close(), c.pinnedCloseFails ? kQRVSBadFormat : S_OK);
    EXPECT_FALSE(Mapped(old)) << "dropped: unmapped when its last reader closed";
    EXPECT_EQ(ReadOnce(path), current) << "the new mapping is the one kept";
  }
}

// A reader touched pages of a file shortened under it: the guard put zero
// pages in its mapping. The file regains its bytes (same inode and size), but
// that mapping is not the file any more and no later reader gets it.
TEST(TrendFileKeptMapping, AMappingTheGuardMarkedIsNeverReused) {
  TempDir dir;
  const std::string path = dir.join("item");
  const std::vector<uint8_t> bytes = Ring(2000, 1000);  // ten pages
  WriteBytes(path, bytes);
  CQRVSTrendFileAccess faulted;
  ASSERT_EQ(faulted.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  uint8_t* const old = faulted.fileImage;
  ASSERT_EQ(::truncate(path.c_str(), 32), 0);
  EXPECT_EQ(TimeAt(faulted, 1999), 0) << "a vanished page reads as zeros";
  EXPECT_EQ(faulted.CheckUnchanged(), kQRVSBadFormat);
  WriteBytes(path, bytes);

  CQRVSTrendFileAccess next;
  ASSERT_EQ(next.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  EXPECT_NE(next.fileImage, old);
  EXPECT_EQ(TimeAt(next, 1999), 2999) << "the file's record, not the zero page";
  EXPECT_EQ(next.CheckUnchanged(), S_OK);
  EXPECT_EQ(faulted.Close(), kQRVSBadFormat) << "the marked mapping is still answered as changed";
  EXPECT_FALSE(Mapped(old));
  EXPECT_EQ(next.Close(), S_OK);

  CQRVSTrendFileAccess later;
  ASSERT_EQ(later.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  EXPECT_EQ(TimeAt(later, 1999), 2999);
  EXPECT_EQ(later.Close(), S_OK);
}

// More files than are kept: the least recently used goes first; one in use
// by a reader stays mapped (and reads right) until that reader closes.
TEST(TrendFileKeptMapping, BoundedByFilesLeastRecentlyUsedFirst) {
  TempDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i <= kKeptFiles + 1; ++i) {
    paths.push_back(dir.join("item" + std::to_string(i)));
    WriteBytes(paths.back(), Ring(4, 1000 + static_cast<int32_t>(10 * i)));
  }
  CQRVSTrendFileAccess pinned;
  ASSERT_EQ(pinned.Open(paths[0].c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  uint8_t* const first = pinned.fileImage;
  std::vector<uint8_t*> images(paths.size(), nullptr);
  for (size_t i = 1; i <= kKeptFiles; ++i) images[i] = ReadOnce(paths[i]);
  // 65 files read: the pinned one, least recently used, is out of the table.
  EXPECT_TRUE(Mapped(first));
  EXPECT_EQ(TimeAt(pinned, 3), 1003);
  EXPECT_EQ(pinned.Close(), S_OK);
  EXPECT_FALSE(Mapped(first)) << "dropped while in use: unmapped as its reader closed";
  EXPECT_TRUE(Mapped(images[1]));
  EXPECT_EQ(ReadOnce(paths[1]), images[1]) << "still kept, and now the most recently used";

  images.back() = ReadOnce(paths.back());
  EXPECT_FALSE(Mapped(images[2])) << "the least recently used, unused: unmapped at once";
  EXPECT_TRUE(Mapped(images[1]));
  EXPECT_TRUE(Mapped(images.back()));
  EXPECT_EQ(ReadOnce(paths.back()), images.back());
}

namespace {

// A file of `bytes` bytes (rounded up to whole records) in the trend layout,
// a hole after the head: as cheap to make and to map as a small one.
std::string SparseRing(const TempDir& dir, const std::string& name, uint64_t bytes) {
  const std::string path = dir.join(name);
  const uint32_t count = static_cast<uint32_t>((bytes - 32 + 19) / 20);
  std::vector<uint8_t> head = TrendBytes(0, 1, 0, VT_R8, 8);
  head.resize(32);
  trendtest::Put32(head, 4, count);
  WriteBytes(path, head);
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(32 + uint64_t{20} * count)), 0);
  return path;
}

}  // namespace

// More bytes than are kept: the least recently used goes until the new one
// fits; a file larger than the whole bound is mapped for its reader alone.
TEST(TrendFileKeptMapping, BoundedByBytes) {
  TempDir dir;
  const uint64_t third = kKeptBytes / 3 + 4096;
  const std::string a = SparseRing(dir, "a", third);
  const std::string b = SparseRing(dir, "b", third);
  const std::string c = SparseRing(dir, "c", third);
  const std::string huge = SparseRing(dir, "huge", kKeptBytes + 4096);

  CQRVSTrendFileAccess pinned;
  ASSERT_EQ(pinned.Open(a.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  uint8_t* const imageA = pinned.fileImage;
  uint8_t* const imageB = ReadOnce(b);
  uint8_t* const imageC = ReadOnce(c);  // three thirds do not fit: a goes
  EXPECT_TRUE(Mapped(imageA));
  EXPECT_EQ(pinned.Close(), S_OK);
  EXPECT_FALSE(Mapped(imageA));
  EXPECT_TRUE(Mapped(imageB));
  EXPECT_TRUE(Mapped(imageC));

  uint8_t* const imageHuge = ReadOnce(huge);
  ASSERT_NE(imageHuge, nullptr);
  EXPECT_FALSE(Mapped(imageHuge)) << "larger than the bound: not kept";
  EXPECT_TRUE(Mapped(imageB)) << "and nothing dropped for it";
  EXPECT_TRUE(Mapped(imageC));
}

#endif
