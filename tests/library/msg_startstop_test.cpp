// Start and stop of the message historian: the module state, the registry
// limit, the trace log, the engine (a stand-in, fake_msg_engine.h) and the
// saved base path. On Linux the storage library's first-start call is a
// fake defined here, which records its calls; on Windows the storage
// library's own runs (its import cannot be replaced beside the rest of that
// DLL), and the tests check what it does instead: it makes the base path's
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "msg_fixture.h"

#if !defined(_WIN32)
namespace fakemsg {
std::vector<std::string> msgRegistryCalls;
}  // namespace fakemsg

HRESULT QRVSGetHDAMsgRegistry(const char* basePath) {
  fakemsg::msgRegistryCalls.push_back(basePath != nullptr ? basePath : "(null)");
  return 0;
}
#endif

namespace msgtest {
namespace {

using qrkhda::g_msgBasePath;
using qrkhda::g_msgHistStarted;
using qrkhda::g_msgLog;
using qrkhda::g_numRecMessage;

// Right after load, before any start: the program's first test.
TEST(MessageModule, StateBeforeAnyStart) {
  EXPECT_EQ(g_msgHistStarted.load(), 0u);
  EXPECT_EQ(g_msgBasePath.load(), nullptr);
  EXPECT_EQ(g_numRecMessage.load(), 0u);
  // With no base path the message file class refuses the open.
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 0, &list), kQRVSBadArgument);
  EXPECT_EQ(list, nullptr);
}

class MessageStartStop : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = dir_.path() + "/log";
    setenv("QRV_LOG_DIR", logDir_.c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (dir_.path() + "/registry.ini").c_str(), 1);
    ResetMessageModule();
    engine_ = fakemsg::Engine{};
#if !defined(_WIN32)
    fakemsg::msgRegistryCalls.clear();
#endif
  }
  void TearDown() override { ResetMessageModule(); }

  std::string Base(const char* name) const { return dir_.path() + "/" + name; }

  // The storage library's first-start call was made for exactly the base
  // paths `prepared`, in this order, and not for `untouched`.
  static void ExpectStoragePrepared(const std::vector<std::string>& prepared,
                                    const std::vector<std::string>& untouched) {
#if defined(_WIN32)
    for (const std::string& base : prepared) EXPECT_TRUE(std::filesystem::is_directory(base)) << base;
    for (const std::string& base : untouched) EXPECT_FALSE(std::filesystem::exists(base)) << base;
#else
    static_cast<void>(untouched);
    EXPECT_EQ(fakemsg::msgRegistryCalls, prepared);
#endif
  }

  std::vector<std::string> TraceLines() const {
    if (!std::filesystem::exists(logDir_)) return {};
    return trendtest::ReadTraceLines(logDir_);
  }

  qrktest::TempDir dir_;
  std::string logDir_;
  fakemsg::Engine& engine_ = fakemsg::EngineState();
};

TEST_F(MessageStartStop, FirstStartCreatesTheLogAndUsesTheDefaultLimit) {
  const std::string m1 = Base("m1");
  engine_.startResult = static_cast<HRESULT>(0x80041234);
  EXPECT_EQ(QRKHDAStartMessageHistorian(m1.c_str()), static_cast<HRESULT>(0x80041234));
  EXPECT_EQ(g_numRecMessage.load(), 10000u);
  EXPECT_EQ(g_msgHistStarted.load(), 1u);
  // A failing engine start still leaves the base path saved.
  ASSERT_NE(g_msgBasePath.load(), nullptr);
  EXPECT_STREQ(g_msgBasePath.load(), m1.c_str());
  EXPECT_EQ(engine_.starts, std::vector<std::string>{m1});
  ExpectStoragePrepared({m1}, {});
  // The log was created before the entry record, under its own name.
  EXPECT_TRUE(std::filesystem::exists(logDir_ + "/MsgHist.log"));
  const std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("HDA OPC I/F -> Access Lib: QRKHDAStartMessageHistorian"), std::string::npos);
  EXPECT_NE(lines[1].find("Access Lib -> HDA OPC I/F: QRKHDAStartMessageHistorian 0x80041234"),
            std::string::npos);
  EXPECT_NE(g_msgLog.Create("MsgHist", 7, qrkhda::g_messageLayerTable), S_OK);  // already open
}

TEST_F(MessageStartStop, LimitIsTheMessageValueOfTheBasePathZeroIncluded) {
  const std::string m1 = Base("m1"), m2 = Base("m2");
  SetLimit(m1, 500);
  SetLimit(m2, 0);
  ASSERT_EQ(QRVSetRegistryU32("OPCHDA", m1.c_str(), "NumRec", "Trend", 7), S_OK);  // not this one
  EXPECT_EQ(QRKHDAStartMessageHistorian(m1.c_str()), S_OK);
  EXPECT_EQ(g_numRecMessage.load(), 500u);
  EXPECT_EQ(QRKHDAStopMessageHistorian(), S_OK);
  EXPECT_EQ(QRKHDAStartMessageHistorian(m2.c_str()), S_OK);
  EXPECT_EQ(g_numRecMessage.load(), 0u);
}

TEST_F(MessageStartStop, TheLimitBoundsTheReads) {
  const std::string m1 = Base("m1");
  SetLimit(m1, 500);
  ASSERT_EQ(QRKHDAStartMessageHistorian(m1.c_str()), S_OK);
  char path[MAX_PATH];
  ASSERT_EQ(QRVSGetMsgFilePath(m1.c_str(), path), S_OK);
  ASSERT_EQ(QRVSCreateMsgFile(path, 16, kQRVSMsgMinTextAreaSize), S_OK);
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 501, &list), QRKHDA_S_TOO_MANY_VALUES);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 500, &list), QRKHDA_S_NO_DATA);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0u);
  QRKHDAFreeValueList(list);
}

TEST_F(MessageStartStop, SecondStartKeepsTheFirstBasePathAndReturnsTheSecondResult) {
  const std::string m1 = Base("m1"), m2 = Base("m2");
  SetLimit(m2, 42);
  EXPECT_EQ(QRKHDAStartMessageHistorian(m1.c_str()), S_OK);
  engine_.startResult = 5;
  EXPECT_EQ(QRKHDAStartMessageHistorian(m2.c_str()), 5);
  EXPECT_STREQ(g_msgBasePath.load(), m1.c_str());
  EXPECT_EQ(g_numRecMessage.load(), 42u);  // read again on every start
  EXPECT_EQ((std::vector<std::string>{m1, m2}), engine_.starts);
  ExpectStoragePrepared({m1}, {m2});
  // One log: both starts' records are in it.
  EXPECT_EQ(TraceLines().size(), 4u);
}

TEST_F(MessageStartStop, StopThenStartWithAnotherBasePath) {
  const std::string m1 = Base("m1"), m2 = Base("m2");
  SetLimit(m2, 77);
  EXPECT_EQ(QRKHDAStartMessageHistorian(m1.c_str()), S_OK);
  const char* first = g_msgBasePath.load();
  EXPECT_EQ(QRKHDAStopMessageHistorian(), S_OK);  // the log was open
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(g_msgBasePath.load(), nullptr);
  EXPECT_EQ(g_msgHistStarted.load(), 1u);
  // A call that loaded the path before the stop may still read it.
  EXPECT_STREQ(first, m1.c_str());
  EXPECT_EQ(QRKHDAStartMessageHistorian(m2.c_str()), S_OK);
  EXPECT_STREQ(g_msgBasePath.load(), m2.c_str());
  EXPECT_EQ(g_numRecMessage.load(), 77u);
  ExpectStoragePrepared({m1}, {m2});
  // Not created again: the closed log reopens its file for the new records.
  const std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[3].find("Access Lib -> HDA OPC I/F: QRKHDAStopMessageHistorian 0x00000000"),
            std::string::npos);
  EXPECT_NE(lines[5].find("QRKHDAStartMessageHistorian 0x00000000"), std::string::npos);
}

TEST_F(MessageStartStop, StopWithoutStartStopsTheEngineAndReturnsTheLogsClose) {
  CQRVSLogEx neverCreated;
  const HRESULT closeOfNeverCreated = neverCreated.LogClose();
  EXPECT_EQ(QRKHDAStopMessageHistorian(), closeOfNeverCreated);
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(g_msgBasePath.load(), nullptr);
  EXPECT_EQ(g_msgHistStarted.load(), 1u);
  EXPECT_TRUE(engine_.starts.empty());
}

TEST_F(MessageStartStop, NullOrEmptyBasePathIsNotSaved) {
  const std::string m3 = Base("m3");
  EXPECT_EQ(QRKHDAStartMessageHistorian(nullptr), S_OK);
  EXPECT_EQ(g_msgBasePath.load(), nullptr);
  EXPECT_EQ(QRKHDAStartMessageHistorian(""), S_OK);
  EXPECT_EQ(g_msgBasePath.load(), nullptr);
  EXPECT_EQ(QRKHDAStartMessageHistorian(m3.c_str()), S_OK);
  EXPECT_STREQ(g_msgBasePath.load(), m3.c_str());
  EXPECT_EQ((std::vector<std::string>{"(null)", "", m3}), engine_.starts);
}

// Every message call reaches the file under the saved base path and lets
// the engine flush its cache first.
TEST_F(MessageStartStop, CallsOpenTheFileOfTheSavedBasePath) {
  const std::string m1 = Base("m1");
  ASSERT_EQ(QRKHDAStartMessageHistorian(m1.c_str()), S_OK);
  char path[MAX_PATH];
  ASSERT_EQ(QRVSGetMsgFilePath(m1.c_str(), path), S_OK);
  ValueList* list = nullptr;
  // No message directory yet.
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 0, &list), kQRVSPathNotFound);
  EXPECT_EQ(QRKHDADeleteMessage(Seconds(10), Seconds(20)), kQRVSPathNotFound);
  EXPECT_EQ(engine_.flushes, 2);
  ASSERT_EQ(QRVSCreateMsgFile(path, 16, kQRVSMsgMinTextAreaSize), S_OK);
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 0, &list), QRKHDA_S_NO_DATA);
  QRKHDAFreeValueList(list);
  EXPECT_EQ(engine_.flushes, 3);
  // After a stop there is no base path to open the file by.
  EXPECT_EQ(QRKHDAStopMessageHistorian(), S_OK);
  list = nullptr;
  EXPECT_EQ(QRKHDAReadMessage(Seconds(10), Seconds(20), 0, &list), kQRVSBadArgument);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
}  // namespace msgtest
