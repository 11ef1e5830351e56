// Item attributes answered by the trend historian engine: from the trend
// file head and the item configuration, with per-attribute codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDAHistorian.h"
#include "QRVSvrCmn.h"
#include "temp_dir.h"

namespace {

using WString = std::basic_string<WCHAR>;
// Copies char by char without decoding, so the text has to be ASCII, as the item names here are.
WString Wide(const std::string& s) { return WString(s.begin(), s.end()); }

// A null string gives an empty text, and each unit from 0x80 up becomes '?', so an unexpected
// character shows as a mismatch.
std::string Narrow(const WCHAR* w) {
  std::string s;
  for (; w != nullptr && *w != 0; ++w) s += *w < 0x80 ? static_cast<char>(*w) : '?';
  return s;
}

// What one attribute came back as.
struct Answer {
  // The entry of the errors array for this attribute, not the result of the whole call.
  HRESULT code;
  VARTYPE vt;
  std::string text;  // VT_BSTR
  // Stays 0 for other types. A true VT_BOOL is VARIANT_TRUE, which is -1 and not 1.
  long number;       // VT_I2, VT_I4, VT_BOOL
  bool operator==(const Answer&) const = default;
};
// gtest prints mismatches through this. The stream goes back to decimal after the code, or the
// type and number would come out in hex.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{0x" << std::hex << a.code << std::dec << ", vt " << a.vt << ", '" << a.text << "', "
            << a.number << "}";
}
// The expected answer for an attribute that has a code but no value.
Answer Empty(HRESULT code) { return {code, VT_EMPTY, "", 0}; }
Answer Text(const std::string& t) { return {0, VT_BSTR, t, 0}; }
Answer Number(VARTYPE vt, long n) { return {0, vt, "", n}; }

class ItemProperties : public ::testing::Test {
 protected:
  // The log directory and the configuration have to be in place before the start call. The
  // ofstream is a temporary, so the file is flushed and closed at the end of its statement.
  void SetUp() override {
    setenv("QRV_LOG_DIR", (dir_.path() + "/log").c_str(), 1);
    // Tank.Level stands in two periods with different texts, which shows which line answered.
    // Batch.Name gives a size of 40, while Batch.Step gives none and is expected to report 16.
    std::ofstream(dir_.path() + "/Historian.conf")
        << "item 60 Tank.Level R8 100 description=\"Level of tank 1\" units=\"m\"\n"
        << "item 10 Tank.Level R8 100\n"
        << "item 60 Pump.State BOOL 10\n"
        << "item 60 Batch.Name BSTR 10 40\n"
        << "item 60 Batch.Step BSTR 10\n";
    ASSERT_EQ(QRKHDAHistorianStart(dir_.path().c_str()), 0);
  }
  // RefusedCalls has already stopped the engine when this runs, so a second stop has to be
  // harmless.
  void TearDown() override { QRKHDAHistorianStop(); }

  // Asks for `ids` and takes the answers apart; the call's result in *hr.
  std::vector<Answer> Ask(DWORD period, const std::string& item, const std::vector<DWORD>& ids,
                          HRESULT* hr) {
    // Both start as null, so the failure branch below can tell that a refused call handed out no
    // arrays.
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    const WString id = Wide(item);
    *hr = QRKHDAGetItemProperties(period, id.c_str(), static_cast<DWORD>(ids.size()), ids.data(),
                                  &values, &errors);
    std::vector<Answer> out;
    if (FAILED(*hr)) {
      EXPECT_EQ(values, nullptr);
      EXPECT_EQ(errors, nullptr);
      return out;
    }
    // The answers are positional: entry i of both arrays belongs to ids[i], even when its code is
    // an error.
    for (size_t i = 0; i < ids.size(); ++i) {
      Answer a{errors[i], values[i].vt, "", 0};
      if (values[i].vt == VT_BSTR) a.text = Narrow(values[i].bstrVal);
      if (values[i].vt == VT_I2) a.number = values[i].iVal;
      if (values[i].vt == VT_I4) a.number = values[i].lVal;
      if (values[i].vt == VT_BOOL) a.number = values[i].boolVal;
      out.push_back(a);
      // Releases the BSTR, so it has to follow the copy into the answer. The two arrays are
      // separate blocks, freed after the loop.
      VariantClear(&values[i]);
    }
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
    return out;
  }

  // The 1 selects the trend file of the item. Tests use this path to plant or overwrite files
  // behind the engine's back.
  std::string TrendPath(DWORD period, const std::string& item) const {
    char path[MAX_PATH];
    EXPECT_EQ(QRVSGetTrFilePath(dir_.path().c_str(), period, 1, item.c_str(), path), 0);
    return path;
  }

  qrktest::TempDir dir_;
};

// The expected lists below follow this order, so a change here has to be made in each of them.
const std::vector<DWORD> kAll = {QRKHDA_ATTR_DATA_TYPE, QRKHDA_ATTR_DESCRIPTION, QRKHDA_ATTR_ENG_UNITS,
                                 QRKHDA_ATTR_ARCHIVING, QRKHDA_ATTR_ITEMID};

// The data type comes back as a VT_I2 whose number is itself a VARTYPE: 5, which is VT_R8, for
// Tank.Level.
TEST_F(ItemProperties, ConfiguredItemAnswersEveryAttribute) {
  HRESULT hr;
  EXPECT_EQ(Ask(60, "Tank.Level", kAll, &hr),
            (std::vector<Answer>{Number(VT_I2, VT_R8), Text("Level of tank 1"), Text("m"),
                                 Number(VT_BOOL, VARIANT_TRUE), Text("Tank.Level")}));
  EXPECT_EQ(hr, S_OK);
  // The same item in another period has its own configuration line.
  EXPECT_EQ(Ask(10, "Tank.Level", kAll, &hr),
            (std::vector<Answer>{Number(VT_I2, VT_R8), Text(""), Text(""), Number(VT_BOOL, VARIANT_TRUE),
                                 Text("Tank.Level")}));
  EXPECT_EQ(hr, S_OK);
  // Period 0: the smallest period it is configured for.
  EXPECT_EQ(Ask(0, "Tank.Level", {QRKHDA_ATTR_DESCRIPTION}, &hr), (std::vector<Answer>{Text("")}));
  EXPECT_EQ(Ask(0, "Pump.State", {QRKHDA_ATTR_DATA_TYPE, QRKHDA_ATTR_ITEMID}, &hr),
            (std::vector<Answer>{Number(VT_I2, VT_BOOL), Text("Pump.State")}));
}

TEST_F(ItemProperties, UnknownAttributesGetTheirCode) {
  HRESULT hr;
  // One known id sits among the unknown ones: it still gets its value, and the call as a whole
  // drops from S_OK to S_FALSE. S_FALSE counts as success, so the arrays are handed out and must
  // be freed.
  EXPECT_EQ(Ask(60, "Tank.Level", {4, QRKHDA_ATTR_ENG_UNITS, 0, 0xFFFFFFFFu, 14}, &hr),
            (std::vector<Answer>{Empty(QRKHDA_OPC_E_UNKNOWNATTRID), Text("m"),
                                 Empty(QRKHDA_OPC_E_UNKNOWNATTRID), Empty(QRKHDA_OPC_E_UNKNOWNATTRID),
                                 Empty(QRKHDA_OPC_E_UNKNOWNATTRID)}));
  EXPECT_EQ(hr, S_FALSE);
}

// A trend file left from an earlier configuration: the head still tells the
// data type; what only the configuration knows is not there.
TEST_F(ItemProperties, TrendFileWithoutConfiguration) {
  // Created after the engine has started and named in no configuration line, so the file head is
  // the only source for this item.
  ASSERT_EQ(QRVSCreateTrendFile(TrendPath(60, "Old.Count").c_str(), VT_I4, 4, 8), 0);
  HRESULT hr;
  EXPECT_EQ(Ask(60, "Old.Count", kAll, &hr),
            (std::vector<Answer>{Number(VT_I2, VT_I4), Empty(QRKHDA_OPC_S_NODATA), Empty(QRKHDA_OPC_S_NODATA),
                                 Number(VT_BOOL, VARIANT_FALSE), Text("Old.Count")}));
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(Ask(1, "Old.Count", kAll, &hr), std::vector<Answer>{});  // not in period 1
  EXPECT_EQ(hr, QRKHDA_OPC_E_UNKNOWNITEMID);
}

// The value size is the head's: what a text item keeps of a text.
TEST_F(ItemProperties, ValueSizeIsTheTrendFileHeads) {
  // The 200 is the value size written to the head, and the last case below expects it back.
  ASSERT_EQ(QRVSCreateTrendFile(TrendPath(60, "Old.Note").c_str(), VT_BSTR, 200, 8), 0);
  struct Case {
    const char* item;
    long size;
  };
  const Case cases[] = {{"Tank.Level", 8}, {"Pump.State", 2}, {"Batch.Name", 40}, {"Batch.Step", 16},
                        {"Old.Note", 200}};
  for (const Case& c : cases) {
    HRESULT hr;
    // Only the size is compared. The at() call throws if the call was refused and left no answers,
    // instead of reading past an empty vector.
    EXPECT_EQ(Ask(60, c.item, {QRKHDA_ATTR_VALUE_SIZE, QRKHDA_ATTR_DATA_TYPE}, &hr).at(0),
              Number(VT_I4, c.size))
        << c.item;
    EXPECT_EQ(hr, S_OK) << c.item;
  }
  // Truncating replaces the head with plain text. The size then fails with the format code, while
  // the item id, which does not need the file, is still answered.
  std::ofstream(TrendPath(60, "Batch.Name"), std::ios::trunc) << "not a trend file";
  HRESULT hr;
  EXPECT_EQ(Ask(60, "Batch.Name", {QRKHDA_ATTR_VALUE_SIZE, QRKHDA_ATTR_ITEMID}, &hr),
            (std::vector<Answer>{Empty(kQRVSBadFormat), Text("Batch.Name")}));
  EXPECT_EQ(hr, S_FALSE);
}

TEST_F(ItemProperties, UnreadableTrendFileFailsOnlyTheDataType) {
  // The item is still configured, so it is found. Only the attribute read from the file head
  // carries the error.
  std::ofstream(TrendPath(60, "Pump.State"), std::ios::trunc) << "not a trend file";
  HRESULT hr;
  EXPECT_EQ(Ask(60, "Pump.State", {QRKHDA_ATTR_DATA_TYPE, QRKHDA_ATTR_ITEMID}, &hr),
            (std::vector<Answer>{Empty(kQRVSBadFormat), Text("Pump.State")}));
  EXPECT_EQ(hr, S_FALSE);
}

TEST_F(ItemProperties, RefusedCalls) {
  HRESULT hr;
  // Ask itself checks that a failed call leaves both array pointers null, so only the code is
  // compared here.
  Ask(60, "No.Such", kAll, &hr);
  EXPECT_EQ(hr, QRKHDA_OPC_E_UNKNOWNITEMID);
  Ask(0, "No.Such", kAll, &hr);
  EXPECT_EQ(hr, QRKHDA_OPC_E_UNKNOWNITEMID);
  Ask(60, "Tank.Level", {}, &hr);
  EXPECT_EQ(hr, E_INVALIDARG);

  // Markers that are neither null nor real arrays: they show that a refused call does not even
  // reset the caller's pointers. They must not be dereferenced or freed.
  VARIANT* values = reinterpret_cast<VARIANT*>(0x1);
  HRESULT* errors = reinterpret_cast<HRESULT*>(0x2);
  const DWORD id = QRKHDA_ATTR_ITEMID;
  const WString item = Wide("Tank.Level");
  EXPECT_EQ(QRKHDAGetItemProperties(60, nullptr, 1, &id, &values, &errors), E_INVALIDARG);
  EXPECT_EQ(QRKHDAGetItemProperties(60, item.c_str(), 1, nullptr, &values, &errors), E_INVALIDARG);
  EXPECT_EQ(QRKHDAGetItemProperties(60, item.c_str(), 1, &id, nullptr, &errors), E_INVALIDARG);
  EXPECT_EQ(QRKHDAGetItemProperties(60, item.c_str(), 1, &id, &values, nullptr), E_INVALIDARG);
  EXPECT_EQ(values, reinterpret_cast<VARIANT*>(0x1));
  EXPECT_EQ(errors, reinterpret_cast<HRESULT*>(0x2));

  // After the stop even a configured item is unknown, and the output pointers stay untouched in
  // that case too.
  QRKHDAHistorianStop();
  EXPECT_EQ(QRKHDAGetItemProperties(60, item.c_str(), 1, &id, &values, &errors),
            QRKHDA_OPC_E_UNKNOWNITEMID);  // not started
  EXPECT_EQ(values, reinterpret_cast<VARIANT*>(0x1));
}

}  // namespace
