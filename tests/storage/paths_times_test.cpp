// Storage paths, time conversions and the per-base-path settings.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "QRVSvrCmn.h"
#include "trend_test_files.h"

namespace {

// Runs tables of arguments through the path builder, the time conversions and the time comparison,
// then checks that the start calls make the storage directories. A case struct holds the arguments
// of one call with its expected outcome, and a loop makes the call and compares. A refused path
// must leave an empty string, while for a refused time conversion only the return value is
// checked. The tests share no changing variables of their own.
struct PathCase {
  const char* base;
  DWORD period;
  DWORD kind;
  const char* name;
  HRESULT expected;
  const char* path;  // when expected is 0
};

// Periods are padded to at least four digits: 1 gives Period0001, while 12345 stays whole. With
// kind 0 the name matters only when the period is 0, so "ignored/.." passes with period 60 but
// "../x" is refused with period 0. Device names are refused in any case and with an extension, yet
// only as whole names: CONSOLE and COM10 pass.
const PathCase kPathCases[] = {
    {"/data/h1", 0, 0, "Period*", S_OK, "/data/h1/Trend/Period*"},
    {"/data/h1", 0, 0, nullptr, S_OK, "/data/h1/Trend"},
    {"/data/h1", 60, 0, nullptr, S_OK, "/data/h1/Trend/Period0060"},
    {"/data/h1", 60, 0, "ignored/..", S_OK, "/data/h1/Trend/Period0060"},
    {"/data/h1", 1, 1, "Tank.Level", S_OK, "/data/h1/Trend/Period0001/Tank.Level"},
    {"/data/h1", 3600, 2, "Tank.Level", S_OK, "/data/h1/Annotation/Period3600/Tank.Level"},
    {"/data/h1", 12345, 1, "A", S_OK, "/data/h1/Trend/Period12345/A"},
    {"/data/h1/", 5, 1, "A", S_OK, "/data/h1/Trend/Period0005/A"},
    {"/data/h1//", 0, 0, nullptr, S_OK, "/data/h1/Trend"},
    {"/", 5, 1, "A", S_OK, "/Trend/Period0005/A"},
    {"rel", 5, 1, "A b", S_OK, "rel/Trend/Period0005/A b"},
    {"/d", 5, 1, "\xE6\xB8\xA9\xE5\xBA\xA6", S_OK, "/d/Trend/Period0005/\xE6\xB8\xA9\xE5\xBA\xA6"},
    {"/d", 5, 1, ".hidden", S_OK, "/d/Trend/Period0005/.hidden"},
    {"/d", 5, 1, "CONSOLE", S_OK, "/d/Trend/Period0005/CONSOLE"},
    {"/d", 5, 1, "COM10", S_OK, "/d/Trend/Period0005/COM10"},
    // Windows drops trailing dots and spaces and opens device names anywhere.
    {"/d", 5, 1, "...", kQRVSBadName, nullptr},
    {"/d", 5, 1, "A.", kQRVSBadName, nullptr},
    {"/d", 5, 1, "A ", kQRVSBadName, nullptr},
    {"/d", 5, 1, "con", kQRVSBadName, nullptr},
    {"/d", 5, 2, "NUL.txt", kQRVSBadName, nullptr},
    {"/d", 5, 1, "Lpt1", kQRVSBadName, nullptr},
    {"/d", 5, 1, "AUX .log", kQRVSBadName, nullptr},
    {nullptr, 5, 1, "A", kQRVSBadArgument, nullptr},
    {"", 5, 1, "A", kQRVSBadArgument, nullptr},
    {"/d", 5, 3, "A", kQRVSBadArgument, nullptr},
    {"/d", 5, 1, nullptr, kQRVSBadName, nullptr},
    {"/d", 5, 2, "", kQRVSBadName, nullptr},
    {"/d", 5, 1, ".", kQRVSBadName, nullptr},
    {"/d", 5, 1, "..", kQRVSBadName, nullptr},
    {"/d", 5, 1, "../../etc/passwd", kQRVSBadName, nullptr},
    {"/d", 5, 2, "a/b", kQRVSBadName, nullptr},
    {"/d", 5, 1, "a\\b", kQRVSBadName, nullptr},
    {"/d", 5, 1, "C:x", kQRVSBadName, nullptr},
    {"/d", 5, 1, "tab\there", kQRVSBadName, nullptr},
    {"/d", 5, 1, "line\nbreak", kQRVSBadName, nullptr},
    {"/d", 5, 1, "\x1f", kQRVSBadName, nullptr},
    {"/d", 0, 0, "../x", kQRVSBadName, nullptr},
    {"/d", 0, 0, "..", kQRVSBadName, nullptr},
};

TEST(TrendPaths, Table) {
  for (const PathCase& c : kPathCases) {
    // A std::string cannot be built from a null pointer, so null arguments are shown as text.
    SCOPED_TRACE(std::string(c.base ? c.base : "(null)") + " " + std::to_string(c.period) + " " +
                 std::to_string(c.kind) + " " + (c.name ? c.name : "(null)"));
    char path[MAX_PATH];
    // The fill leaves no terminator in the buffer, so a call that wrote nothing could not pass for
    // one that returned an empty string.
    std::memset(path, 'Z', sizeof path);
    EXPECT_EQ(QRVSGetTrFilePath(c.base, c.period, c.kind, c.name, path), c.expected);
    EXPECT_STREQ(path, c.expected == S_OK ? c.path : "");
  }
  EXPECT_EQ(QRVSGetTrFilePath("/d", 5, 1, "A", nullptr), kQRVSBadArgument);
}

TEST(TrendPaths, LongestFitsAndOneMoreIsRefusedNotCut) {
  // "/Trend/Period0060/" is 18 bytes; with a 2-byte base the name may be 239.
  const std::string base = "/b";
  // The 1 taken off is for the terminating null: 2 + 18 + 239 = 259 characters, plus the null,
  // fill a MAX_PATH of 260.
  const std::string fits(MAX_PATH - 1 - 2 - 18, 'n');
  char path[MAX_PATH];
  ASSERT_EQ(QRVSGetTrFilePath(base.c_str(), 60, 1, fits.c_str(), path), S_OK);
  EXPECT_EQ(std::strlen(path), static_cast<size_t>(MAX_PATH - 1));
  // One character more leaves no room for the null. A cut name would be the path of a different
  // item, hence the refusal.
  const std::string tooLong = fits + "n";
  std::memset(path, 'Z', sizeof path);
  EXPECT_EQ(QRVSGetTrFilePath(base.c_str(), 60, 1, tooLong.c_str(), path), kQRVSNameTooLong);
  EXPECT_STREQ(path, "");
  // The annotation path is longer by 5 bytes.
  EXPECT_EQ(QRVSGetTrFilePath(base.c_str(), 60, 2, fits.c_str(), path), kQRVSNameTooLong);
  EXPECT_STREQ(path, "");
  // Here the base alone is over the limit, so the length check must also cover calls without a
  // name.
  const std::string longBase(300, 'b');
  EXPECT_EQ(QRVSGetTrFilePath(longBase.c_str(), 0, 0, nullptr, path), kQRVSNameTooLong);
  EXPECT_STREQ(path, "");
}

struct ToFileTimeCase {
  QRVSTime32 t;
  BOOL ok;
  // The expected FILETIME as one 64-bit count of 100 ns units; not compared when ok is FALSE.
  uint64_t units;
};

TEST(TrendTimes, RecordTimeToFileTime) {
  // The ull factors make the products 64-bit, as 2147483647 * 10000000 does not fit in 32 bits.
  // Negative record times, which lie before 1970, are refused.
  const ToFileTimeCase cases[] = {
      {0, TRUE, QRK_FILETIME_OF_1970},
      {1, TRUE, QRK_FILETIME_OF_1970 + 10000000ull},
      {1700000000, TRUE, QRK_FILETIME_OF_1970 + 1700000000ull * 10000000ull},
      {INT32_MAX, TRUE, QRK_FILETIME_OF_1970 + 2147483647ull * 10000000ull},
      {-1, FALSE, 0},
      {INT32_MIN, FALSE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    // Nonzero start values show that the call writes both words.
    FILETIME ft{0x1234, 0x5678};
    ASSERT_EQ(QRVSTimeTToFileTime(&c.t, &ft), c.ok);
    if (c.ok) {
      EXPECT_EQ(ft.dwLowDateTime, static_cast<DWORD>(c.units));
      EXPECT_EQ(ft.dwHighDateTime, static_cast<DWORD>(c.units >> 32));
    }
  }
  QRVSTime32 t = 0;
  FILETIME ft{};
  EXPECT_FALSE(QRVSTimeTToFileTime(nullptr, &ft));
  EXPECT_FALSE(QRVSTimeTToFileTime(&t, nullptr));
}

struct FromFileTimeCase {
  const char* name;
  uint64_t units;
  BOOL ok;
  QRVSTime32 t;
};

TEST(TrendTimes, FileTimeToRecordTime) {
  constexpr uint64_t k1970 = QRK_FILETIME_OF_1970;
  // Fractions are cut: 19999999 units are 1.9999999 seconds and give 1. One unit before 1970 is
  // refused, not cut to 0. At the top, 2147483647 seconds and 9999999 units still fit; one unit
  // more makes 2147483648 seconds, the first value refused.
  const FromFileTimeCase cases[] = {
      {"epoch", k1970, TRUE, 0},
      {"just_before_1970", k1970 - 1, FALSE, 0},
      {"zero", 0, FALSE, 0},
      {"sub_second_cut", k1970 + 19999999, TRUE, 1},
      {"one_unit_past_epoch", k1970 + 1, TRUE, 0},
      {"int32_max", k1970 + 2147483647ull * 10000000ull, TRUE, INT32_MAX},
      {"int32_max_and_fraction", k1970 + 2147483647ull * 10000000ull + 9999999, TRUE, INT32_MAX},
      {"after_2038", k1970 + 2147483648ull * 10000000ull, FALSE, 0},
      {"all_ones", ~0ull, FALSE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FILETIME ft{static_cast<DWORD>(c.units), static_cast<DWORD>(c.units >> 32)};
    // No row expects -7, so an accepted call that stores nothing fails the comparison.
    QRVSTime32 t = -7;
    ASSERT_EQ(QRVSFileTimeToTimeT(&ft, &t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t, c.t);
    }
  }
  // Round trip of a time.
  const QRVSTime32 in = 1234567890;
  FILETIME ft{};
  QRVSTime32 out = 0;
  // This direction is exact because a record time has no fraction; starting from a FILETIME could
  // lose one.
  ASSERT_TRUE(QRVSTimeTToFileTime(&in, &ft));
  ASSERT_TRUE(QRVSFileTimeToTimeT(&ft, &out));
  EXPECT_EQ(out, in);
}

TEST(TrendTimes, CompareUsesTheWhole64BitValue) {
  struct Case {
    // The low word comes first in each initialiser, so {0xFFFFFFFF, 1} is 0x1FFFFFFFF, one less
    // than {0, 2}.
    FILETIME a, b;
    int expected;
  } cases[] = {
      {{5, 1}, {5, 1}, 0},
      {{0xFFFFFFFF, 1}, {0, 2}, -1},  // the high word decides
      {{0, 2}, {0xFFFFFFFF, 1}, 1},
      {{1, 0x80000000}, {2, 0x7FFFFFFF}, 1},  // unsigned, not signed
      {{0, 0}, {1, 0}, -1},
  };
  for (const auto& c : cases) {
    // The result must be exactly -1, 0 or 1; the right sign alone is not enough.
    EXPECT_EQ(QRVSCompareFileStamps(&c.a, &c.b), c.expected);
  }
}

TEST(TrendSettings, TrendStartPreparesTheStorageRoots) {
  trendtest::TempDir dir;
  // The test makes neither hist nor one, so the call has to create the missing parents as well.
  const std::string base = dir.join("hist/one");
  EXPECT_EQ(QRVSGetHDARegistry(base.c_str()), S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(base + "/Trend"));
  EXPECT_TRUE(std::filesystem::is_directory(base + "/Annotation"));
  EXPECT_EQ(QRVSGetHDARegistry(base.c_str()), S_OK);  // again: nothing to do
  EXPECT_EQ(QRVSGetHDARegistry(nullptr), kQRVSBadArgument);

  const std::string msg = dir.join("msg/base");
  EXPECT_EQ(QRVSGetHDAMsgRegistry(msg.c_str()), S_OK);
  // Only the base directory itself is checked here, with no area directory below it.
  EXPECT_TRUE(std::filesystem::is_directory(msg));
  EXPECT_EQ(QRVSGetHDAMsgRegistry(nullptr), kQRVSBadArgument);

  // A file in the way of the data root is reported.
  const std::string blocked = dir.join("blocked");
  trendtest::WriteBytes(blocked, {1});
  // No directory can be made below a regular file. The check accepts any code but S_OK.
  EXPECT_NE(QRVSGetHDARegistry(blocked.c_str()), S_OK);
}

}  // namespace
