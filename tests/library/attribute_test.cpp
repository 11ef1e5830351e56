// One attribute of a trend item through the exported entry point, answered
// by the trend historian engine from its configuration and the trend files
// of a temporary store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "library_env.h"
#include "QRKHDAHistorian.h"
#include "QRVSvrCmn.h"
#include "temp_dir.h"

namespace {

using WString = std::basic_string<WCHAR>;
// Widens byte by byte without decoding, so it suits only ASCII item names like the ones used here.
WString Wide(const std::string& s) { return WString(s.begin(), s.end()); }

// Turns Unix seconds into a FILETIME: shift to the 1601 epoch, scale to 100 ns ticks, split into
// low and high halves. Zero is kept apart and gives an all-zero FILETIME, not 1 January 1970.
FILETIME Seconds(int64_t s) {
  if (s == 0) return FILETIME{0, 0};
  const uint64_t v = (static_cast<uint64_t>(s) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Starts the engine once for the whole program, so every test reads the same store and appends to
// the same trace.
class AttributeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<qrktest::TempDir>();
    logDir_ = root_->path() + "/log";
    base_ = root_->path() + "/store";
    setenv("QRV_LOG_DIR", logDir_.c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (root_->path() + "/registry.ini").c_str(), 1);
    std::filesystem::create_directories(base_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the engine starts. Tank.Level has a description and units only under period 60; the
    // tests rely on period 10 lacking them.
    std::ofstream(base_ + "/Historian.conf")
        << "item 60 Tank.Level R8 100 description=\"Level of tank 1\" units=\"m\"\n"
        << "item 10 Tank.Level R8 100\n"
        << "item 60 Pump.State BOOL 10 description=\"Pump\"\n";
    // A trend file no configuration line names any more.
    char path[MAX_PATH];
    ASSERT_EQ(QRVSGetTrFilePath(base_.c_str(), 60, 1, "Old.Count", path), 0);
    ASSERT_EQ(QRVSCreateTrendFile(path, VT_UI4, 4, 4), 0);
    ASSERT_EQ(QRKHDAStartHistorian(base_.c_str()), 0);
  }
  // The engine stops before its directory object is destroyed, so the store is not pulled away
  // from under it.
  void TearDown() override {
    QRKHDAStopHistorian();
    root_.reset();
  }
  std::vector<std::string> TraceLines() const { return trendtest::ReadTraceLines(logDir_); }
  static inline AttributeEnvironment* instance = nullptr;

 private:
  std::unique_ptr<qrktest::TempDir> root_;
  std::string logDir_;
  std::string base_;
};

// A null pointer gives the same empty text as an empty string, so "BSTR:" in an expected value
// covers both.
std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; w != nullptr && *w != 0; ++w) s += static_cast<char>(*w);
  return s;
}

// The value handed over, as text: "vt:value".
std::string Describe(const AttributeValues* record) {
  // EXPECT records a mismatch but carries on, which is why values still needs its own null check
  // before it is read.
  EXPECT_EQ(record->count, 1u);
  EXPECT_EQ(record->timeStamps, nullptr);
  if (record->values == nullptr) return "no values";
  const VARIANT& v = record->values[0];
  switch (v.vt) {
    case VT_EMPTY:
      return "empty";
    case VT_I2:
      return "I2:" + std::to_string(v.iVal);
    case VT_I4:
      return "I4:" + std::to_string(v.lVal);
    case VT_BOOL:
      return "BOOL:" + std::to_string(v.boolVal);
    case VT_BSTR:
      return "BSTR:" + Narrow(v.bstrVal);
    default:
      return "vt " + std::to_string(v.vt);
  }
}

// The VARIANT is cleared first, because it may own a BSTR that freeing the array alone would leak.
// Only element 0 is cleared, matching the count of 1 that Describe expects.
void Free(AttributeValues* record) {
  if (record == nullptr) return;
  if (record->values != nullptr) VariantClear(&record->values[0]);
  CoTaskMemFree(record->values);
  CoTaskMemFree(record);
}

// Reads the attribute; the value as text, or "" when no record came.
std::string Read(const std::string& item, DWORD period, DWORD attribute, HRESULT* hr,
                 FILETIME start = Seconds(100), FILETIME end = Seconds(200)) {
  // A non-null marker that is never dereferenced. It tells a call that left the pointer alone from
  // one that set it to null.
  AttributeValues* const sentinel = reinterpret_cast<AttributeValues*>(0x5A5A);
  AttributeValues* record = sentinel;
  const WString id = Wide(item);
  *hr = QRKHDAReadAttribute(start, end, id.c_str(), period, attribute, &record);
  if (record == sentinel) {
    ADD_FAILURE() << "the result pointer was not set";
    return "";
  }
  if (record == nullptr) return "";
  std::string out = Describe(record);
  Free(record);
  return out;
}

TEST(ReadAttribute, ValuesOfTheEngine) {
  struct Case {
    const char* item;
    DWORD period;
    DWORD attribute;
    std::string expected;
  };
  // Data types appear as VARIANT type numbers: R8 is 5, BOOL is 11, UI4 is 19. A true BOOL is -1.
  // Old.Count has a trend file but no configuration line, so its type and size are still known,
  // archiving is 0 and the description is empty.
  const Case cases[] = {
      {"Tank.Level", 60, QRKHDA_ATTR_DATA_TYPE, "I2:5"},
      {"Tank.Level", 60, QRKHDA_ATTR_DESCRIPTION, "BSTR:Level of tank 1"},
      {"Tank.Level", 60, QRKHDA_ATTR_ENG_UNITS, "BSTR:m"},
      {"Tank.Level", 60, QRKHDA_ATTR_ITEMID, "BSTR:Tank.Level"},
      {"Tank.Level", 60, QRKHDA_ATTR_ARCHIVING, "BOOL:-1"},
      {"Tank.Level", 10, QRKHDA_ATTR_DESCRIPTION, "BSTR:"},
      // Period 0 resolves to the smallest period with a trend file: 10.
      {"Tank.Level", 0, QRKHDA_ATTR_DESCRIPTION, "BSTR:"},
      {"Pump.State", 0, QRKHDA_ATTR_DESCRIPTION, "BSTR:Pump"},
      {"Pump.State", 60, QRKHDA_ATTR_DATA_TYPE, "I2:11"},
      {"Old.Count", 60, QRKHDA_ATTR_DATA_TYPE, "I2:19"},
      {"Old.Count", 0, QRKHDA_ATTR_ARCHIVING, "BOOL:0"},
      {"Tank.Level", 0, QRKHDA_ATTR_VALUE_SIZE, "I4:8"},
      {"Old.Count", 0, QRKHDA_ATTR_VALUE_SIZE, "I4:4"},
      // A per-attribute problem still hands the record over, with 0.
      {"Old.Count", 60, QRKHDA_ATTR_DESCRIPTION, "empty"},
      {"Tank.Level", 60, 4, "empty"},
      {"Tank.Level", 60, 0xFFFFFFFFu, "empty"},
  };
  for (const Case& c : cases) {
    // Starts non-zero, so the 0 checked below must come from the call.
    HRESULT hr = 1;
    EXPECT_EQ(Read(c.item, c.period, c.attribute, &hr), c.expected)
        << c.item << " period " << c.period << " attribute " << c.attribute;
    EXPECT_EQ(hr, 0) << c.item << " period " << c.period << " attribute " << c.attribute;
  }
}

TEST(ReadAttribute, TimesHaveNoEffect) {
  // Both zero, start after end, open start, and the largest possible start.
  const FILETIME times[][2] = {{Seconds(0), Seconds(0)},
                               {Seconds(100), Seconds(50)},
                               {Seconds(0), Seconds(1000)},
                               {FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}, Seconds(0)}};
  for (const auto& t : times) {
    HRESULT hr = 1;
    EXPECT_EQ(Read("Tank.Level", 60, QRKHDA_ATTR_ENG_UNITS, &hr, t[0], t[1]), "BSTR:m");
    EXPECT_EQ(hr, 0);
  }
}

TEST(ReadAttribute, ResolutionFailuresLeaveTheResultNull) {
  struct Case {
    const char* item;
    DWORD period;
    HRESULT code;
  };
  // Read returns "" only without a record, whereas an empty string would read "BSTR:", so "" here
  // means a null result.
  const Case cases[] = {
      {"Pump.State", 10, QRKHDA_S_ITEM_NOT_FOUND},   // exists in 60, not in 10
      {"Pump.State", 30, QRKHDA_S_PERIOD_NOT_FOUND},
      {"No.Such", 0, QRKHDA_S_ITEM_NOT_FOUND},
      {"../Tank.Level", 60, QRKHDA_S_ITEM_NOT_FOUND},
  };
  for (const Case& c : cases) {
    HRESULT hr = 1;
    EXPECT_EQ(Read(c.item, c.period, QRKHDA_ATTR_ITEMID, &hr), "") << c.item;
    EXPECT_EQ(hr, c.code) << c.item;
  }
  // Called directly, since Read can pass neither a null item id nor a null result pointer.
  AttributeValues* record = reinterpret_cast<AttributeValues*>(0x5A5A);
  EXPECT_EQ(QRKHDAReadAttribute(Seconds(0), Seconds(0), nullptr, 0, 1, &record), QRKHDA_S_ITEM_NOT_FOUND);
  EXPECT_EQ(record, nullptr);
  const WString id = Wide("Tank.Level");
  EXPECT_EQ(QRKHDAReadAttribute(Seconds(0), Seconds(0), id.c_str(), 0, 1, nullptr), E_INVALIDARG);
}

TEST(ReadAttribute, TracedOnEntryAndExitWithItsCode) {
  // Earlier tests write to the same trace, so the old line count serves as the index of the first
  // new line.
  const size_t before = AttributeEnvironment::instance->TraceLines().size();
  HRESULT hr;
  Read("Pump.State", 30, QRKHDA_ATTR_ITEMID, &hr);
  const std::vector<std::string> lines = AttributeEnvironment::instance->TraceLines();
  // Must be an ASSERT: the checks below index two lines past the old end.
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find("HDA OPC I/F -> Access Lib: QRKHDAReadAttribute"), std::string::npos)
      << lines[before];
  // The same read returns QRKHDA_S_PERIOD_NOT_FOUND in the test above; the exit line must show
  // that code in hex.
  EXPECT_NE(lines[before + 1].find("Access Lib -> HDA OPC I/F: QRKHDAReadAttribute 0x27216002"),
            std::string::npos)
      << lines[before + 1];
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership once the environment is registered, so it is not deleted here.
  AttributeEnvironment::instance = new AttributeEnvironment();
  ::testing::AddGlobalTestEnvironment(AttributeEnvironment::instance);
  return RUN_ALL_TESTS();
}
