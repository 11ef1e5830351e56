// The list of stored item IDs through the exported entry point, over real
// period directories in a temporary store. Every test starts the trend
// historian on a store of its own, with its MaxItems setting in a temporary
// registry file, and stops it at the end.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRVRegistryFile.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"
#include "windows_skip.h"

namespace {

using WString = std::basic_string<WCHAR>;

WString Wide(const std::string& s) { return WString(s.begin(), s.end()); }

// The ID as text for comparisons: ASCII as itself, other code units as \uXXXX.
std::string Narrow(const WCHAR* id) {
  std::string out;
  for (; *id != 0; ++id) {
    if (*id < 0x80) {
      out += static_cast<char>(*id);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(*id));
      out += buffer;
    }
  }
  return out;
}

class ItemsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<qrktest::TempDir>();
    setenv("QRV_LOG_DIR", (root_->path() + "/log").c_str(), 1);
    registry_ = root_->path() + "/registry.ini";
    setenv("QRV_REGISTRY_FILE", registry_.c_str(), 1);
  }
  void TearDown() override { root_.reset(); }
  static inline ItemsEnvironment* instance = nullptr;
  std::string registry_;

 private:
  std::unique_ptr<qrktest::TempDir> root_;
};

// A browse filter the test owns.
class Filter {
 public:
  Filter() = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  ~Filter() {
    for (VARIANT& v : values_) VariantClear(&v);
  }
  Filter& Period(LONG period) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = period;
    return Add(QRKHDA_BROWSE_ATTR_PERIOD, v);
  }
  Filter& Pattern(const std::string& pattern) {
    const WString wide = Wide(pattern);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(wide.c_str());
    return Add(QRKHDA_BROWSE_ATTR_ITEMID, v);
  }
  Filter& Add(DWORD id, const VARIANT& value) {
    ids_.push_back(id);
    values_.push_back(value);
    return *this;
  }
  const BrowseFilter* get() {
    record_ = BrowseFilter{static_cast<DWORD>(ids_.size()), ids_.data(), 0, values_.data()};
    return &record_;
  }

 private:
  std::vector<DWORD> ids_;
  std::vector<VARIANT> values_;
  BrowseFilter record_{};
};

class Items : public ::testing::Test {
 protected:
  void TearDown() override {
    if (started_) QRKHDAStopHistorian();
  }

  // Starts the historian on this test's store with the given capacity.
  void Start(DWORD maxItems = 100000) {
    // The registry file on Linux, the system registry on Windows.
    ASSERT_EQ(QRVSetRegistryU32("OPCHDA", base_.c_str(), "Opc", "MaxItems", maxItems), S_OK);
    maxItems_ = maxItems;
    ASSERT_EQ(QRKHDAStartHistorian(base_.c_str()), 0);
    started_ = true;
  }

  // Makes `entry` below the trend root (a period directory, or anything
  // else), holding empty files of the given names.
  void MakeItems(const std::string& entry, const std::vector<std::string>& names) {
    const std::filesystem::path dir = std::filesystem::path(base_) / "Trend" / entry;
    std::filesystem::create_directories(dir);
    for (const std::string& name : names) std::ofstream(dir / name).put('x');
  }

  // The IDs listed for `filter`, after checking the record's shape.
  std::vector<std::string> List(const BrowseFilter* filter) {
    ItemIDList* list = nullptr;
    const HRESULT hr = QRKHDAReadItemIDs(0, filter, &list);
    EXPECT_EQ(hr, 0) << std::hex << hr;
    if (list == nullptr) return {};
    std::vector<std::string> ids;
    EXPECT_LE(list->count, maxItems_);
    EXPECT_EQ(list->reserved1, 0u);
    EXPECT_EQ(list->reserved2, 0u);
    for (DWORD i = 0; i < list->count; ++i) {
      ids.push_back(Narrow(list->itemIds[i]));
      if (i > 0) {
        EXPECT_LT(WString(list->itemIds[i - 1]), WString(list->itemIds[i])) << "not ascending at " << i;
      }
    }
    for (DWORD i = 0; i < list->count; ++i) CoTaskMemFree(list->itemIds[i]);
    for (DWORD i = list->count; i < maxItems_; ++i) {
      if (list->itemIds[i] != nullptr) {
        ADD_FAILURE() << "entry " << i << " after the count is not null";
        break;
      }
    }
    CoTaskMemFree(list->itemIds);
    CoTaskMemFree(list);
    return ids;
  }

  qrktest::TempDir dir_;
  std::string base_ = dir_.path() + "/store";
  DWORD maxItems_ = 0;
  bool started_ = false;
};

using Names = std::vector<std::string>;

TEST_F(Items, EveryPeriodDirectoryOnceEachSorted) {
  MakeItems("Period0001", {"TAG101"});
  MakeItems("Period0060", {"TAG101", "FLOW200"});
  Start();
  EXPECT_EQ(List(nullptr), (Names{"FLOW200", "TAG101"}));
  Filter none;
  EXPECT_EQ(List(none.get()), (Names{"FLOW200", "TAG101"}));
}

TEST_F(Items, OnlyWellFormedPeriodDirectoriesAreScanned) {
  QRK_SKIP_ON_WINDOWS("directory names match without regard to case: \"period0060\" is Period0060 there");
  MakeItems("Period0060", {"GOOD"});
  for (const char* name : {"Period0000", "Period3601", "Period60", "Period00060", "period0060",
                           "PeriodAB12", "Period-001"}) {
    MakeItems(name, {std::string("BAD_") + name});
  }
  // A plain file named like a period directory is no period directory.
  std::ofstream(std::filesystem::path(base_) / "Trend" / "Period0002").put('x');
  MakeItems("Period3600", {"EDGE"});
  Start();
  EXPECT_EQ(List(nullptr), (Names{"EDGE", "GOOD"}));
}

TEST_F(Items, DirectoriesInsideAPeriodAreNeverListed) {
  MakeItems("Period0001", {"FILE"});
  MakeItems("Period0001/SUBDIR", {"INNER"});
  Start();
  EXPECT_EQ(List(nullptr), (Names{"FILE"}));
  Filter all;
  all.Pattern("*");
  EXPECT_EQ(List(all.get()), (Names{"FILE"}));
}

TEST_F(Items, PatternsSelectByEqualityOrWildcard) {
  QRK_SKIP_ON_WINDOWS("stores an item named \"A*\", which Windows file names cannot hold");
  MakeItems("Period0001", {"TAG101"});
  MakeItems("Period0060", {"TAG101", "FLOW200", "A#B", "A1B", "A*", "AX"});
  Start();
  struct Case {
    std::vector<std::string> patterns;
    Names expected;
  };
  const Case cases[] = {
      {{"TAG*"}, {"TAG101"}},
      {{"TAG#0#"}, {"TAG101"}},
      {{"TAG*", "*101"}, {"TAG101"}},       // two patterns passing one name list it once
      {{"tag*"}, {}},                       // case-sensitive
      {{"A#B"}, {"A#B", "A1B"}},            // the name itself by equality, A1B by the wildcard
      {{"A*"}, {"A#B", "A*", "A1B", "AX"}},
      {{"FLOW200", "NOPE*"}, {"FLOW200"}},
      {{""}, {}},
      {{"*"}, {"A#B", "A*", "A1B", "AX", "FLOW200", "TAG101"}},
  };
  for (const Case& c : cases) {
    Filter filter;
    for (const std::string& p : c.patterns) filter.Pattern(p);
    EXPECT_EQ(List(filter.get()), c.expected) << "first pattern '" << c.patterns[0] << "'";
  }
  // A null string is the empty pattern.
  Filter nullPattern;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;
  nullPattern.Add(QRKHDA_BROWSE_ATTR_ITEMID, v);
  EXPECT_EQ(List(nullPattern.get()), Names{});
}

TEST_F(Items, PeriodFiltersScanOnlyTheirDirectories) {
  MakeItems("Period0001", {"TAG101"});
  MakeItems("Period0060", {"TAG101", "FLOW200"});
  MakeItems("Period5000", {"FAR"});  // outside 1..3600: scanned only when asked for
  Start();
  struct Case {
    std::vector<LONG> periods;
    std::vector<std::string> patterns;
    Names expected;
  };
  const Case cases[] = {
      {{1}, {}, {"TAG101"}},
      {{60}, {}, {"FLOW200", "TAG101"}},
      {{60, 1, 60}, {}, {"FLOW200", "TAG101"}},
      {{1}, {"FLOW*"}, {}},
      {{60}, {"FLOW*"}, {"FLOW200"}},
      {{5000}, {}, {"FAR"}},
      {{2}, {}, {}},   // no such directory
      {{-1}, {}, {}},
  };
  for (const Case& c : cases) {
    Filter filter;
    for (LONG p : c.periods) filter.Period(p);
    for (const std::string& p : c.patterns) filter.Pattern(p);
    EXPECT_EQ(List(filter.get()), c.expected) << "first period " << c.periods[0];
  }
}

TEST_F(Items, OtherEntriesOfTheFilterAreIgnored) {
  MakeItems("Period0001", {"TAG101"});
  MakeItems("Period0060", {"FLOW200"});
  Start();
  Filter filter;
  VARIANT shortPeriod;
  VariantInit(&shortPeriod);
  shortPeriod.vt = VT_I2;
  shortPeriod.iVal = 1;
  filter.Add(QRKHDA_BROWSE_ATTR_PERIOD, shortPeriod);
  VARIANT variantId;
  VariantInit(&variantId);
  variantId.vt = VT_VARIANT;
  filter.Add(QRKHDA_BROWSE_ATTR_ITEMID, variantId);
  VARIANT otherId;
  VariantInit(&otherId);
  otherId.vt = VT_I4;
  otherId.lVal = 60;
  filter.Add(2, otherId);  // a period value under another attribute
  EXPECT_EQ(List(filter.get()), (Names{"FLOW200", "TAG101"}));
}

TEST_F(Items, OrderIsByUtf16CodeUnit) {
  MakeItems("Period0001", {"a", "B", "TAG9", "TAG10", "_x", "Z"});
  Start();
  EXPECT_EQ(List(nullptr), (Names{"B", "TAG10", "TAG9", "Z", "_x", "a"}));
}

TEST_F(Items, NamesNotValidInTheCodePageAreLeftOut) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  // Names that are not UTF-8 would all become U+FFFD, an ID that reaches
  // none of them; the name that is U+FFFD itself is an item like any other.
  MakeItems("Period0001", {"\xFF", "\xFE", "Q", "bad\xFF", "bad\xFE"});
  MakeItems("Period0060", {"\xFD", "\xEF\xBF\xBD"});
  Start(2);
  EXPECT_EQ(List(nullptr), (Names{"Q", "\\uFFFD"}));
}

// The awkward names a period directory may hold: each ID the listing gives
// is one the resolution accepts, and every name it refuses is left out.
TEST_F(Items, EveryListedIdValidates) {
  QRK_SKIP_ON_WINDOWS("Windows file names cannot hold device names, trailing dots or control characters");
  MakeItems("Period0001", {"CON", "nul.txt", "Com1", "a.", "b ", "tab\tx", "bell\x07", "bad\xff", "bad\xfe",
                           "GOOD", "COM10", "A.B", "D\xEF\xBF\xBD", "Tank\xC3\x84"});
  Start();
  ItemIDList* list = nullptr;
  ASSERT_EQ(QRKHDAReadItemIDs(0, nullptr, &list), 0);
  std::vector<std::string> ids;
  for (DWORD i = 0; i < list->count; ++i) {
    ids.push_back(Narrow(list->itemIds[i]));
    for (DWORD period : {0u, 1u}) {
      EXPECT_EQ(QRKHDAValidateItemID(list->itemIds[i], period), 0) << ids.back() << " in period " << period;
    }
  }
  QRKHDAFreeItemIDList(list);
  EXPECT_EQ(ids, (Names{"A.B", "COM10", "D\\uFFFD", "GOOD", "Tank\\u00C4"}));
}

// An item ID that does not convert exactly names no item, though its lossy
// form would be the name of one.
TEST_F(Items, IdsThatDoNotConvertNameNoItem) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  MakeItems("Period0001", {"D\xEF\xBF\xBD"});
  Start();
  const WCHAR replacement[] = {u'D', 0xFFFD, 0};
  EXPECT_EQ(QRKHDAValidateItemID(replacement, 0), 0);
  const WCHAR kLone[][4] = {{u'D', 0xD800, 0}, {u'D', 0xDFFF, 0}, {u'D', 0xDC00, 0xD800, 0}};
  for (const WCHAR* id : kLone) {
    SCOPED_TRACE(static_cast<unsigned>(id[1]));
    EXPECT_EQ(QRKHDAValidateItemID(id, 0), QRKHDA_S_ITEM_NOT_FOUND);
    EXPECT_EQ(QRKHDAValidateItemID(id, 1), QRKHDA_S_ITEM_NOT_FOUND);
  }
}

// Where the ANSI code page lacks a character, the system may put a
// look-alike in its place ("A" for U+0100): the ID must not name the item of
// the look-alike's name. (With UTF-8 as the code page every character
// converts and the ID simply names no file.)
TEST_F(Items, IdsConvertedOnlyApproximatelyNameNoItem) {
  MakeItems("Period0001", {"DA", "D"});
  Start();
  const WCHAR kApproximate[][3] = {{u'D', 0x0100, 0}, {u'D', 0x0104, 0}, {u'D', 0xFF21, 0}};
  for (const WCHAR* id : kApproximate) {
    SCOPED_TRACE(static_cast<unsigned>(id[1]));
    EXPECT_EQ(QRKHDAValidateItemID(id, 0), QRKHDA_S_ITEM_NOT_FOUND);
    EXPECT_EQ(QRKHDAValidateItemID(id, 1), QRKHDA_S_ITEM_NOT_FOUND);
  }
  EXPECT_EQ(QRKHDAValidateItemID(Wide("DA").c_str(), 1), 0);
}

// Only plain files are items: subdirectories, FIFOs, sockets and symbolic
// links in a period directory are neither listed nor validated.
TEST_F(Items, EntriesThatAreNoPlainFilesAreNeitherListedNorValidated) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege and FIFOs and sockets do not exist there");
  namespace fs = std::filesystem;
  MakeItems("Period0001", {"FILE"});
  MakeItems("Period0001/SUBDIR", {"INNER"});
  const fs::path period = fs::path(base_) / "Trend" / "Period0001";
  qrktest::TempDir outside;
  std::ofstream(outside.join("victim")).put('x');
  fs::create_symlink(period / "FILE", period / "LINK");
  fs::create_symlink(outside.join("victim"), period / "OUT");
  fs::create_symlink(outside.join("gone"), period / "DANGLING");
  fs::create_directory_symlink(period / "SUBDIR", period / "DIRLINK");
#if !defined(_WIN32)
  ASSERT_EQ(mkfifo((period / "FIFO").c_str(), 0644), 0);
  // A socket's path must fit sockaddr_un; bind from inside the directory.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const fs::path cwd = fs::current_path();
  fs::current_path(period);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "SOCKET");
  const int bound = bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  fs::current_path(cwd);
  close(sock);
  ASSERT_EQ(bound, 0);
  ASSERT_TRUE(fs::is_socket(period / "SOCKET"));
#endif
  Start();
  EXPECT_EQ(List(nullptr), (Names{"FILE"}));
  Filter byPeriod;
  byPeriod.Period(1).Pattern("*");
  EXPECT_EQ(List(byPeriod.get()), (Names{"FILE"}));
  for (const char* name : {"SUBDIR", "LINK", "OUT", "DANGLING", "DIRLINK", "FIFO", "SOCKET"}) {
    const WString id = Wide(name);
    EXPECT_EQ(QRKHDAValidateItemID(id.c_str(), 0), QRKHDA_S_ITEM_NOT_FOUND) << name;
    EXPECT_EQ(QRKHDAValidateItemID(id.c_str(), 1), QRKHDA_S_ITEM_NOT_FOUND) << name;
  }
  EXPECT_EQ(QRKHDAValidateItemID(Wide("FILE").c_str(), 1), 0);
}

// A period directory, or the trend root, that is a link leads out of the
// store: nothing behind it is listed, with or without a period filter. The
// base path itself may be a link.
TEST_F(Items, LinkedDirectoriesBelowTheBasePathAreNotScanned) {
  QRK_SKIP_ON_WINDOWS("symbolic links need a privilege there");
  namespace fs = std::filesystem;
  qrktest::TempDir outside;
  const fs::path elsewhere = fs::path(outside.path()) / "Period";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "OUTSIDE").put('x');
  MakeItems("Period0001", {"INSIDE"});
  fs::create_directory_symlink(elsewhere, fs::path(base_) / "Trend" / "Period0060");
  Start();
  EXPECT_EQ(List(nullptr), (Names{"INSIDE"}));
  Filter period60;
  period60.Period(60);
  EXPECT_EQ(List(period60.get()), Names{});
  EXPECT_EQ(QRKHDAValidateItemID(Wide("OUTSIDE").c_str(), 60), QRKHDA_S_PERIOD_NOT_FOUND);
  EXPECT_EQ(QRKHDAValidateItemID(Wide("OUTSIDE").c_str(), 0), QRKHDA_S_ITEM_NOT_FOUND);

  // The trend root replaced by a link to a root elsewhere.
  const fs::path root = fs::path(outside.path()) / "Trend";
  fs::create_directories(root / "Period0001");
  std::ofstream(root / "Period0001" / "OUTSIDE").put('x');
  fs::rename(fs::path(base_) / "Trend", fs::path(outside.path()) / "ours");
  fs::create_directory_symlink(root, fs::path(base_) / "Trend");
  EXPECT_EQ(List(nullptr), Names{});
  Filter period1;
  period1.Period(1);
  EXPECT_EQ(List(period1.get()), Names{});
  EXPECT_EQ(QRKHDAValidateItemID(Wide("OUTSIDE").c_str(), 0), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(QRKHDAValidateItemID(Wide("OUTSIDE").c_str(), 1), QRKHDA_S_PERIOD_NOT_FOUND);
  fs::remove(fs::path(base_) / "Trend");
  fs::rename(fs::path(outside.path()) / "ours", fs::path(base_) / "Trend");
  QRKHDAStopHistorian();
  started_ = false;

  // A base path that is a link is followed.
  base_ = outside.join("base-link");
  fs::create_directory_symlink(dir_.path() + "/store", base_);
  Start();
  EXPECT_EQ(List(nullptr), (Names{"INSIDE"}));
  EXPECT_EQ(QRKHDAValidateItemID(Wide("INSIDE").c_str(), 0), 0);
}

TEST_F(Items, CapacityKeepsTheSmallestNamesWhateverTheirOrder) {
  // One name per directory, scanned in filter order: offered C, A, B.
  MakeItems("Period0001", {"C"});
  MakeItems("Period0002", {"A"});
  MakeItems("Period0003", {"B"});
  Start(2);
  Filter filter;
  filter.Period(1).Period(2).Period(3);
  EXPECT_EQ(List(filter.get()), (Names{"A", "B"}));
  EXPECT_EQ(List(nullptr), (Names{"A", "B"}));
}

TEST_F(Items, CapacityZeroListsNothing) {
  MakeItems("Period0001", {"A", "B"});
  Start(0);
  EXPECT_EQ(List(nullptr), Names{});
}

// Many names in shuffled directories, overlapping across periods: the list
// is the smallest distinct ones, for capacities below and above the total.
TEST_F(Items, ManyNamesAgainstASortedModel) {
  std::mt19937 random(7);
  std::set<std::string> all;
  const char* periods[] = {"Period0001", "Period0010", "Period0600"};
  for (const char* period : periods) {
    std::vector<std::string> names;
    for (int i = 0; i < 700; ++i) {
      names.push_back("N" + std::to_string(random() % 1500));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::shuffle(names.begin(), names.end(), random);
    MakeItems(period, names);
    all.insert(names.begin(), names.end());
  }
  for (DWORD capacity : {1u, 37u, 500u, 5000u}) {
    Start(capacity);
    Names expected(all.begin(), all.end());
    if (expected.size() > capacity) expected.resize(capacity);
    EXPECT_EQ(List(nullptr), expected) << "capacity " << capacity;
    Filter filter;
    filter.Pattern("N1*");
    Names filtered;
    for (const std::string& n : all) {
      if (n.compare(0, 2, "N1") == 0 && filtered.size() < capacity) filtered.push_back(n);
    }
    EXPECT_EQ(List(filter.get()), filtered) << "capacity " << capacity;
    QRKHDAStopHistorian();
    started_ = false;
  }
}

// Names that share long prefixes and end on and beside every four-unit
// boundary, one a prefix of the next, in two overlapping periods: the list
// is the smallest distinct ones in code-unit order, for capacities that cut
// it at several places.
TEST_F(Items, NamesSharingLongPrefixesAgainstASortedModel) {
  Names names = {"P", "Pl", "Plan", "Plant", "Plant.Bo", "Plant.Boi", "Plant.Boiler", "Plant.Boilez",
                 "Plant-Boiler", "Plant.Boiler.Pressure", "Plant.Boiler.Pressure1",
                 "Plant.Boiler.Pressurf", "Plant.Boiler.Pressure.Max", "Plant.Boiler.Pressure.Max2",
                 "Plant.Boiler.Pressure.Min"};
  for (int i = 0; i < 200; ++i) names.push_back("Plant.Boiler.Pressure.X" + std::to_string(i * 7 % 200));
  std::mt19937 random(11);
  std::shuffle(names.begin(), names.end(), random);
  MakeItems("Period0001", names);
  MakeItems("Period0060", Names(names.begin(), names.begin() + names.size() / 2));
  const std::set<std::string> all(names.begin(), names.end());
  for (DWORD capacity : {1u, 5u, 16u, 150u, 1000u}) {
    Start(capacity);
    Names expected(all.begin(), all.end());
    if (expected.size() > capacity) expected.resize(capacity);
    EXPECT_EQ(List(nullptr), expected) << "capacity " << capacity;
    QRKHDAStopHistorian();
    started_ = false;
  }
}

// UTF-16 order is not the order of the UTF-8 file names: U+00E9, then
// U+1F600 (its surrogates D83D DE00), then U+FFFD.
TEST_F(Items, CodeUnitsAboveAsciiInUtf16Order) {
  QRK_SKIP_UNLESS_UTF8_ACP();
  MakeItems("Period0001", {"\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xC3\xA9", "z"});
  Start();
  EXPECT_EQ(List(nullptr), (Names{"z", "\\u00E9", "\\uD83D\\uDE00", "\\uFFFD"}));
}

TEST_F(Items, NoStoreListsNothing) {
  Start();
  std::filesystem::remove_all(std::filesystem::path(base_) / "Trend");  // no data root at all
  EXPECT_EQ(List(nullptr), Names{});
}

TEST_F(Items, RefusesAFilterWithoutItsArraysAndAMissingResult) {
  MakeItems("Period0001", {"A"});
  Start();
  ItemIDList* const sentinel = reinterpret_cast<ItemIDList*>(0x5A5A);
  ItemIDList* list = sentinel;
  BrowseFilter broken{2, nullptr, 0, nullptr};
  EXPECT_EQ(QRKHDAReadItemIDs(0, &broken, &list), E_INVALIDARG);
  EXPECT_EQ(list, sentinel);
  EXPECT_EQ(QRKHDAReadItemIDs(0, nullptr, nullptr), E_INVALIDARG);
  BrowseFilter empty{0, nullptr, 0, nullptr};  // no entries: the arrays are not read
  EXPECT_EQ(List(&empty), (Names{"A"}));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ItemsEnvironment::instance = new ItemsEnvironment();
  ::testing::AddGlobalTestEnvironment(ItemsEnvironment::instance);
  return RUN_ALL_TESTS();
}
