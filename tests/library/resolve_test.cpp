// Item ID and update period to the item's file, and the item check of the
// front end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDAShared.h"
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
  // An unpaired surrogate converts (to U+FFFD) as the code page does.
  const WCHAR lone[] = {u'A', 0xD800, 0};
  qrkhda::ToAnsi(lone, &name);
  EXPECT_STREQ(name.name, "A\xEF\xBF\xBD");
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
