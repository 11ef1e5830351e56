// Paths below a base directory, no link followed (QRKOpenBelow and its
// kin): a link at every level of the walk is refused and nothing behind it
// is read, written or made; the base itself may be a link. On Linux the
// same cases run once more in a child whose openat2 a seccomp filter turns
// down, so the one-component-at-a-time walk answers them too. On Windows
// (under Wine) the cases run where the test can make a link that the
// system reports as a reparse point.
#include <gtest/gtest.h>
#include <qrkplatform/win32.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include "temp_dir.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A symbolic link at `place` to the directory or file `target`; false when
// this system cannot make one the platform reports as a link. RemoveLink
// takes it away again, never what it points to.
#if defined(_WIN32)
// Wine makes Unix links reparse points, but its CreateSymbolicLink does not
// make them yet and its removal follows them; there the links are made and
// removed by the Unix ln and rm, which Wine starts like any program (and
// does not wait for). On Windows itself CreateSymbolicLink needs the
// privilege or the developer mode.
typedef char*(__cdecl* UnixNameOf)(const WCHAR*);
UnixNameOf WineUnixName() {
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<UnixNameOf>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
}

bool IsReparsePoint(const fs::path& place) {
  const DWORD attributes = GetFileAttributesA(place.string().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool IsGone(const fs::path& place) { return GetFileAttributesA(place.string().c_str()) == INVALID_FILE_ATTRIBUTES; }

// Runs the Unix `program` with `option` on the Unix names of `paths`, then
// waits up to two seconds for `done(place)`.
bool RunUnix(const char* program, const char* option, const std::vector<fs::path>& paths,
             bool (*done)(const fs::path&), const fs::path& place) {
  const UnixNameOf unixName = WineUnixName();
  std::string command = std::string(program) + " " + option;
  for (const fs::path& path : paths) {
    char* name = unixName(path.wstring().c_str());
    if (name == nullptr) return false;
    // Wine hands the Unix program its arguments split by Windows' rules.
    command += std::string(" \"") + name + "\"";
    HeapFree(GetProcessHeap(), 0, name);
  }
  const std::string executable = std::string("Z:\\bin\\") + program;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(executable.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (int i = 0; i < 200 && !done(place); ++i) Sleep(10);
  return done(place);
}

bool MakeLink(const fs::path& target, const fs::path& place) {
  if (WineUnixName() != nullptr) {
    if (RunUnix("ln", "-s", {target, place}, IsReparsePoint, place)) return true;
    // A link to a file is no reparse point to Wine: take it away again.
    RunUnix("rm", "-f", {place}, IsGone, place);
    return false;
  }
  const DWORD flags = (fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged
  return CreateSymbolicLinkA(place.string().c_str(), target.string().c_str(), flags) && IsReparsePoint(place);
}

void RemoveLink(const fs::path& place) {
  if (!IsReparsePoint(place)) return;
  if (WineUnixName() != nullptr) {
    RunUnix("rm", "-f", {place}, IsGone, place);
  } else if (!RemoveDirectoryA(place.string().c_str())) {
    DeleteFileA(place.string().c_str());
  }
}
#else
bool MakeLink(const fs::path& target, const fs::path& place) {
  return symlink(target.c_str(), place.c_str()) == 0;
}
void RemoveLink(const fs::path& place) {
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(place, error))) fs::remove(place, error);
}
#endif
struct LinkRemover {
  fs::path place;
  ~LinkRemover() { RemoveLink(place); }
};

// The tree of every case: base/a/b/file, and outside a well-formed copy of
// each level with other bytes.
struct Tree {
  fs::path base, outside;
  explicit Tree(const std::string& root) : base(fs::path(root) / "base"), outside(fs::path(root) / "outside") {
    fs::create_directories(base / "a" / "b");
    WriteFile(base / "a" / "b" / "file", "inside");
    fs::create_directories(outside / "a" / "b");
    WriteFile(outside / "a" / "b" / "file", "OUTSIDE");
    fs::create_directories(outside / "b");
    WriteFile(outside / "b" / "file", "OUTSIDE");
    WriteFile(outside / "file", "OUTSIDE");
  }
  // The links a case may have planted.
  ~Tree() {
    for (const fs::path& place : {base / "a" / "b" / "file", base / "a" / "b", base / "a"}) RemoveLink(place);
  }
};

// What each call gave: 0, or the errno of its failure.
struct Expected {
  int open;         // QRKOpenBelow(a/b/file, O_RDONLY); 0 means "inside" was read
  int status;       // QRKStatusBelow(a/b/file): a QRK_FILE_TYPE_ value, or -errno
  int directory;    // QRKOpenDirectoryBelow(a/b)
  int make;         // QRKMakeDirectoriesBelow(a/b/c/d), after the create
  int create;       // QRKOpenBelow(a/b/new, O_CREAT | O_WRONLY)
};

struct LinkCase {
  const char* name;
  bool (*plant)(const Tree&);  // false: the link could not be made here
  Expected expected;
  bool posixOnly;  // a dangling link is no reparse point Wine reports
};

bool Plain(const Tree&) { return true; }
bool LinkAtA(const Tree& t) {
  fs::remove_all(t.base / "a");
  return MakeLink(t.outside / "a", t.base / "a");
}
bool LinkAtB(const Tree& t) {
  fs::remove_all(t.base / "a" / "b");
  return MakeLink(t.outside / "b", t.base / "a" / "b");
}
bool LinkAtFile(const Tree& t) {
  fs::remove(t.base / "a" / "b" / "file");
  return MakeLink(t.outside / "file", t.base / "a" / "b" / "file");
}
bool DanglingAtB(const Tree& t) {
  fs::remove_all(t.base / "a" / "b");
  return MakeLink(t.outside / "none", t.base / "a" / "b");
}
bool FileInPlaceOfA(const Tree& t) {
  fs::remove_all(t.base / "a");
  WriteFile(t.base / "a", "plain");
  return true;
}
bool MissingB(const Tree& t) {
  fs::remove_all(t.base / "a" / "b");
  return true;
}

const LinkCase kCases[] = {
    {"plain", Plain, {0, QRK_FILE_TYPE_REGULAR, 0, 0, 0}, false},
    {"link at a", LinkAtA, {ELOOP, -ELOOP, ELOOP, ELOOP, ELOOP}, false},
    {"link at b", LinkAtB, {ELOOP, -ELOOP, ELOOP, ELOOP, ELOOP}, false},
    {"link at the file", LinkAtFile, {ELOOP, QRK_FILE_TYPE_LINK, 0, 0, 0}, false},
    {"dangling link at b", DanglingAtB, {ELOOP, -ELOOP, ELOOP, ELOOP, ELOOP}, true},
    {"file in place of a", FileInPlaceOfA, {ENOTDIR, -ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR}, false},
    {"missing b", MissingB, {ENOENT, -ENOENT, ENOENT, 0, ENOENT}, false},
};

// Runs every case in a fresh tree below `root`; the mismatches as text
// (empty when all agree), so a child process can hand them back.
std::string RunCases(const std::string& root, std::string* skipped, int* linksRun) {
  std::ostringstream out;
  int index = 0;
  for (const LinkCase& c : kCases) {
#if defined(_WIN32)
    if (c.posixOnly) continue;
#endif
    const std::string dir = root + "/" + std::to_string(index++);
    Tree t(dir);
    if (!c.plant(t)) {
      *skipped += std::string(c.name) + ": no link could be made here; ";
      continue;
    }
    if (c.plant != Plain && c.plant != FileInPlaceOfA && c.plant != MissingB) ++*linksRun;
    const auto before = qrktest::SnapshotOf(t.outside);
    const std::string baseText = t.base.string();
    const char* base = baseText.c_str();
    auto report = [&](const char* call, int got, int want) {
      if (got != want) out << c.name << ": " << call << " gave " << got << ", want " << want << "\n";
    };

    errno = 0;
    int fd = QRKOpenBelow(base, "a/b/file", O_RDONLY, 0);
    if (fd >= 0) {
      const std::string text = ReadAll(fd);
      close(fd);
      report("open", text == "inside" ? 0 : -1000, c.expected.open);
    } else {
      report("open", errno, c.expected.open);
    }
    int type = -1;
    errno = 0;
    report("status", QRKStatusBelow(base, "a/b/file", &type) == 0 ? type : -errno, c.expected.status);
    errno = 0;
    void* d = QRKOpenDirectoryBelow(base, "a/b");
    if (d != nullptr) {
      bool sawFile = false;
      QRKDirectoryEntry entry;
      while (QRKReadDirectory(d, &entry) == 1) sawFile |= std::string(entry.name) == "file";
      QRKCloseDirectory(d);
      report("directory", sawFile ? 0 : -1000, c.expected.directory);
    } else {
      report("directory", errno, c.expected.directory);
    }
    errno = 0;
    fd = QRKOpenBelow(base, "a/b/new", O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
    report("create", fd >= 0 ? 0 : errno, c.expected.create);
    errno = 0;
    const int made = QRKMakeDirectoriesBelow(base, "a/b/c/d");
    report("make", made == 0 ? (fs::is_directory(t.base / "a" / "b" / "c" / "d") ? 0 : -1000) : errno,
           c.expected.make);

    const std::string changed = qrktest::ChangedEntries(before, qrktest::SnapshotOf(t.outside));
    if (!changed.empty()) out << c.name << ": outside, " << changed;
  }
  return out.str();
}

TEST(PathBelow, ALinkAtAnyLevelIsRefusedAndNothingBehindItChanges) {
  qrktest::TempDir dir;
  std::string skipped;
  int linksRun = 0;
  EXPECT_EQ(RunCases(dir.path(), &skipped, &linksRun), "");
  if (linksRun == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::printf("not run: %s\n", skipped.c_str());
}

#if !defined(_WIN32)
// The same cases with openat2 filtered out: ENOSYS, as a kernel without it
// answers.
TEST(PathBelow, TheWalkWithoutOpenat2AnswersTheSame) {
  qrktest::TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    std::string result;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      result = "SKIP: no seccomp filter can be installed here";
    } else if (syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) {
      result = "openat2 is still there";
    } else {
      std::string skipped;
      int linksRun = 0;
      result = RunCases(dir.path() + "/walk", &skipped, &linksRun);
      if (linksRun == 0) result += "no link case ran";
    }
    const ssize_t written = write(pipeFds[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  close(pipeFds[1]);
  const std::string result = ReadAll(pipeFds[0]);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (result.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}
#endif

// A base that is a link is followed; a walk that would leave the base, a
// path too long or a null argument is refused before any open.
TEST(PathBelow, TheBaseIsFollowedAndTheRelativePathStaysBelowIt) {
  qrktest::TempDir dir;
  Tree t(dir.path());
  const fs::path baseLink = fs::path(dir.path()) / "base-link";
  if (!MakeLink(t.base, baseLink)) GTEST_SKIP() << "no link could be made here";
  const LinkRemover remover{baseLink};
  const std::string base = baseLink.string();
  struct Case {
    const char* relative;
    int error;  // 0: opens base/a/b/file
  } cases[] = {
      {"a/b/file", 0},
      {"./a//b/./file", 0},  // empty and "." components are skipped
      {"a/b/../b/file", EXDEV},
      {"../outside/file", EXDEV},
#if !defined(_WIN32)
      {"a/b/file/", ENOTDIR},  // a trailing separator asks for a directory
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    const int fd = QRKOpenBelow(base.c_str(), c.relative, O_RDONLY, 0);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << errno;
      EXPECT_EQ(ReadAll(fd), "inside");
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
    }
  }
  errno = 0;
  EXPECT_EQ(QRKOpenBelow(base.c_str(), std::string(MAX_PATH, 'x').c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(QRKOpenBelow(base.c_str(), nullptr, O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  int type = -1;
  ASSERT_EQ(QRKStatusBelow(base.c_str(), "", &type), 0);  // the base itself
  EXPECT_EQ(type, QRK_FILE_TYPE_DIRECTORY);
  ASSERT_EQ(QRKMakeDirectoriesBelow(base.c_str(), "x/y"), 0);
  EXPECT_TRUE(fs::is_directory(t.base / "x" / "y"));
}

}  // namespace
