// Message history end to end: the library on the real message engine and
// message file. Messages the engine still holds in its cache are found by
// the library's reads (each call lets the engine write them out first), the
// library's appends are read back, and the categories and attributes come
// from the engine's configuration, its new[] arrays released by the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRKHDAMessageHistorian.h"
#include "QRVSMsgFileAccess.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"
#include "wide.h"

namespace {

using qrktest::WString;

WString Wide(const std::string& s) { return WString(s.begin(), s.end()); }
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) out.push_back(static_cast<char>(*p));
  return out;
}
FILETIME At(int64_t seconds) {
  const uint64_t v = (static_cast<uint64_t>(seconds) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

class MessageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path() + "/store";
    setenv("QRV_LOG_DIR", (dir_.path() + "/log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (dir_.path() + "/registry.ini").c_str(), 1);
    std::filesystem::create_directories(base_);
    std::ofstream conf(base_ + "/Message.conf");
    conf << "records 64\ntextbytes 262144\ncache 100\n"
            "category 5 \"Process alarm\"\n"
            "attribute 5 7 I4 \"Tank number\"\n"
            "attribute 5 9 R8 \"Level in percent\"\n"
            "category 6 \"Operator action\"\n";
    conf.close();
    ASSERT_EQ(QRKHDAStartMessageHistorian(base_.c_str()), S_OK);
  }
  void TearDown() override { EXPECT_EQ(QRKHDAStopMessageHistorian(), S_OK); }

  qrktest::TempDir dir_;
  std::string base_;
};

TEST_F(MessageEndToEnd, CachedMessagesAreFoundAndAppendsReadBack) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  WCHAR text[256];
  DWORD length = 0;
  const WString body = Wide("tank high"), id = Wide("7@Tank1"), value = Wide("3");
  const WCHAR* ids[] = {id.c_str()};
  const WCHAR* values[] = {value.c_str()};
  ASSERT_EQ(QRVSComposeMsg(body.c_str(), 1, ids, values, text, 256, &length), S_OK);
  ASSERT_EQ(QRKHDAPutMessage(static_cast<int32_t>(now - 100), 5, 0xC0, text), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 1u);

  // The search flushes the engine's cache before it opens the file.
  DWORD attrIds[] = {7};
  VARIANT filterValues[1];
  filterValues[0].vt = VT_I4;
  filterValues[0].lVal = 3;
  DWORD categories[] = {5};
  const MessageFilter filter{1, attrIds, filterValues, categories};
  ValueList* list = nullptr;
  ASSERT_EQ(QRKHDASearchReadMessage(At(now - 200), At(now + 100), 0, &filter, &list), S_OK);
  EXPECT_EQ(QRKHDAMsgCacheCount(), 0u);
  ASSERT_EQ(list->count, 1u);
  EXPECT_EQ(WString(list->values[0].bstrVal), WString(text, length));
  QRKHDAFreeValueList(list);

  // An append through the library, read back with the engine's message.
  FILETIME stamp = At(1);
  DWORD quality = 0x40;
  VARIANT message;
  message.vt = VT_BSTR;
  message.bstrVal = SysAllocString(Wide("6,operator ack").c_str());
  ValueList append{1, &stamp, &quality, &message};
  ASSERT_EQ(QRKHDAAppendMessage(&append), S_OK);
  VariantClear(&message);
  list = nullptr;
  ASSERT_EQ(QRKHDAReadMessage(At(now - 200), FILETIME{0, 0}, 5, &list), S_OK);  // to the latest
  ASSERT_EQ(list->count, 2u);
  EXPECT_EQ(Narrow(list->values[0].bstrVal), Narrow(text));
  EXPECT_EQ(Narrow(list->values[1].bstrVal), "operator ack");
  EXPECT_EQ(list->qualities[1], 0x40u);
  QRKHDAFreeValueList(list);
}

TEST_F(MessageEndToEnd, CategoriesAndAttributesOfTheConfiguration) {
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** descriptions = nullptr;
  ASSERT_EQ(QRKHDAQueryMessageCategories(&count, &ids, &descriptions), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 5u);
  EXPECT_EQ(ids[1], 6u);
  EXPECT_EQ(Narrow(descriptions[0]), "Process alarm");
  EXPECT_EQ(Narrow(descriptions[1]), "Operator action");
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(ids);

  VARTYPE* types = nullptr;
  ASSERT_EQ(QRKHDAQueryMessageAttributes(5, &count, &ids, &descriptions, &types), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::vector<DWORD>(ids, ids + 3), (std::vector<DWORD>{7, 9, 32}));
  EXPECT_EQ(std::vector<VARTYPE>(types, types + 3), (std::vector<VARTYPE>{VT_I4, VT_R8, VT_BSTR}));
  EXPECT_EQ(Narrow(descriptions[1]), "Level in percent");
  EXPECT_EQ(Narrow(descriptions[2]), "Event notification message");
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(descriptions);
  CoTaskMemFree(ids);
  CoTaskMemFree(types);

  // A category the engine does not know: its code, the outputs untouched.
  count = 77;
  EXPECT_EQ(QRKHDAQueryMessageAttributes(99, &count, &ids, &descriptions, &types), E_INVALIDARG);
  EXPECT_EQ(count, 77u);
}

}  // namespace
