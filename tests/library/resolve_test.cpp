// Item ID and update period to the item's file, and the item check of the
// front end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "QRKHDAResolve.h"
#include "QRKHDATimes.h"
#include "temp_dir.h"
#include "wide.h"
#include "windows_skip.h"

namespace {

using qrkhda::ResolveItemFile;

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override { base_ = dir_.path(); }

  // Makes directory `name` under the trend root, with the given item files.
  void MakeDirectory(const std::string& name, const std::vector<std::string>& items = {}) {
    const std::filesystem::path d = std::filesystem::path(base_) / "Trend" / name;
    std::filesystem::create_directories(d);
    for (const std::string& item : items) std::ofstream(d / item) << "x";
  }
  void MakeAnnotation(const std::string& period, const std::string& item) {
    const std::filesystem::path d = std::filesystem::path(base_) / "Annotation" / period;
    std::filesystem::create_directories(d);
    std::ofstream(d / item) << "x";
  }

  HRESULT Resolve1(const char* item, DWORD* period, DWORD kind = 1) {
    return ResolveItemFile(base_.c_str(), kind, item, period, path_);
  }

  qrktest::TempDir dir_;
  std::string base_;
  char path_[MAX_PATH];
};

// Period 0 keeps the period directories it found while the trend root is
// unchanged; a directory or an item file added since is found all the same,
// right after it was made and once the root's times have settled.
TEST_F(Resolve, AnyPeriodFindsWhatWasAddedSinceTheLastSearch) {
  const struct {
    const char* what;
    bool settle;  // the root's times lie further back than a write's stamp step
  } cases[] = {{"right after the change", false}, {"once the times settled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qrktest::TempDir store;
    base_ = store.path();
    auto settle = [&] {
      if (c.settle) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    MakeDirectory("Period0060", {"A"});
    settle();
    DWORD period = 0;
    for (int again = 0; again < 2; ++again) {  // the second search can use the kept listing
      period = 0;
      ASSERT_EQ(Resolve1("A", &period), 0);
      EXPECT_EQ(period, 60u);
    }
    MakeDirectory("Period0001", {"A"});  // a new, smaller period directory
    period = 0;
    ASSERT_EQ(Resolve1("A", &period), 0);
    EXPECT_EQ(period, 1u);
    EXPECT_EQ(std::string(path_), base_ + "/Trend/Period0001/A");
    settle();
    period = 0;
    EXPECT_EQ(Resolve1("B", &period), QRKHDA_S_ITEM_NOT_FOUND);
    MakeDirectory("Period0060", {"B"});  // a new item in a known directory
    period = 0;
    EXPECT_EQ(Resolve1("B", &period), 0);
    EXPECT_EQ(period, 60u);
    settle();
    std::filesystem::remove_all(std::filesystem::path(base_) / "Trend" / "Period0001");
    period = 0;
    EXPECT_EQ(Resolve1("A", &period), 0);
    EXPECT_EQ(period, 60u) << "a removed directory is no longer taken";
  }
}

TEST_F(Resolve, AnyPeriodFindsTheSmallestHoldingTheItem) {
  // Created out of order so the directory order is not the numeric order.
  MakeDirectory("Period3600", {"A"});
  MakeDirectory("Period0060", {"A", "B"});
  MakeDirectory("Period0001", {"A"});
  DWORD period = 0;
  EXPECT_EQ(Resolve1("A", &period), 0);
  EXPECT_EQ(period, 1u);
  EXPECT_EQ(std::string(path_), base_ + "/Trend/Period0001/A");
  period = 0;
  EXPECT_EQ(Resolve1("B", &period), 0);
  EXPECT_EQ(period, 60u);
  period = 0;
  EXPECT_EQ(Resolve1("C", &period), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(period, 0u);
}

TEST_F(Resolve, OnlyWellFormedPeriodDirectoriesCount) {
  for (const char* name : {"Period60", "Period00060", "Period0000", "Period3601", "PeriodABCD", "Period-001"}) {
    MakeDirectory(name, {"A"});
  }
  // A plain file named like a period directory is no period directory.
  std::ofstream(std::filesystem::path(base_) / "Trend" / "Period0002") << "x";
  DWORD period = 0;
  EXPECT_EQ(Resolve1("A", &period), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(period, 0u);
  MakeDirectory("Period0005", {"A"});
  EXPECT_EQ(Resolve1("A", &period), 0);
  EXPECT_EQ(period, 5u);
}

// The name rule of a period directory, entry by entry: ten characters,
// "Period" and then a number as %d reads it (blanks and a sign before it,
// anything after it), from 1 to 3600; only a directory counts.
TEST(PeriodOfDirectoryEntry, ReadsTheNameAsBefore) {
  struct Case {
    const char* name;
    int type;
    DWORD period;
  };
  const Case cases[] = {
      {"Period0001", QRK_FILE_TYPE_DIRECTORY, 1},    {"Period3600", QRK_FILE_TYPE_DIRECTORY, 3600},
      {"Period0060", QRK_FILE_TYPE_DIRECTORY, 60},   {"Period3601", QRK_FILE_TYPE_DIRECTORY, 0},
      {"Period0000", QRK_FILE_TYPE_DIRECTORY, 0},    {"Period-001", QRK_FILE_TYPE_DIRECTORY, 0},
      {"Period+001", QRK_FILE_TYPE_DIRECTORY, 1},    {"Period 060", QRK_FILE_TYPE_DIRECTORY, 60},
      {"Period7abc", QRK_FILE_TYPE_DIRECTORY, 7},    {"PeriodABCD", QRK_FILE_TYPE_DIRECTORY, 0},
      {"Period    ", QRK_FILE_TYPE_DIRECTORY, 0},    {"Period60", QRK_FILE_TYPE_DIRECTORY, 0},
      {"Period00060", QRK_FILE_TYPE_DIRECTORY, 0},   {"period0001", QRK_FILE_TYPE_DIRECTORY, 0},
      {"Xeriod0001", QRK_FILE_TYPE_DIRECTORY, 0},    {"Period0001", QRK_FILE_TYPE_REGULAR, 0},
      {"Period0001", QRK_FILE_TYPE_LINK, 0},         {"..", QRK_FILE_TYPE_DIRECTORY, 0},
  };
  for (const Case& c : cases) {
    QRKDirectoryEntry entry{};
    entry.type = c.type;
    std::snprintf(entry.name, sizeof entry.name, "%s", c.name);
    EXPECT_EQ(qrkhda::PeriodOfDirectoryEntry(entry), c.period) << '"' << c.name << "\" type " << c.type;
  }
}

TEST_F(Resolve, GivenPeriodIsUsedUnchanged) {
  MakeDirectory("Period0060", {"A"});
  MakeDirectory("Period5000", {"A"});  // outside 1..3600, still used when given
  struct Case {
    const char* item;
    DWORD period;
    HRESULT code;
  };
  for (const Case& c : {Case{"A", 60, 0}, Case{"A", 5000, 0}, Case{"B", 60, QRKHDA_S_ITEM_NOT_FOUND},
                        Case{"A", 61, QRKHDA_S_PERIOD_NOT_FOUND}}) {
    SCOPED_TRACE(c.period);
    DWORD period = c.period;
    EXPECT_EQ(Resolve1(c.item, &period), c.code);
    EXPECT_EQ(period, c.period);
  }
}

TEST_F(Resolve, NoTrendRootMeansItemNotFound) {
  DWORD period = 0;
  EXPECT_EQ(Resolve1("A", &period), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(ResolveItemFile(nullptr, 1, "A", &period, path_), QRKHDA_S_ITEM_NOT_FOUND);
}

TEST_F(Resolve, AnnotationsAreSearchedThroughThePeriodDirectories) {
  MakeDirectory("Period0001", {"A"});
  MakeDirectory("Period0060", {"A"});
  MakeAnnotation("Period0060", "A");
  DWORD period = 0;
  EXPECT_EQ(Resolve1("A", &period, 2), 0);
  EXPECT_EQ(period, 60u);
  EXPECT_EQ(std::string(path_), base_ + "/Annotation/Period0060/A");
  period = 1;
  EXPECT_EQ(Resolve1("A", &period, 2), QRKHDA_S_ITEM_NOT_FOUND);
}

TEST_F(Resolve, NamesThatLeaveThePeriodDirectoryAreNotFound) {
  // Files an escaping name would reach if it were used as a path.
  MakeDirectory("Period0001", {"A"});
  MakeDirectory("Period0002");
  std::ofstream(std::filesystem::path(base_) / "Trend" / "secret") << "x";
  std::filesystem::create_directories(std::filesystem::path(base_) / "Trend" / "Period0001" / "sub");
  for (const char* name : {"..", ".", "", "../secret", "../Period0001/A", "sub/../A", "..\\secret", "/etc/passwd",
                           "C:A", "A\n", "A.", "A ", "CON", "nul.txt", "Com1", "LPT9.log", "AUX .x"}) {
    SCOPED_TRACE(name);
    DWORD period = 2;
    EXPECT_EQ(Resolve1(name, &period), QRKHDA_S_ITEM_NOT_FOUND);
    period = 0;
    EXPECT_EQ(Resolve1(name, &period), QRKHDA_S_ITEM_NOT_FOUND);
    EXPECT_EQ(period, 0u);
  }
  DWORD period = 2;
  EXPECT_EQ(Resolve1(nullptr, &period), QRKHDA_S_ITEM_NOT_FOUND);
  // Names that only look like those stay ordinary items.
  MakeDirectory("Period0003", {"CONSOLE", "COM10", "A.B", "LPT"});
  for (const char* name : {"CONSOLE", "COM10", "A.B", "LPT"}) {
    period = 0;
    EXPECT_EQ(Resolve1(name, &period), 0) << name;
    EXPECT_EQ(period, 3u);
  }
}

// Only plain files are items: whatever else a period directory holds is
// neither found nor followed, with the period given or searched, for trend
// and annotation files alike.
TEST_F(Resolve, EntriesThatAreNoPlainFilesAreNotItems) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege and FIFOs do not exist there");
  namespace fs = std::filesystem;
  MakeDirectory("Period0001", {"A"});
  MakeAnnotation("Period0001", "A");
  const fs::path trend = fs::path(base_) / "Trend" / "Period0001";
  const fs::path annotation = fs::path(base_) / "Annotation" / "Period0001";
  qrktest::TempDir outside;
  std::ofstream(outside.join("victim")) << "x";
  fs::create_directories(trend / "SUB");
  fs::create_directories(annotation / "SUB");
  for (const fs::path& dir : {trend, annotation}) {
    fs::create_symlink(dir / "A", dir / "LINK");
    fs::create_symlink(outside.join("victim"), dir / "OUT");
    fs::create_symlink(outside.join("gone"), dir / "DANGLING");
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo((dir / "FIFO").c_str(), 0644), 0);
#endif
  }
  for (const char* name : {"SUB", "LINK", "OUT", "DANGLING", "FIFO"}) {
    SCOPED_TRACE(name);
    for (DWORD kind : {1u, 2u}) {
      DWORD period = 1;
      EXPECT_EQ(Resolve1(name, &period, kind), QRKHDA_S_ITEM_NOT_FOUND) << "kind " << kind;
      period = 0;
      EXPECT_EQ(Resolve1(name, &period, kind), QRKHDA_S_ITEM_NOT_FOUND) << "kind " << kind;
      EXPECT_EQ(period, 0u);
    }
  }
  DWORD period = 1;
  EXPECT_EQ(Resolve1("A", &period, 2), 0);  // the plain files beside them still are
}

// Below the base path, a storage root or a period directory that is a link
// leads out of the store: what lies behind it is not found. The base path
// itself may be a link.
TEST_F(Resolve, LinkedDirectoriesBelowTheBasePathAreNotFollowed) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  namespace fs = std::filesystem;
  qrktest::TempDir outside;
  const fs::path elsewhere = fs::path(outside.path()) / "Period";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "A") << "x";
  MakeDirectory("Period0001", {"A"});
  fs::create_symlink(elsewhere, fs::path(base_) / "Trend" / "Period0060");

  DWORD period = 60;
  EXPECT_EQ(Resolve1("A", &period), QRKHDA_S_PERIOD_NOT_FOUND);
  EXPECT_EQ(Resolve1("Z", &period), QRKHDA_S_PERIOD_NOT_FOUND);
  fs::remove_all(fs::path(base_) / "Trend" / "Period0001");
  period = 0;
  EXPECT_EQ(Resolve1("A", &period), QRKHDA_S_ITEM_NOT_FOUND);  // the search skips the link
  EXPECT_EQ(period, 0u);

  // An annotation period directory that is a link.
  MakeDirectory("Period0002", {"A"});
  fs::create_directories(fs::path(base_) / "Annotation");
  fs::create_symlink(elsewhere, fs::path(base_) / "Annotation" / "Period0002");
  period = 2;
  EXPECT_EQ(Resolve1("A", &period, 2), QRKHDA_S_ITEM_NOT_FOUND);
  period = 0;
  EXPECT_EQ(Resolve1("A", &period, 2), QRKHDA_S_ITEM_NOT_FOUND);

  // Storage roots that are links: the trend root, then the annotation root.
  const fs::path trendRoot = fs::path(outside.path()) / "Trend";
  fs::create_directories(trendRoot / "Period0003");
  std::ofstream(trendRoot / "Period0003" / "A") << "x";
  fs::rename(fs::path(base_) / "Trend", fs::path(outside.path()) / "ours");
  fs::create_symlink(trendRoot, fs::path(base_) / "Trend");
  period = 3;
  EXPECT_EQ(Resolve1("A", &period), QRKHDA_S_PERIOD_NOT_FOUND);
  period = 0;
  EXPECT_EQ(Resolve1("A", &period), QRKHDA_S_ITEM_NOT_FOUND);
  fs::remove(fs::path(base_) / "Trend");
  fs::rename(fs::path(outside.path()) / "ours", fs::path(base_) / "Trend");
  MakeAnnotation("Period0003", "A");
  MakeDirectory("Period0003", {"A"});
  period = 3;
  ASSERT_EQ(Resolve1("A", &period, 2), 0);
  fs::rename(fs::path(base_) / "Annotation", fs::path(outside.path()) / "Annotation");
  fs::create_symlink(fs::path(outside.path()) / "Annotation", fs::path(base_) / "Annotation");
  EXPECT_EQ(Resolve1("A", &period, 2), QRKHDA_S_ITEM_NOT_FOUND);
  period = 0;
  EXPECT_EQ(Resolve1("A", &period, 2), QRKHDA_S_ITEM_NOT_FOUND);

  // A base path that is a link is the operator's choice and is followed.
  const std::string linkedBase = outside.join("base-link");
  fs::create_symlink(base_, linkedBase);
  period = 0;
  EXPECT_EQ(ResolveItemFile(linkedBase.c_str(), 1, "A", &period, path_), 0);
  EXPECT_EQ(period, 2u);
}

TEST(ToAnsi, ConvertsFitsAndRefusesWhatCannotBeAPath) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  qrkhda::AnsiItemName name;
  qrkhda::ToAnsi(nullptr, &name);
  EXPECT_EQ(name.name, nullptr);

  qrkhda::ToAnsi(QRK_W("Tank\u00C4"), &name);
  EXPECT_STREQ(name.name, "Tank\xC3\x84");

  // 259 bytes fit a path buffer; longer IDs become the empty name, which
  // resolves as not found, without touching the heap or the stack beyond it.
  const qrktest::WString fits(259, u'a');
  qrkhda::ToAnsi(fits.c_str(), &name);
  EXPECT_EQ(std::string(name.name), std::string(259, 'a'));
  for (size_t n : {260u, 1000u, 100000u}) {
    const qrktest::WString tooLong(n, u'a');
    qrkhda::ToAnsi(tooLong.c_str(), &name);
    EXPECT_STREQ(name.name, "");
  }
  // An ID that does not convert exactly names no file: an unpaired
  // surrogate must not become U+FFFD, the name of another item.
  const WCHAR kIllFormed[][4] = {{u'A', 0xD800, 0}, {0xDC00, u'A', 0}, {0xDC00, 0xD800, 0}, {0xD800, 0}};
  for (const WCHAR* id : kIllFormed) {
    qrkhda::ToAnsi(id, &name);
    EXPECT_EQ(name.name, name.buffer);
    EXPECT_STREQ(name.name, "") << std::hex << static_cast<unsigned>(id[0]);
  }
  const WCHAR pair[] = {u'A', 0xD83D, 0xDE00, 0};
  qrkhda::ToAnsi(pair, &name);
  EXPECT_STREQ(name.name, "A\xF0\x9F\x98\x80");
  qrkhda::ToAnsi(QRK_W("D\uFFFD"), &name);  // the replacement character itself is a character
  EXPECT_STREQ(name.name, "D\xEF\xBF\xBD");
}

// The name a file of a period directory is listed under is one that
// converts back to the file's very name and passes the resolution's rules.
TEST(ItemIdOfFileName, OnlyNamesAnIdReachesExactly) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  struct Case {
    const char* fileName;
    std::u16string id;  // empty: not listed
  };
  const Case cases[] = {
      {"TAG101", u"TAG101"},     {"Tank\xC3\x84", u"Tank\u00C4"}, {"D\xEF\xBF\xBD", u"D\uFFFD"},
      {"COM10", u"COM10"},       {"bad\xFF", u""},                 {"bad\xFE", u""},
      {"\xED\xA0\x80", u""},    // an encoded surrogate is no UTF-8
      {"\xC0\xAF", u""},         // nor is an overlong form
      {"CON", u""},              {"nul.txt", u""},                 {"a.", u""},
      {"b ", u""},               {"tab\tx", u""},                  {"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    WCHAR id[MAX_PATH];
    const size_t length = qrkhda::ItemIdOfFileName(c.fileName, id);
    ASSERT_EQ(length, c.id.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(id), length), c.id);
  }
}

TEST(OrderTimeRange, TurnsStartAndEndIntoAWalk) {
  auto ft = [](uint32_t v) { return FILETIME{v, 0}; };
  struct Case {
    FILETIME start, end;
    FILETIME from, to;
    BOOL forward;
  };
  const FILETIME ones{0xFFFFFFFFu, 0xFFFFFFFFu};
  for (const Case& c : {Case{ft(10), ft(20), ft(10), ft(20), TRUE}, Case{ft(20), ft(10), ft(20), ft(10), FALSE},
                        Case{ft(0), ft(20), ft(20), ft(0), FALSE}, Case{ft(20), ft(0), ft(20), ones, TRUE},
                        Case{ft(15), ft(15), ft(15), ft(15), TRUE}, Case{ft(0), ft(0), ft(0), ft(0), TRUE}}) {
    FILETIME from, to;
    BOOL forward;
    qrkhda::OrderTimeRange(c.start, c.end, &from, &to, &forward);
    EXPECT_EQ(qrkhda::FileTimeValue(from), qrkhda::FileTimeValue(c.from));
    EXPECT_EQ(qrkhda::FileTimeValue(to), qrkhda::FileTimeValue(c.to));
    EXPECT_EQ(forward, c.forward);
  }
}

}  // namespace
