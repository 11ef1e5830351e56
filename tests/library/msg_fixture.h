// A message store for library tests: the message historian started on a
// temporary base path (on the engine stand-in, fake_msg_engine.h), with a
// real message file that the test fills through the message file class, and
// the trace and error report lines the calls wrote.
#ifndef TESTS_LIBRARY_MSG_FIXTURE_H_
#define TESTS_LIBRARY_MSG_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "QRKHDAMsgDataAccess.h"
#include "QRVRegistryFile.h"
#include "fake_msg_engine.h"
#include "library_env.h"
#include "temp_dir.h"
#include "trend_fixture.h"

namespace msgtest {

using qrktest::WString;
using trendtest::Seconds;
using trendtest::ToSeconds;
using trendtest::Wide;

inline constexpr DWORD kQuality = 0xC0;

// Reads a selected range message by message, as the search walks it.
class StoreReader : public CQRVSMsgFileAccess {
 public:
  template <typename Stored>
  void ReadAll(BYTE kind, std::vector<Stored>* out) {
    for (;;) {
      tagQRVSMsgFileDataRec record{};
      BSTR text = nullptr;
      if (ReadMessage(kind, &record, &text) != S_OK) break;
      std::string narrow;
      for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) narrow.push_back(static_cast<char>(*p));
      out->push_back({record.msgStatus, record.msgTime, record.msgCategory, record.msgQuality, narrow,
                      WString(text, SysStringLen(text))});
      SysFreeString(text);
      if (!NextReadRecNo()) break;
    }
  }
};

// The message module as a freshly loaded library has it: log never created,
// no limit, no base path, never started.
inline void ResetMessageModule() {
  qrkhda::g_msgLog.~CQRVSLogEx();
  new (&qrkhda::g_msgLog) CQRVSLogEx();
  qrkhda::g_numRecMessage = 0;
  qrkhda::g_msgBasePath = nullptr;
  qrkhda::g_msgHistStarted = 0;
}

// The NumRec/Message setting of `base`, read by the next start.
inline void SetLimit(const std::string& base, DWORD limit) {
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", base.c_str(), "NumRec", "Message", limit), S_OK);
}

// Narrow copy of an ASCII wide text (tests write ASCII texts only).
inline std::string Narrow(const WCHAR* text) {
  std::string out;
  for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// What a read returned, as tests compare it.
struct ReadResult {
  HRESULT hr = E_FAIL;
  bool handedOver = false;
  std::vector<std::string> texts;  // "" for an empty value
  std::vector<int64_t> times;      // seconds, 0 for a zero time
  std::vector<DWORD> qualities;
};

// Takes a list apart and frees it.
inline ReadResult Take(HRESULT hr, ValueList* list) {
  ReadResult out;
  out.hr = hr;
  out.handedOver = list != nullptr;
  if (list == nullptr) return out;
  for (DWORD i = 0; i < list->count; ++i) {
    const VARIANT& v = list->values[i];
    EXPECT_TRUE(v.vt == VT_BSTR || v.vt == VT_EMPTY) << "entry " << i << " vt " << v.vt;
    out.texts.push_back(v.vt == VT_BSTR ? Narrow(v.bstrVal) : std::string());
    out.times.push_back(ToSeconds(list->timeStamps[i]));
    out.qualities.push_back(list->qualities[i]);
  }
  QRKHDAFreeValueList(list);
  return out;
}

class MessageStore : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path() + "/store";
    logDir_ = dir_.path() + "/log";
    setenv("QRV_LOG_DIR", logDir_.c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (dir_.path() + "/registry.ini").c_str(), 1);
    ResetMessageModule();
    engine_ = fakemsg::Engine{};
    if (limit_ != 0) SetLimit(base_, limit_);
    ASSERT_EQ(QRKHDAStartMessageHistorian(base_.c_str()), S_OK);
    ASSERT_EQ(QRVSGetMsgFilePath(base_.c_str(), path_), S_OK);
    ASSERT_EQ(QRVSCreateMsgFile(path_, 256, kQRVSMsgMinTextAreaSize), S_OK);
  }
  void TearDown() override {
    QRKHDAStopMessageHistorian();
    ResetMessageModule();
  }

  // Stores a current message in the file, as the engine would.
  void Put(int32_t time, DWORD category, const std::string& text, DWORD quality = kQuality) {
    CQRVSMsgFileAccess file;
    ASSERT_EQ(file.CreateOpen(base_.c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting), S_OK);
    tagQRVSMsgFileDataRec record{};
    record.msgTime = time;
    record.msgCategory = category;
    record.msgQuality = quality;
    const WString wide = Wide(text);
    ASSERT_EQ(file.AppendMessageText(record, wide.c_str(), static_cast<DWORD>(wide.size())), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
  }
  // Messages at `times`, of category 1, with the texts "m0", "m1", ...
  void PutAt(const std::vector<int32_t>& times) {
    for (size_t i = 0; i < times.size(); ++i) Put(times[i], 1, "m" + std::to_string(i));
  }

  // The messages of the file of `kind` (kQRVSMsgKindCurrent or
  // kQRVSMsgKindModified), in ascending time, as the file class reads them.
  struct Stored {
    uint32_t status;
    int32_t time;
    DWORD category;
    DWORD quality;
    std::string text;  // each code unit as one char, up to the first NUL
    WString units;     // the text as stored, code unit by code unit
  };
  std::vector<Stored> StoredMessages(BYTE kind = kQRVSMsgKindCurrent) {
    std::vector<Stored> out;
    StoreReader file;
    EXPECT_EQ(file.CreateOpen(base_.c_str(), kQRVSGenericRead, kQRVSOpenExisting), S_OK);
    EXPECT_EQ(file.SetTimeRange(FILETIME{1, 0}, FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}, TRUE), S_OK);
    file.ReadAll(kind, &out);
    return out;
  }

  // Lines of the message trace log and of the error reports.
  std::vector<std::string> TraceLines() const {
    if (!std::filesystem::exists(logDir_)) return {};
    return trendtest::ReadTraceLines(logDir_);
  }
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logDir_ + "/qrverror.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  qrktest::TempDir dir_;
  std::string base_;
  std::string logDir_;
  char path_[MAX_PATH] = {};
  DWORD limit_ = 0;  // a test fixture's NumRec/Message setting, 0 for none
  fakemsg::Engine& engine_ = fakemsg::EngineState();
};

}  // namespace msgtest

#endif  // TESTS_LIBRARY_MSG_FIXTURE_H_
