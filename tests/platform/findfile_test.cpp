// Directory search with Windows pattern rules, on a temporary directory.
#include <gtest/gtest.h>
#include <qrkplatform/win32.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "windows_skip.h"

namespace {

using Names = std::set<std::string>;

// Runs searches through FindFirstFileA, FindNextFileA and FindClose and checks which names a
// pattern selects, what each entry reports and which error refuses or ends a search. SearchFor
// drives one complete search and hands back its result, with the entries keyed by name beside a
// raw count, so a name reported twice shows as a count above the map's size. The fixture fills a
// fresh directory before each test, and many tests add entries of their own before they search.
// Tests about repeated end calls, refused arguments or interleaved searches work on the handles
// directly instead.
struct Search {
  bool found = false;
  DWORD error = 0;                               // last error when nothing was found
  std::map<std::string, WIN32_FIND_DATAA> entries;
  int count = 0;                                 // entries reported, duplicates included
  DWORD endError = 0;                            // last error of the final FindNextFileA
};

// On failure no handle exists, so it returns early without FindClose; on success the handle is
// closed before the result is handed back.
Search SearchFor(const std::string& pattern) {
  Search s;
  WIN32_FIND_DATAA data;
  // Cleared first so that a code read after a failure comes from this search and not from an
  // earlier call.
  SetLastError(0);
  HANDLE h = FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    s.error = GetLastError();
    return s;
  }
  s.found = true;
  // FindFirstFileA delivers the first entry together with the handle, so the body must run once
  // before FindNextFileA; a plain while loop would drop that entry.
  do {
    // A repeated name overwrites its earlier entry here; only the count below still notices it.
    s.entries[data.cFileName] = data;
    ++s.count;
  } while (FindNextFileA(h, &data));
  // Read before FindClose, because a later call may set the thread's last error again.
  s.endError = GetLastError();
  EXPECT_TRUE(FindClose(h));
  return s;
}

// Comparing sets leaves the order of the entries out of it, so the tests do not depend on the
// order in which the directory is read.
Names NamesOf(const Search& s) {
  Names names;
  for (const auto& e : s.entries) names.insert(e.first);
  return names;
}

// The assertions leave only this helper when they fail: the test is marked as failed, but its
// caller runs on. Zero bytes gives an empty file.
void WriteFile(const std::string& path, size_t bytes) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string data(bytes, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(bytes));
  close(fd);
}

class FindFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last name is a two-byte UTF-8 character followed by ".txt", which lets a pattern tell
    // characters from bytes. Each file holds 3 bytes, a size the link test relies on.
    for (const char* name : {"noext", ".hidden", "a.b.c", "File.TXT", "file2.txt", "x",
                             "Period1", "Period60", "Period3600", "\xC3\xA9.txt"}) {
      WriteFile(dir_.join(name), 3);
    }
    ASSERT_EQ(mkdir(dir_.join("dir.d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.join("sub").c_str(), 0755), 0);
  }

  std::string P(const std::string& namePattern) const { return dir_.join(namePattern); }

  // GoogleTest builds a new fixture object for each test, so entries added by one test are not
  // seen by another.
  qrktest::TempDir dir_;
};

// Ten files and two directories from SetUp plus "." and "..", 14 names in all. An entry added to
// SetUp must be added here too, and to each pattern below that would select it.
const Names kAll = {".",        "..",      "noext",      ".hidden", "a.b.c", "File.TXT",
                    "file2.txt", "x",      "Period1",    "Period60", "Period3600",
                    "\xC3\xA9.txt", "dir.d", "sub"};

TEST_F(FindFile, PatternsSelectTheRightNames) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own pattern rules on case-sensitive names; the system search is case-insensitive");
  struct Case {
    const char* pattern;
    Names expected;
  } cases[] = {
      {"*", kAll},
      {"*.*", kAll},  // names without a dot included
      {"*.txt", {"File.TXT", "file2.txt", "\xC3\xA9.txt"}},
      {"*.TXT", {"File.TXT", "file2.txt", "\xC3\xA9.txt"}},
      {"FILE?.txt", {"file2.txt"}},
      {"?.txt", {"\xC3\xA9.txt"}},  // '?' takes one character, not one byte
      {"?", {".", "x"}},
      {"??", {".."}},
      {"noext.*", {"noext"}},       // trailing ".*" also takes the bare name
      {"NoExt", {"noext"}},         // no wildcard: that entry, any ASCII case
      {"a.*", {"a.b.c"}},
      {"*.c", {"a.b.c"}},
      {"a.b.*", {"a.b.c"}},
      {"*.b.*", {"a.b.c"}},
      {".*", {".", "..", ".hidden"}},
      {"*.", {".", ".."}},
      {"Period*", {"Period1", "Period60", "Period3600"}},
      {"period??", {"Period60"}},
      {"*60*", {"Period60", "Period3600"}},
      {"*0", {"Period60", "Period3600"}},
      {"*d*", {"dir.d", "Period1", "Period60", "Period3600", ".hidden"}},  // 'D' too
      {"sub", {"sub"}},
      {"*.d", {"dir.d"}},
      {"x*x", {}},
      {"a.b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Names& expected = c.expected;
    const Search s = SearchFor(P(c.pattern));
    // A pattern without a match makes FindFirstFileA itself fail; there is no open search with
    // zero entries.
    if (expected.empty()) {
      EXPECT_FALSE(s.found);
      EXPECT_EQ(s.error, ERROR_FILE_NOT_FOUND);
    } else {
      ASSERT_TRUE(s.found) << "error " << s.error;
      EXPECT_EQ(NamesOf(s), expected);
      // The set comparison above cannot see a repeated name, so the raw count is compared as well.
      EXPECT_EQ(s.count, static_cast<int>(expected.size())) << "an entry came twice";
      EXPECT_EQ(s.endError, ERROR_NO_MORE_FILES);
    }
  }
}

// Prepares files with known size, mode and times, then takes all entries from a single search and
// looks them up by name. A missing name makes at() throw, which GoogleTest reports as a failure.
TEST_F(FindFile, AttributesSizesAndTimes) {
  WriteFile(dir_.join("big.dat"), 5000);
  WriteFile(dir_.join("ro.dat"), 1);
  // Mode 0444 has no write permission for anyone, which the search must report as the read-only
  // attribute.
  ASSERT_EQ(chmod(dir_.join("ro.dat").c_str(), 0444), 0);
  // A sparse file past 4 GiB needs the high size word.
  {
    const int fd = open(dir_.join("huge.dat").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The size is 4294967296 + 7 bytes, so the high word must be 1 and the low word 7. ftruncate
    // sets the length without writing the data.
    ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + 7), 0);
    close(fd);
  }
  // 2020-01-01 00:00:00.5 UTC as modification time.
#if defined(_WIN32)
  {
    // FILETIME counts 100-nanosecond ticks from 1601, so the seconds since 1970 are first moved to
    // the older epoch and then multiplied by ten million. The write time lies 5000000 ticks, half
    // a second, later.
    const uint64_t access = (1577836800ull + QRK_SECONDS_1601_TO_1970) * 10000000ull;
    const uint64_t write = access + 5000000ull;
    // The low half comes first in the structure; the cast to DWORD keeps just the lower 32 bits.
    const FILETIME accessTime{static_cast<DWORD>(access), static_cast<DWORD>(access >> 32)};
    const FILETIME writeTime{static_cast<DWORD>(write), static_cast<DWORD>(write >> 32)};
    HANDLE file = CreateFileA(dir_.join("big.dat").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The null argument leaves the creation time as it is.
    EXPECT_TRUE(SetFileTime(file, nullptr, &accessTime, &writeTime));
    CloseHandle(file);
  }
#else
  // The first element is the access time, the second the modification time. They differ by half a
  // second, so swapped fields or a lost fraction would be noticed.
  const struct timespec times[2] = {{1577836800, 0}, {1577836800, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.join("big.dat").c_str(), times, 0), 0);
#endif

  const Search s = SearchFor(P("*"));
  ASSERT_TRUE(s.found);
  const WIN32_FIND_DATAA& big = s.entries.at("big.dat");
  EXPECT_EQ(big.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Either attribute is accepted for an ordinary file, so the check holds for both ways of marking
  // one.
  EXPECT_NE(big.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL), 0u);
  EXPECT_EQ(big.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(big.nFileSizeHigh, 0u);
  EXPECT_EQ(big.nFileSizeLow, 5000u);
  // (1577836800 + 11644473600) * 10000000 + 5000000 gives 132223104005000000 ticks, compared below
  // in two 32-bit halves.
  const uint64_t expectedTicks = (1577836800ull + QRK_SECONDS_1601_TO_1970) * 10000000ull + 5000000ull;
  EXPECT_EQ(big.ftLastWriteTime.dwHighDateTime, static_cast<DWORD>(expectedTicks >> 32));
  EXPECT_EQ(big.ftLastWriteTime.dwLowDateTime, static_cast<DWORD>(expectedTicks));
  const uint64_t accessTicks = (1577836800ull + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  EXPECT_EQ(big.ftLastAccessTime.dwHighDateTime, static_cast<DWORD>(accessTicks >> 32));
  EXPECT_EQ(big.ftLastAccessTime.dwLowDateTime, static_cast<DWORD>(accessTicks));

  const WIN32_FIND_DATAA& huge = s.entries.at("huge.dat");
  EXPECT_EQ(huge.nFileSizeHigh, 1u);
  EXPECT_EQ(huge.nFileSizeLow, 7u);

  EXPECT_NE(s.entries.at("ro.dat").dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u);

  // Directories report size zero whatever their size on disk, and "." and ".." count as
  // directories like the others.
  for (const char* name : {"sub", "dir.d", ".", ".."}) {
    SCOPED_TRACE(name);
    const WIN32_FIND_DATAA& d = s.entries.at(name);
    EXPECT_NE(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(d.nFileSizeHigh, 0u);
    EXPECT_EQ(d.nFileSizeLow, 0u);
  }
  EXPECT_EQ(s.entries.at("noext").cAlternateFileName[0], '\0');
}

TEST_F(FindFile, SymbolicLinksAreFollowedAndDanglingOnesStillListed) {
#if defined(_WIN32)
  GTEST_SKIP() << "symbolic links need a privilege on Windows; the search follows what the system reports";
#else
  ASSERT_EQ(symlink(dir_.join("sub").c_str(), dir_.join("to-sub").c_str()), 0);
  ASSERT_EQ(symlink(dir_.join("noext").c_str(), dir_.join("to-file").c_str()), 0);
  ASSERT_EQ(symlink(dir_.join("gone").c_str(), dir_.join("to-nothing").c_str()), 0);
  // No name from SetUp begins with "to-", so this selects just the three links.
  const Search s = SearchFor(P("to-*"));
  ASSERT_TRUE(s.found);
  EXPECT_EQ(NamesOf(s), (Names{"to-sub", "to-file", "to-nothing"}));
  EXPECT_NE(s.entries.at("to-sub").dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(s.entries.at("to-file").dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(s.entries.at("to-file").nFileSizeLow, 3u);  // the target's size
  // With no target to ask, the entry is still listed and does not count as a directory.
  EXPECT_EQ(s.entries.at("to-nothing").dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
#endif
}

// A caller that must not follow links out of a directory can tell them, and
// entries that are no files at all, from what the search reports, without a
// status query of its own.
TEST_F(FindFile, LinksAreReparsePointsAndOtherEntriesDevices) {
  // The skip acts when the test runs; the #if below is still needed to keep symlink and mkfifo out
  // of the Windows build.
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege and FIFOs do not exist; the system reports its own");
#if !defined(_WIN32)
  ASSERT_EQ(symlink(dir_.join("sub").c_str(), dir_.join("to-sub").c_str()), 0);
  ASSERT_EQ(symlink(dir_.join("noext").c_str(), dir_.join("to-file").c_str()), 0);
  ASSERT_EQ(symlink(dir_.join("gone").c_str(), dir_.join("to-nothing").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.join("fifo").c_str(), 0644), 0);
  const Search s = SearchFor(P("*"));
  ASSERT_TRUE(s.found);
  // Masking with these three bits ignores others, such as archive or read-only, that an entry may
  // also carry.
  const DWORD kKinds = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  struct Case {
    const char* name;
    DWORD kinds;  // the attributes of kKinds the entry carries
  };
  for (const Case& c : {Case{"noext", 0}, Case{"sub", FILE_ATTRIBUTE_DIRECTORY},
                        Case{"to-sub", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
                        Case{"to-file", FILE_ATTRIBUTE_REPARSE_POINT},
                        Case{"to-nothing", FILE_ATTRIBUTE_REPARSE_POINT}, Case{"fifo", FILE_ATTRIBUTE_DEVICE}}) {
    SCOPED_TRACE(c.name);
    // Checked before at(), so a missing entry fails with its name in the trace instead of an
    // exception.
    ASSERT_EQ(s.entries.count(c.name), 1u);
    const WIN32_FIND_DATAA& d = s.entries.at(c.name);
    EXPECT_EQ(d.dwFileAttributes & kKinds, c.kinds);
    const bool link = (c.kinds & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // For a reparse point this field holds the reparse tag; for other entries it must be zero.
    EXPECT_EQ(d.dwReserved0, link ? IO_REPARSE_TAG_SYMLINK : 0u);
  }
#endif
}

// Both searches must find the same file, the first with backslashes below the base, the second
// with the two separators mixed in one path.
TEST_F(FindFile, BackslashSeparatesToo) {
  WriteFile(dir_.join("sub/inner.txt"), 1);
  const Search s = SearchFor(dir_.path() + "\\sub\\*.txt");
  ASSERT_TRUE(s.found) << s.error;
  EXPECT_EQ(NamesOf(s), (Names{"inner.txt"}));
  const Search mixed = SearchFor(dir_.path() + "/sub\\inner.*");
  ASSERT_TRUE(mixed.found) << mixed.error;
  EXPECT_EQ(NamesOf(mixed), (Names{"inner.txt"}));
}

// The two codes split on the directory part: if it cannot be searched, the path was not found; if
// it can but no name matches, the file was not found.
TEST_F(FindFile, FailuresTellWhy) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own error codes; the system reports its own");
  struct Case {
    // A std::string, because the patterns contain the temporary path and are built at run time.
    std::string pattern;
    DWORD error;
  } cases[] = {
      {P("missing/*"), ERROR_PATH_NOT_FOUND},
      {P("missing/deeper/*.*"), ERROR_PATH_NOT_FOUND},
      {P("noext/*"), ERROR_PATH_NOT_FOUND},  // a file is no directory
      {P("*.none"), ERROR_FILE_NOT_FOUND},
      {P("sub/*.txt"), ERROR_FILE_NOT_FOUND},
      {P("sub/"), ERROR_FILE_NOT_FOUND},     // empty name pattern
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    WIN32_FIND_DATAA data;
    // Every byte gets the same mark, so an untouched DWORD reads 0x5A5A5A5A and any write to the
    // attributes shows.
    memset(&data, 0x5A, sizeof data);
    SetLastError(0);
    EXPECT_EQ(FindFirstFileA(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(data.dwFileAttributes, 0x5A5A5A5Au) << "a failed search wrote its result";
  }

  WIN32_FIND_DATAA data;
  SetLastError(0);
  EXPECT_EQ(FindFirstFileA(nullptr, &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FindFirstFileA(P("*").c_str(), nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SetLastError(0);
  EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextFileA(nullptr, &data));
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FindFile, EndOfSearchStaysAtTheEnd) {
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(P("x").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "x");
  // The single match came with the handle, so the first call already meets the end, and repeating
  // it must neither restart the search nor change the error.
  for (int i = 0; i < 3; ++i) {
    SetLastError(0);
    EXPECT_FALSE(FindNextFileA(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  }
  EXPECT_STREQ(data.cFileName, "x") << "a failed FindNextFileA wrote its result";
  EXPECT_TRUE(FindClose(h));
}

TEST_F(FindFile, LargeDirectoryIsListedCompletelyAndLongNamesWork) {
  Names expected;
  // With the long name added below, 601 entries must come back, enough to show a listing that
  // stops early or repeats entries.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "item" + std::to_string(i) + ".trd";
    WriteFile(dir_.join(name), 0);
    expected.insert(name);
  }
  const std::string longName = std::string(251, 'L') + ".trd";  // 255 bytes, the longest
  WriteFile(dir_.join(longName), 0);
  expected.insert(longName);
  const Search s = SearchFor(P("*.trd"));
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.count, static_cast<int>(expected.size()));
  EXPECT_EQ(NamesOf(s), expected);
}

// Many stars against a long name that almost matches: a backtracking matcher
// takes exponential time here, the greedy one a few thousand steps.
TEST_F(FindFile, StarHeavyPatternsStayCheap) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own matcher; the system search matches by its own rules");
  const std::string name(200, 'a');
  WriteFile(dir_.join(name), 0);
  // No name ends in 'b', so the search must fail, but only after the stars have been tried against
  // the 200 letters.
  EXPECT_FALSE(SearchFor(P("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b")).found);
  const Search s = SearchFor(P("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a"));
  EXPECT_TRUE(s.entries.count(name));
  // Each "*?" uses up at least one character and the final 'a' must be the last one, which a name
  // of 200 letters satisfies.
  EXPECT_TRUE(SearchFor(P("*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*a")).entries.count(name));
}

// Two searches are open on one directory at once. State shared between handles, such as a common
// read position or pattern, would lose names or mix the two sets.
TEST_F(FindFile, ConcurrentSearchesAreIndependent) {
  WIN32_FIND_DATAA a;
  WIN32_FIND_DATAA b;
  HANDLE ha = FindFirstFileA(P("Period*").c_str(), &a);
  HANDLE hb = FindFirstFileA(P("*.txt").c_str(), &b);
  ASSERT_NE(ha, INVALID_HANDLE_VALUE);
  ASSERT_NE(hb, INVALID_HANDLE_VALUE);
  Names periods{a.cFileName};
  Names texts{b.cFileName};
  bool moreA = true;
  bool moreB = true;
  while (moreA || moreB) {  // interleaved
    // The assignment inside the condition remembers the end, so a finished search is not asked
    // again while the other one goes on.
    if (moreA && (moreA = FindNextFileA(ha, &a))) periods.insert(a.cFileName);
    if (moreB && (moreB = FindNextFileA(hb, &b))) texts.insert(b.cFileName);
  }
  EXPECT_EQ(periods, (Names{"Period1", "Period60", "Period3600"}));
  EXPECT_EQ(texts, (Names{"File.TXT", "file2.txt", "\xC3\xA9.txt"}));
  EXPECT_TRUE(FindClose(ha));
  EXPECT_TRUE(FindClose(hb));
}

}  // namespace
