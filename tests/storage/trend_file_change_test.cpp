// Trend files that change under an open object (shortened, replaced, head
// rewritten by a program that ignores the lock), files that cannot be
// created on a full disk, the file locks, links, and the SIGBUS guard's
// chaining to the host's handler.
#include <gtest/gtest.h>

#include "windows_skip.h"

#if defined(_WIN32)

// Windows refuses to shorten a file that is mapped and enforces the file
// locks on every other handle, so none of these changes can be made there.
TEST(TrendFileChanged, NotApplicableOnWindows) {
  QRK_SKIP_ON_WINDOWS("a mapped file cannot be shortened and locked bytes cannot be written by others");
}

#else

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

// A file of `count` valid VT_R8 records spanning several pages, full ring
// (nextRecord 0), times 1000 + slot.
std::vector<uint8_t> FullRing(uint32_t count) {
  std::vector<RawRecord> records;
  for (uint32_t r = 0; r < count; ++r) {
    records.push_back({0x80, 0xC0, static_cast<int32_t>(1000 + r), {static_cast<uint8_t>(r)}});
  }
  return TrendBytes(0, count, count, VT_R8, 8, records);
}

// Walks every valid record newest to oldest, touching each record's bytes;
// the number of records seen.
uint32_t WalkAll(const CQRVSTrendFileAccess& file) {
  DWORD base = 0;
  if (!file.GetBaseRecordNo(&base, kQRVSStatusValid)) return 0;
  uint32_t seen = 0;
  volatile uint8_t sink = 0;
  DWORD current = base;
  do {
    const uint8_t* p = file.RecordAt(current);
    for (uint32_t i = 0; i < file.RecordSize(); ++i) sink = static_cast<uint8_t>(sink + p[i]);
    ++seen;
  } while (file.GetRecordNoforDir(current, base, FALSE, &current, FALSE, kQRVSStatusValid));
  return seen;
}

void Truncate(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

void PutAt(const std::string& path, off_t offset, const void* bytes, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size));
  ::close(fd);
}

constexpr uint32_t kRing = 2000;  // 40 KB: ten pages

struct ShortenCase {
  const char* name;
  off_t size;           // bytes left
  bool headPageGone;    // the head's page vanished: the next append sees it
};

// Shortened while open: the walk runs over zeros instead of dying, and the
// object reports the change; a writer writes nothing more.
TEST(TrendFileChanged, ShortenedUnderAnOpenObjectIsReportedNotFollowed) {
  const ShortenCase cases[] = {
      {"to_nothing", 0, true},
      {"to_the_head", 32, false},
      {"to_half", 32 + 20 * kRing / 2, false},
      {"by_one_byte", 32 + 20 * kRing - 1, false},
  };
  TempDir dir;
  for (const ShortenCase& c : cases) {
    for (DWORD access : {kRead, kReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (access == kRead ? " read" : " write"));
      const std::string path = dir.join(c.name);
      WriteBytes(path, FullRing(kRing));
      CQRVSTrendFileAccess file;
      ASSERT_EQ(file.Open(path.c_str(), 0, access, kQRVSOpenExisting, 0), S_OK);
      ASSERT_EQ(file.CheckUnchanged(), S_OK);
      Truncate(path, c.size);

      EXPECT_LE(WalkAll(file), kRing);  // the process lives
      EXPECT_EQ(file.CheckUnchanged(), kQRVSBadFormat);
      tagQRVSTrFileHead head{};
      ASSERT_EQ(file.ReadFileHead(&head), S_OK);
      EXPECT_EQ(head.recordCount, kRing);  // the shape Open checked
      if (access == kReadWrite) {
        // The walk touched a vanished page in every case but the last, whose
        // pages are all still there: an append learns of it from the fault,
        // Close (below) from the size.
        tagQRVSTrFileDataRecVal rec{};
        rec.status = 0x80;
        rec.recordTime = 5000;
        const bool faulted = c.headPageGone || c.size < 32 + 20 * kRing - 4096;
        EXPECT_EQ(file.AppendRecord(&rec), faulted ? kQRVSBadFormat : S_OK);
        EXPECT_EQ(file.NextRecord(), faulted ? 0u : 1u);
        EXPECT_EQ(file.WriteFileHead(&head), kQRVSBadFormat);
      }
      EXPECT_EQ(file.Close(), kQRVSBadFormat);
      EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(c.size))
          << "nothing may grow the file back";
    }
  }
}

// Replaced the way cp does it (truncated, then written anew) with a file of
// another shape and the same size: the object keeps the shape it checked.
TEST(TrendFileChanged, ReplacedByAnotherShapeKeepsTheCheckedShape) {
  TempDir dir;
  const std::string path = dir.join("item");
  // 16 records of VT_R8 (20 bytes) and 5 of VT_BSTR with 52-byte values
  // (64 bytes) have the same size: 32 + 320.
  WriteBytes(path, TrendBytes(3, 16, 3, VT_R8, 8));
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
  std::vector<RawRecord> other(5, RawRecord{0x80, 0xC0, 7, std::vector<uint8_t>(52, 'x')});
  WriteBytes(path, TrendBytes(1, 5, 0, VT_BSTR, 52, other));

  EXPECT_EQ(file.DataType(), VT_R8);
  EXPECT_EQ(file.ValueSize(), 8);
  EXPECT_EQ(file.RecordCount(), 16u);
  EXPECT_EQ(file.NextRecord(), 3u);
  tagQRVSTrFileDataRecVal rec{};
  ASSERT_EQ(file.ReadRecord(15, &rec), S_OK);
  EXPECT_EQ(rec.dataType, VT_R8);
  EXPECT_EQ(rec.valueSize, 8);
  EXPECT_EQ(file.CheckUnchanged(), kQRVSBadFormat);
  EXPECT_EQ(file.Close(), kQRVSBadFormat);
}

struct HeadFieldCase {
  const char* name;
  off_t offset;
  std::vector<uint8_t> bytes;
};

// A program that ignores the lock rewrites one field of the head while a
// writer has the file: the next append refuses and writes no record.
TEST(TrendFileChanged, HeadRewrittenUnderAWriterStopsTheAppends) {
  const HeadFieldCase cases[] = {
      {"next_record_far_out", 0, {0x00, 0x00, 0x00, 0x40}},
      {"next_record_another_slot", 0, {0x05, 0x00, 0x00, 0x00}},
      {"record_count", 4, {0x01, 0x00, 0x00, 0x00}},
      {"data_type", 12, {VT_BSTR, 0x00}},
      {"value_size", 14, {0x00, 0x01}},
  };
  TempDir dir;
  for (const HeadFieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.join(c.name);
    WriteBytes(path, TrendBytes(2, 8, 2, VT_R8, 8));
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
    tagQRVSTrFileDataRecVal rec{};
    rec.status = 0x80;
    rec.quality = 0xC0;
    rec.recordTime = 100;
    ASSERT_EQ(file.AppendRecord(&rec), S_OK);  // slot 2
    PutAt(path, c.offset, c.bytes.data(), c.bytes.size());
    const std::vector<uint8_t> before = trendtest::ReadBytes(path);

    rec.recordTime = 101;
    EXPECT_EQ(file.AppendRecord(&rec), kQRVSBadFormat);
    EXPECT_EQ(file.NextRecord(), 3u);
    EXPECT_EQ(file.Close(), kQRVSBadFormat);
    EXPECT_EQ(trendtest::ReadBytes(path), before) << "no byte written after the change";
  }
}

// The blocks of a new file are allocated when it is made: no hole that a
// full disk could later turn into a fault.
TEST(TrendFileCreate, AllocatesEveryBlock) {
  TempDir dir;
  const std::string path = dir.join("item");
  ASSERT_EQ(QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 100000), S_OK);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32 + 20 * 100000);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, static_cast<int64_t>(st.st_size));
}

// A file that cannot get its blocks is not made: the creation fails with a
// write fault and leaves nothing behind (shown with a file size limit, the
// way a full disk refuses the blocks).
TEST(TrendFileCreate, NoRoomFailsTheCreationAndLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.join("sub/item");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    const HRESULT big = QRVSCreateTrendFile(path.c_str(), VT_R8, 8, 100000);  // 2 MB
    const bool left = std::filesystem::exists(path);
    const HRESULT small = QRVSCreateTrendFile((path + "2").c_str(), VT_R8, 8, 1000);
    _exit(big == kQRVSWriteFault && !left && small == S_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.join("sub"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "only the small file, no temporary one";
}

// Readers share the file, writers have it alone.
TEST(TrendFileLocks, ReadersShareWritersExclude) {
  TempDir dir;
  const std::string path = dir.join("item");
  WriteBytes(path, TrendBytes(0, 4, 0, VT_R8, 8));
  {
    CQRVSTrendFileAccess first, second;
    ASSERT_EQ(first.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);
    ASSERT_EQ(second.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0), S_OK);  // does not wait
    EXPECT_TRUE(trendtest::WriterLockHeld(path)) << "a writer must wait for the readers";
  }
  EXPECT_FALSE(trendtest::WriterLockHeld(path));
  CQRVSTrendFileAccess writer;
  ASSERT_EQ(writer.Open(path.c_str(), 0, kReadWrite, kQRVSOpenExisting, 0), S_OK);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0) << "a reader must wait for the writer";
  ::close(fd);
}

// A link as the file's own name is not followed, whatever it points to.
TEST(TrendFileOpen, DoesNotFollowALink) {
  TempDir dir;
  const std::string outside = dir.join("outside");
  WriteBytes(outside, TrendBytes(0, 4, 0, VT_R8, 8));
  const std::vector<uint8_t> before = trendtest::ReadBytes(outside);
  const std::string link = dir.join("link");
  const std::string dangling = dir.join("dangling");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(dir.join("nothing").c_str(), dangling.c_str()), 0);
  for (const std::string* path : {&link, &dangling}) {
    for (DWORD access : {kRead, kReadWrite}) {
      CQRVSTrendFileAccess file;
      EXPECT_EQ(file.Open(path->c_str(), 0, access, kQRVSOpenExisting, 0), kQRVSPathNotFound);
      EXPECT_EQ(file.fileImage, nullptr);
    }
  }
  EXPECT_EQ(trendtest::ReadBytes(outside), before);
  EXPECT_FALSE(std::filesystem::exists(dir.join("nothing")));
}

// ---- The guard leaves every other SIGBUS to the host ----------------------------
// Each case runs in a child of its own, so that the host's handler is in
// place before the guard is installed, as in a server that sets its
// handlers first.

// Maps a file, shortens it and touches the vanished page: a SIGBUS outside
// every trend file.
void FaultOutsideTheGuard(const std::string& dir) {
  const std::string path = dir + "/plain";
  WriteBytes(path, std::vector<uint8_t>(8192, 1));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  void* map = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(90);
  volatile uint8_t sink = static_cast<const uint8_t*>(map)[4096];
  (void)sink;
}

void OpenATrendFile(const std::string& dir) {
  const std::string path = dir + "/trend";
  WriteBytes(path, TrendBytes(0, 4, 0, VT_R8, 8));
  static CQRVSTrendFileAccess file;  // stays open and guarded
  if (file.Open(path.c_str(), 0, kRead, kQRVSOpenExisting, 0) != S_OK) _exit(91);
}

void HostHandler(int sig) { _exit(sig == SIGBUS ? 42 : 43); }

int RunChild(void (*body)(const std::string&), const std::string& dir) {
  const pid_t child = fork();
  if (child == 0) {
    body(dir);
    _exit(0);  // carried on as if nothing had happened
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(MapGuard, AFaultElsewhereReachesTheHostsHandler) {
  TempDir dir;
  const int status = RunChild(
      [](const std::string& d) {
        signal(SIGBUS, HostHandler);
        OpenATrendFile(d);
        FaultOutsideTheGuard(d);
      },
      dir.path());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(MapGuard, ASentSignalReachesTheHostsHandler) {
  TempDir dir;
  const int status = RunChild(
      [](const std::string& d) {
        signal(SIGBUS, HostHandler);
        OpenATrendFile(d);
        raise(SIGBUS);
      },
      dir.path());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

// With no handler of the host's (or a sanitizer's), a fault elsewhere ends
// the process as it would without the guard: it must not carry on.
TEST(MapGuard, AFaultElsewhereStillEndsAProcessWithoutHandler) {
  TempDir dir;
  for (auto body : {+[](const std::string& d) {
                      OpenATrendFile(d);
                      FaultOutsideTheGuard(d);
                    },
                    +[](const std::string& d) {
                      OpenATrendFile(d);
                      raise(SIGBUS);
                    }}) {
    const int status = RunChild(body, dir.path());
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the process carried on";
#if !defined(__SANITIZE_ADDRESS__)  // else the sanitizer's own handler ends it
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
#endif
  }
}

}  // namespace

#endif  // !_WIN32
