// Last error, FILETIME comparison, the shared wide-string helpers, file
// status and thread ids.
#include <gtest/gtest.h>
#include <qrkplatform/win32.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "wide.h"
#include "windows_skip.h"

namespace {

// Checks the platform helpers at their edges: type sizes at compile time, the rest at run time,
// largely through tables of cases. Output buffers and result variables are often filled beforehand
// with a mark such as '#' or 42, so that a missing write, or one that must not happen, becomes
// visible. DaysFromCivil computes dates on its own and so gives the epoch constants something
// independent to be compared with. The tests on files create their own temporary directory and
// leave links and FIFOs out of the Windows build.
static_assert(sizeof(DWORD) == 4 && sizeof(ULONG) == 4 && sizeof(LONG) == 4);
static_assert(sizeof(HRESULT) == 4 && sizeof(BOOL) == 4 && sizeof(UINT) == 4);
// wchar_t has four bytes on Linux, so wide text uses a separate 16-bit unit and the literals go
// through QRK_W.
static_assert(sizeof(WCHAR) == 2 && sizeof(WORD) == 2);
static_assert(sizeof(FILETIME) == 8);
static_assert(sizeof(VARIANT) == 16);
// Attributes, three file times, two size words with two reserved words, the name and the short
// name make 4 + 24 + 16 + 260 + 14 = 318 bytes; two bytes of padding bring the size to 320, a
// multiple of four.
static_assert(sizeof(WIN32_FIND_DATAA) == 4 + 3 * 8 + 4 * 4 + MAX_PATH + 14 + 2);
// FAILED looks at the sign, so error codes must be negative in 32 bits, while S_FALSE is a success
// code other than zero.
static_assert(E_OUTOFMEMORY < 0 && FAILED(E_FAIL) && SUCCEEDED(S_FALSE));

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (the
// civil-from-days inverse, counted in eras of 400 years).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its very end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives -400 / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0. For January the month index is 10, and (153 * 10 + 2) / 5 =
  // 306. Adding -3 to an unsigned month wraps around and still gives the right index from March
  // on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. That date has era 4, year 369 of the era and day 306, so 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The one epoch constant every FILETIME conversion uses, against the
// calendar and against FILETIME values the system itself gives for them.
TEST(FileTimeEpoch, TheConstantsAreTheCalendarsDistanceFrom1601To1970) {
  // The function gives -134774 for 1601-01-01; negated and multiplied by 86400 this is 11644473600
  // seconds.
  EXPECT_EQ(QRK_SECONDS_1601_TO_1970, static_cast<uint64_t>(-DaysFromCivil(1601, 1, 1)) * 86400u);
  EXPECT_EQ(QRK_SECONDS_1601_TO_1970 / 86400u, 134774u);
  EXPECT_EQ(QRK_FILETIME_TICKS_PER_SECOND, 10000000u);
  struct Date {
    int64_t year;
    unsigned month, day;
    uint64_t fileTime;  // as the system's SystemTimeToFileTime gives it
  };
  const Date dates[] = {
      {1601, 1, 1, 0},
      {1970, 1, 1, 116444736000000000ull},
      {2000, 1, 1, 125911584000000000ull},
      {2038, 1, 19, 137919456000000000ull},
  };
  for (const Date& d : dates) {
    SCOPED_TRACE(std::to_string(d.year));
    const int64_t seconds = DaysFromCivil(d.year, d.month, d.day) * 86400;
    // The sum is formed in signed arithmetic, since dates before 1970 have negative seconds; for
    // 1601 it comes to exactly 0 before the cast.
    EXPECT_EQ(static_cast<uint64_t>(seconds + static_cast<int64_t>(QRK_SECONDS_1601_TO_1970)) *
                  QRK_FILETIME_TICKS_PER_SECOND,
              d.fileTime);
  }
  EXPECT_EQ(QRK_FILETIME_OF_1970, 116444736000000000ull);
}

TEST(LastError, IsPerThread) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own GetLastError, which the system sets itself in between");
  SetLastError(ERROR_FILE_NOT_FOUND);
  // Starts at a value other than ERROR_SUCCESS, so the check below proves that the thread really
  // read its own, still clear, last error.
  DWORD seenInOther = 1234;
  DWORD otherAfterSet = 0;
  std::thread other([&] {
    seenInOther = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    otherAfterSet = GetLastError();
  });
  // The thread writes to these locals by reference, so they may be read only after the join.
  other.join();
  EXPECT_EQ(seenInOther, ERROR_SUCCESS);
  EXPECT_EQ(otherAfterSet, ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(CompareFileTime, OrdersByTheFull64BitValue) {
  QRK_SKIP_ON_WINDOWS("pins the Linux platform layer's own CompareFileTime with null arguments");
  // The initialisers give the low word first, then the high word: {0, 1} means 4294967296 ticks.
  struct Case {
    FILETIME a;
    FILETIME b;
    LONG expected;
  } cases[] = {
      {{0, 0}, {0, 0}, 0},
      {{1, 0}, {0, 0}, 1},
      {{0, 0}, {1, 0}, -1},
      {{0xFFFFFFFFu, 0}, {0, 1}, -1},           // the high word decides first
      {{0, 1}, {0xFFFFFFFFu, 0}, 1},
      {{5, 0x80000000u}, {5, 0x7FFFFFFFu}, 1},  // compared unsigned
      {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.expected)
        << c.a.dwHighDateTime << ":" << c.a.dwLowDateTime << " vs " << c.b.dwHighDateTime << ":"
        << c.b.dwLowDateTime;
  }
  const FILETIME t = {1, 1};
  // A null argument sorts before any time, and two nulls are equal.
  EXPECT_EQ(CompareFileTime(nullptr, &t), -1);
  EXPECT_EQ(CompareFileTime(&t, nullptr), 1);
  EXPECT_EQ(CompareFileTime(nullptr, nullptr), 0);
}

TEST(QRKWide, LengthAndCompare) {
  EXPECT_EQ(QRKWideLen(nullptr), 0u);
  EXPECT_EQ(QRKWideLen(QRK_W("")), 0u);
  // The length ends at the first zero unit, so the 'c' behind it is not counted.
  EXPECT_EQ(QRKWideLen(QRK_W("ab\0c")), 2u);
  EXPECT_EQ(QRKWideLen(QRK_W("\U0001F600")), 2u);  // code units, not characters

  // Read as a signed 16-bit number this unit would be -1 and sort below 'a'; the order must be
  // unsigned.
  const WCHAR high[] = {0xFFFF, 0};
  const WCHAR surrogate[] = {0xD800, 0};
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    int sign;
  } cases[] = {
      {nullptr, nullptr, 0}, {nullptr, QRK_W(""), -1},    {QRK_W(""), nullptr, 1},
      {QRK_W(""), QRK_W(""), 0},         {QRK_W("abc"), QRK_W("abc"), 0},   {QRK_W("ab"), QRK_W("abc"), -1},
      {QRK_W("abc"), QRK_W("ab"), 1},    {QRK_W("B"), QRK_W("a"), -1},      // no case folding
      {QRK_W("a"), high, -1},      {high, surrogate, 1},  // unsigned units
      {surrogate, QRK_W("\uE000"), -1},
  };
  for (const Case& c : cases) {
    const int r = QRKWideCompare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign is checked: -25 becomes 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

// The count includes the terminator, while the returned length does not. A number that does not
// fit gives -1 and an empty string, never its leading digits.
TEST(QRKWide, FromUInt) {
  struct Case {
    uint32_t value;
    size_t count;
    int expected;
    qrktest::WString text;
  } cases[] = {
      {0, 2, 1, QRK_W("0")},
      {7, 16, 1, QRK_W("7")},
      {3600, 5, 4, QRK_W("3600")},  // exact fit: four digits and the terminator
      {3600, 4, -1, QRK_W("")},     // one unit short
      {4294967295u, 11, 10, QRK_W("4294967295")},
      {4294967295u, 10, -1, QRK_W("")},
      {0, 1, -1, QRK_W("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Larger than the largest count in the table, 16, so the unit just behind the allowed range
    // can be inspected.
    WCHAR out[20];
    for (WCHAR& w : out) w = u'#';
    EXPECT_EQ(QRKWideFromUInt(c.value, out, c.count), c.expected);
    EXPECT_EQ(qrktest::WString(out), c.text);
    EXPECT_EQ(out[c.count], u'#') << "wrote past count";
  }
  // With a count of 0 there is no room even for a terminator, so the unit must stay as it was.
  WCHAR untouched = u'#';
  EXPECT_EQ(QRKWideFromUInt(1, &untouched, 0), -1);
  EXPECT_EQ(untouched, u'#');
  EXPECT_EQ(QRKWideFromUInt(1, nullptr, 8), -1);
}

// The count is in 16-bit units with the terminator, not in bytes: five bytes for two characters
// fit into 3 units. A surrogate pair is written whole or not at all, each byte of an invalid
// sequence becomes one U+FFFD, and null text is treated as empty.
TEST(QRKWide, FromUtf8) {
  struct Case {
    const char* text;
    size_t count;
    int expected;
    qrktest::WString result;
  } cases[] = {
      {"", 1, 0, QRK_W("")},
      {nullptr, 1, 0, QRK_W("")},
      {"Period60", 9, 8, QRK_W("Period60")},
      {"Period60", 8, -1, QRK_W("")},
      {"\xC3\xA9\xE2\x82\xAC", 3, 2, QRK_W("\u00E9\u20AC")},
      {"a\xF0\x9F\x98\x80", 4, 3, QRK_W("a\U0001F600")},
      {"a\xF0\x9F\x98\x80", 3, -1, QRK_W("")},  // the pair does not fit
      {"x\xC0\xAFy", 5, 4, QRK_W("x\uFFFD\uFFFDy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    WCHAR out[20];
    for (WCHAR& w : out) w = u'#';
    EXPECT_EQ(QRKWideFromUtf8(c.text, out, c.count), c.expected);
    EXPECT_EQ(qrktest::WString(out), c.result);
    EXPECT_EQ(out[c.count], u'#') << "wrote past count";
  }
  EXPECT_EQ(QRKWideFromUtf8("a", nullptr, 4), -1);
}

TEST(QRKHResultFromErrno, EverySystemErrorHasItsWindowsShapedCode) {
  // The codes have the form 0x80070000 plus a Windows error number, so ENOENT becomes 0x80070002.
  // Several errno values share one code, and the last two rows, which have no such code, give
  // E_FAIL.
  struct Case {
    int error;
    uint32_t code;
  };
  const Case cases[] = {
      {0, 0},
      {ENOENT, 0x80070002u},
      {ENOTDIR, 0x80070003u},
      {ELOOP, 0x80070003u},
      {EXDEV, 0x80070003u},
      {EACCES, 0x80070005u},
      {EPERM, 0x80070005u},
      {EROFS, 0x80070005u},
      {EISDIR, 0x80070005u},
      {ETXTBSY, 0x80070005u},
      {EBADF, 0x80070006u},
      {ENOMEM, 0x8007000Eu},
      {EEXIST, 0x80070050u},
      {ENAMETOOLONG, 0x800700CEu},
      {EINVAL, 0x80070057u},
      {EIO, 0x8007001Du},
      {ENOSPC, 0x8007001Du},
      {EDQUOT, 0x8007001Du},
      {EFBIG, 0x8007001Du},
      {EAGAIN, static_cast<uint32_t>(E_FAIL)},
      {EPIPE, static_cast<uint32_t>(E_FAIL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(static_cast<uint32_t>(QRKHResultFromErrno(c.error)), c.code);
  }
}

TEST(QRKFileStatus, TellsFilesDirectoriesAndMissingPaths) {
  qrktest::TempDir dir;
  const std::string file = dir.join("item.dat");
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
#if !defined(_WIN32)  // symbolic links need a privilege on Windows
  ASSERT_EQ(symlink(file.c_str(), dir.join("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.join("nowhere").c_str(), dir.join("dangling").c_str()), 0);
#endif

  int isDir = -1;
  EXPECT_EQ(QRKFileStatus(file.c_str(), &isDir), 0);
  EXPECT_EQ(isDir, 0);
  // Reset, so the value checked next must have been written by that call.
  isDir = -1;
  EXPECT_EQ(QRKFileStatus(dir.path().c_str(), &isDir), 0);
  EXPECT_EQ(isDir, 1);
#if !defined(_WIN32)
  // isDir still holds 1 from the directory before, so reading 0 shows that the link was followed
  // to the file.
  EXPECT_EQ(QRKFileStatus(dir.join("link").c_str(), &isDir), 0);
  EXPECT_EQ(isDir, 0);
#endif
  // The result pointer is optional; a null one asks only whether the path exists.
  EXPECT_EQ(QRKFileStatus(file.c_str(), nullptr), 0);

  // A failed query must leave the caller's variable alone, which the odd value makes visible.
  isDir = 42;
  EXPECT_EQ(QRKFileStatus(dir.join("missing").c_str(), &isDir), -1);
  EXPECT_EQ(isDir, 42);
#if !defined(_WIN32)
  EXPECT_EQ(QRKFileStatus(dir.join("dangling").c_str(), nullptr), -1);
#endif
  // A regular file in the middle of a path cannot be walked through, so this fails like a missing
  // path.
  EXPECT_EQ(QRKFileStatus((file + "/below").c_str(), nullptr), -1);
  EXPECT_EQ(QRKFileStatus(nullptr, &isDir), -1);
}

TEST(QRKFileStatusNoFollow, TellsWhatTheLastComponentIsWithoutFollowingIt) {
  qrktest::TempDir dir;
  const std::string file = dir.join("item.dat");
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string path;
    int result;
    int type;  // when found
  };
  // A vector, because the link and FIFO cases are added later, once their entries have been
  // created.
  std::vector<Case> cases = {
      {file, 0, QRK_FILE_TYPE_REGULAR},
      {dir.path(), 0, QRK_FILE_TYPE_DIRECTORY},
      {dir.join("missing"), -1, 0},
      {file + "/below", -1, 0},
  };
#if !defined(_WIN32)  // symbolic links need a privilege on Windows, FIFOs do not exist
  ASSERT_EQ(symlink(file.c_str(), dir.join("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), dir.join("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(dir.join("nowhere").c_str(), dir.join("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.join("fifo").c_str(), 0644), 0);
  cases.push_back({dir.join("link"), 0, QRK_FILE_TYPE_LINK});
  cases.push_back({dir.join("dirlink"), 0, QRK_FILE_TYPE_LINK});
  // A link is found here even without a target, since the link itself is what gets described.
  cases.push_back({dir.join("dangling"), 0, QRK_FILE_TYPE_LINK});
  cases.push_back({dir.join("fifo"), 0, QRK_FILE_TYPE_OTHER});
  // Links before the last component are followed.
  cases.push_back({dir.join("dirlink/item.dat"), 0, QRK_FILE_TYPE_REGULAR});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int type = 42;
    EXPECT_EQ(QRKFileStatusNoFollow(c.path.c_str(), &type), c.result);
    // On failure the type must still be 42, so nothing was written.
    EXPECT_EQ(type, c.result == 0 ? c.type : 42);
    EXPECT_EQ(QRKFileStatusNoFollow(c.path.c_str(), nullptr), c.result);
  }
  EXPECT_EQ(QRKFileStatusNoFollow(nullptr, nullptr), -1);
}

// Every entry once, "." and ".." included, each with the type the no-follow
// status query gives it; names too long to report are left out.
TEST(QRKReadDirectory, EveryEntryWithItsNoFollowType) {
  qrktest::TempDir dir;
  const std::string file = dir.join("item.dat");
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(mkdir(dir.join("sub").c_str(), 0755), 0);
  std::map<std::string, int> expected = {
      {".", QRK_FILE_TYPE_DIRECTORY},
      {"..", QRK_FILE_TYPE_DIRECTORY},
      {"item.dat", QRK_FILE_TYPE_REGULAR},
      {"sub", QRK_FILE_TYPE_DIRECTORY},
  };
#if !defined(_WIN32)  // symbolic links need a privilege on Windows, FIFOs do not exist
  ASSERT_EQ(symlink(file.c_str(), dir.join("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.join("sub").c_str(), dir.join("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(dir.join("nowhere").c_str(), dir.join("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.join("fifo").c_str(), 0644), 0);
  expected["link"] = QRK_FILE_TYPE_LINK;
  expected["dirlink"] = QRK_FILE_TYPE_LINK;
  expected["dangling"] = QRK_FILE_TYPE_LINK;
  expected["fifo"] = QRK_FILE_TYPE_OTHER;
#endif
  void* directory = QRKOpenDirectory(dir.path().c_str());
  ASSERT_NE(directory, nullptr);
  std::map<std::string, int> seen;
  QRKDirectoryEntry entry;
  int result;
  // A result of 1 means an entry was delivered, 0 the end and -1 an error; the variable outlives
  // the loop so that the two ways of stopping can be told apart.
  while ((result = QRKReadDirectory(directory, &entry)) == 1) {
    // emplace reports false for a name already present, which catches an entry delivered twice.
    EXPECT_TRUE(seen.emplace(entry.name, entry.type).second) << "twice: " << entry.name;
    int type = -1;
    EXPECT_EQ(QRKFileStatusNoFollow(dir.join(entry.name).c_str(), &type), 0) << entry.name;
    EXPECT_EQ(entry.type, type) << entry.name;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(QRKReadDirectory(directory, &entry), 0) << "the end stays the end";
  // A missing entry buffer is an error even at the end of the directory, where a valid one would
  // give 0.
  EXPECT_EQ(QRKReadDirectory(directory, nullptr), -1);
  QRKCloseDirectory(directory);
  EXPECT_EQ(seen, expected);

  // No directory to read: missing, a file, nothing named.
  EXPECT_EQ(QRKOpenDirectory(dir.join("missing").c_str()), nullptr);
  EXPECT_EQ(QRKOpenDirectory(file.c_str()), nullptr);
  EXPECT_EQ(QRKOpenDirectory(nullptr), nullptr);
  EXPECT_EQ(QRKReadDirectory(nullptr, &entry), -1);
  // Closing a null directory must be accepted without effect.
  QRKCloseDirectory(nullptr);
}

TEST(QRKCurrentThreadId, StablePerThreadDistinctAcross) {
  const uint32_t mine = QRKCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(QRKCurrentThreadId(), mine);
  uint32_t theirs = 0;
  // The temporary thread is joined in the same statement, so its id is written before it is read.
  // The main thread is still running, so its own id cannot have been given out again.
  std::thread([&] { theirs = QRKCurrentThreadId(); }).join();
  EXPECT_NE(theirs, 0u);
  EXPECT_NE(theirs, mine);
}

}  // namespace
