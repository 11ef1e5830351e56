// Message files that change under an open object (shortened, replaced, head
// rewritten by a program that ignores the lock), the locks, links and other
// things in the file's place, a full disk at creation, and a process killed
// between calls.
#include <gtest/gtest.h>

#include "windows_skip.h"

#if defined(_WIN32)

// Windows refuses to shorten a mapped file, enforces the locks on every other
// handle, and has neither fork nor unprivileged symbolic links.
TEST(MsgFileChanged, NotApplicableOnWindows) {
  QRK_SKIP_ON_WINDOWS("a mapped file cannot be shortened and locked bytes cannot be written by others");
}

#else

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "msg_test_files.h"

namespace {

using msgtest::AllOnes;
using msgtest::Append;
using msgtest::FileTimeOfSeconds;
using msgtest::kRead;
using msgtest::kReadWrite;
using msgtest::ReadRange;
using msgtest::Store;
using msgtest::Text;
using qrktest::W;
using msgtest::ZeroTime;

constexpr BYTE kCurrent = kQRVSMsgKindCurrent;

// A store of `count` messages at times 1000 + i with 1,000-unit texts
// (about 2 MB with the text area of 4 MB).
void Fill(const Store& s, int count, DWORD area = 4 * 1024 * 1024) {
  ASSERT_EQ(s.Create(static_cast<DWORD>(count), area), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  for (int i = 0; i < count; ++i) ASSERT_EQ(Append(f, 1000 + i, Text(1000, u'a' + i % 26)), S_OK);
  ASSERT_EQ(f.Close(), S_OK);
}

struct ShortenCase {
  const char* name;
  off_t size;
};

// Shortened while open: the reads run over zeros instead of dying, and
// every call from then on, and the close, report the change; a writer
// writes nothing more.
TEST(MsgFileChanged, ShortenedUnderAnOpenObjectIsReportedNotFollowed) {
  Store s;
  Fill(s, 1000);
  const auto full = msgtest::ReadBytes(s.path);
  const ShortenCase cases[] = {
      {"to_nothing", 0},
      {"to_the_head", 64},
      {"into_the_texts", static_cast<off_t>(64 + 32 * 1000 + 1000000)},
      {"by_one_byte", static_cast<off_t>(full.size() - 1)},
  };
  for (const ShortenCase& c : cases) {
    for (DWORD access : {kRead, kReadWrite}) {
      SCOPED_TRACE(std::string(c.name) + (access == kRead ? " read" : " write"));
      msgtest::WriteBytes(s.path, full);
      CQRVSMsgFileAccess f;
      ASSERT_EQ(f.CreateOpen(s.base.c_str(), access, kQRVSOpenExisting), S_OK);
      ASSERT_EQ(f.SetTimeRange(FileTimeOfSeconds(0), AllOnes(), TRUE), S_OK);
      ASSERT_EQ(::truncate(s.path.c_str(), c.size), 0);
      std::vector<FILETIME> t(1000);
      std::vector<DWORD> q(1000);
      std::vector<VARIANT> v(1000);
      DWORD n = 0;
      const HRESULT read = f.ReadAtTimeRange(1000, kCurrent, 0, &n, t.data(), q.data(), v.data());
      // The process lives; what was read cannot be trusted, and is not given.
      if (c.size < static_cast<off_t>(full.size() - 4096)) {
        EXPECT_EQ(read, kQRVSBadFormat);
        EXPECT_EQ(n, 0u);
      }
      for (DWORD i = 0; i < n; ++i) VariantClear(&v[i]);
      f.ReleaseTimeRange();
      EXPECT_EQ(f.CheckUnchanged(), kQRVSBadFormat);
      if (access == kReadWrite) {
        EXPECT_EQ(Append(f, 5000, W(u"late")), kQRVSBadFormat);
        tagQRVSMsgFileDataRec rec{};
        EXPECT_EQ(f.AppendMessage(rec, "late"), kQRVSBadFormat);
      }
      EXPECT_EQ(f.Close(), kQRVSBadFormat);
      EXPECT_EQ(std::filesystem::file_size(s.path), static_cast<uintmax_t>(c.size))
          << "nothing may grow the file back";
    }
  }
}

// Replaced the way cp does it, by a file of another shape and the same
// size: the object keeps the shape it checked and reports the change.
TEST(MsgFileChanged, ReplacedByAnotherShapeIsReported) {
  Store s;
  ASSERT_EQ(s.Create(8, msgtest::kSmallArea + 32 * 8), S_OK);  // same size as 16 entries
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  ASSERT_EQ(Append(f, 10, W(u"ten")), S_OK);
  msgtest::MsgImage other(16, msgtest::kSmallArea, 15);
  other.Add(14, 0, 20, W(u"other"));
  msgtest::WriteBytes(s.path, other.bytes);
  EXPECT_EQ(f.EntryCount(), 8u);
  EXPECT_EQ(f.CheckUnchanged(), kQRVSBadFormat);
  EXPECT_EQ(f.SetTimeRange(ZeroTime(), AllOnes(), TRUE), kQRVSBadFormat);
  EXPECT_EQ(Append(f, 30, W(u"thirty")), kQRVSBadFormat);
  EXPECT_EQ(f.DeleteAtTime(FileTimeOfSeconds(10)), kQRVSBadFormat);
  EXPECT_EQ(f.Close(), kQRVSBadFormat);
}

// A program that ignores the lock moves nextEntry under a writer: the next
// change refuses and writes no byte.
TEST(MsgFileChanged, HeadRewrittenUnderAWriterStopsTheChanges) {
  Store s;
  ASSERT_EQ(s.Create(8), S_OK);
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  ASSERT_EQ(Append(f, 10, W(u"ten")), S_OK);
  const int fd = ::open(s.path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint8_t next[4] = {5, 0, 0, 0};
  ASSERT_EQ(pwrite(fd, next, 4, 20), 4);
  ::close(fd);
  const auto before = msgtest::ReadBytes(s.path);
  EXPECT_EQ(Append(f, 20, W(u"twenty")), kQRVSBadFormat);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(W(u"x").c_str());
  EXPECT_EQ(f.ReplaceMessage(FileTimeOfSeconds(10), 1, &v), kQRVSBadFormat);
  VariantClear(&v);
  EXPECT_EQ(f.DeleteAtTime(FileTimeOfSeconds(10)), kQRVSBadFormat);
  EXPECT_EQ(f.Close(), kQRVSBadFormat);
  EXPECT_EQ(msgtest::ReadBytes(s.path), before) << "no byte written after the change";
}

TEST(MsgFileCreate, AllocatesEveryBlockAndNoRoomLeavesNoFile) {
  Store s;
  ASSERT_EQ(s.Create(10000, 4 * 1024 * 1024), S_OK);
  struct stat st;
  ASSERT_EQ(stat(s.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 + 32 * 10000 + 4 * 1024 * 1024);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, static_cast<int64_t>(st.st_size));

  // A file size limit refuses the blocks as a full disk would.
  const std::string path = s.dir.join("sub/Messages.dat");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    const HRESULT big = QRVSCreateMsgFile(path.c_str(), 1000, 2 * 1024 * 1024);
    const bool left = std::filesystem::exists(path);
    const HRESULT small = QRVSCreateMsgFile((path + "2").c_str(), 100, kQRVSMsgMinTextAreaSize);
    _exit(big == kQRVSWriteFault && !left && small == S_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.join("sub"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "only the small file, no temporary one";
}

bool AnyLockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

bool ExclusiveLockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST(MsgFileLocks, ReadersShareWritersExclude) {
  Store s;
  ASSERT_EQ(s.Create(8), S_OK);
  {
    CQRVSMsgFileAccess a, b;
    ASSERT_EQ(a.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
    ASSERT_EQ(b.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
    EXPECT_TRUE(AnyLockHeld(s.path));
    EXPECT_FALSE(ExclusiveLockHeld(s.path));
  }
  EXPECT_FALSE(AnyLockHeld(s.path)) << "closed objects hold nothing";
  CQRVSMsgFileAccess w;
  ASSERT_EQ(w.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
  EXPECT_TRUE(ExclusiveLockHeld(s.path));
}

// A delete on an object opened for reading waits for the other readers
// before it writes, and holds the exclusive lock afterwards.
TEST(MsgFileLocks, DeleteOnAReaderWaitsForTheOtherReaders) {
  Store s;
  ASSERT_EQ(s.Create(8), S_OK);
  {
    CQRVSMsgFileAccess w;
    ASSERT_EQ(w.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting), S_OK);
    ASSERT_EQ(Append(w, 10, W(u"ten")), S_OK);
  }
  auto other = std::make_unique<CQRVSMsgFileAccess>();
  ASSERT_EQ(other->CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  CQRVSMsgFileAccess deleter;
  ASSERT_EQ(deleter.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  std::atomic<bool> done{false};
  HRESULT result = E_FAIL;
  std::thread t([&] {
    result = deleter.DeleteAtTime(FileTimeOfSeconds(10));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the delete did not wait for the other reader";
  other.reset();
  t.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_TRUE(ExclusiveLockHeld(s.path));
}

TEST(MsgFileOpen, NoLinkFollowedAndOnlyRegularFiles) {
  Store s;
  std::filesystem::create_directories(s.dir.join("Message"));
  const std::string outside = s.dir.join("outside");
  ASSERT_EQ(QRVSCreateMsgFile(outside.c_str(), 4, kQRVSMsgMinTextAreaSize), S_OK);
  const auto before = msgtest::ReadBytes(outside);
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& outside);
    HRESULT expected;
  } cases[] = {
      {"link", [](const std::string& p, const std::string& o) { ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0); },
       kQRVSPathNotFound},
      {"dangling_link",
       [](const std::string& p, const std::string& o) { ASSERT_EQ(symlink((o + "-none").c_str(), p.c_str()), 0); },
       kQRVSPathNotFound},
      {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       kQRVSAccessDenied},
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       kQRVSBadFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(s.path);
    c.make(s.path, outside);
    for (DWORD access : {kRead, kReadWrite}) {
      for (DWORD disposition : {kQRVSOpenExisting, kQRVSOpenAlways}) {
        if (access == kRead && disposition == kQRVSOpenAlways) continue;
        CQRVSMsgFileAccess f;
        EXPECT_EQ(f.CreateOpen(s.base.c_str(), access, disposition), c.expected);
      }
    }
  }
  EXPECT_EQ(msgtest::ReadBytes(outside), before);
  EXPECT_FALSE(std::filesystem::exists(outside + "-none")) << "nothing made at a link's target";
}

// What a call wrote survives the process being killed right after it,
// before any close.
TEST(MsgFileCrash, KilledBetweenCallsKeepsWhatWasWritten) {
  Store s;
  ASSERT_EQ(s.Create(8), S_OK);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static CQRVSMsgFileAccess f;
    if (f.CreateOpen(s.base.c_str(), kReadWrite, kQRVSOpenExisting) != S_OK) _exit(1);
    for (int32_t t : {10, 20, 30}) {
      if (Append(f, t, W(u"kept")) != S_OK) _exit(2);
    }
    if (f.SetTimeRange(FileTimeOfSeconds(20), FileTimeOfSeconds(20), TRUE) != S_OK) _exit(3);
    if (f.DeleteAtTimeRange() != S_OK) _exit(4);
    if (write(ready[1], "x", 1) != 1) _exit(5);
    pause();  // killed here, the file still open and locked
    _exit(6);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), kRead, kQRVSOpenExisting), S_OK);
  HRESULT code;
  EXPECT_EQ(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kCurrent, 0, code).size(), 2u);
  EXPECT_EQ(ReadRange(f, FileTimeOfSeconds(0), AllOnes(), true, 10, kQRVSMsgKindModified, 0, code).size(), 1u);
}

}  // namespace

#endif  // !_WIN32
