// Start and stop of the close historian: the module state, the registry
// limit, the engine (a stand-in, fake_close.h) and the callback table it is
// handed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "QRKHDACloseShared.h"
#include "close_fixture.h"
#include "fake_close.h"
#include "temp_dir.h"

namespace {

using qrkhda::g_closeBasePath;
using qrkhda::g_closeCallback;
using qrkhda::g_closeHistStarted;
using qrkhda::g_closeLog;
using qrkhda::g_numRecClose;

// Right after load, before any start: the test program's first check.
TEST(CloseCallbackTable, IsCompleteBeforeAnyStart) {
  EXPECT_EQ(g_closeHistStarted.load(), 0u);
  EXPECT_EQ(g_closeBasePath.load(), nullptr);
  EXPECT_EQ(g_numRecClose.load(), 0u);
  EXPECT_EQ(g_closeCallback.pfnReadRaw, &QRKHDAReadRaw);
  EXPECT_EQ(g_closeCallback.pfnReadProcessedCloseAll, &QRKHDAReadProcessedCloseAll);
  EXPECT_EQ(g_closeCallback.pfnQueryTrendUpdateRates, &QRKOQueryTrendUpdateRates);
  EXPECT_EQ(g_closeCallback.pfnQueryTrendItems, &QRKOQueryTrendItems);
  const QRKCloseUnusedFn unused[] = {g_closeCallback.reserved1, g_closeCallback.reserved2,
                                     g_closeCallback.reserved3, g_closeCallback.reserved4,
                                     g_closeCallback.reserved6, g_closeCallback.reserved7,
                                     g_closeCallback.reserved8, g_closeCallback.reserved9,
                                     g_closeCallback.reserved12};
  for (QRKCloseUnusedFn entry : unused) EXPECT_EQ(entry, nullptr);
}

TEST(CloseCallbackTable, ReadBeforeAnyStartFindsNoBasePath) {
  ValueList* list = nullptr;
  const HRESULT hr = QRKHDAReadProcessedClose(closetest::Seconds(10), closetest::Seconds(20), u"A", 0,
                                              fakeclose::kKindHour, fakeclose::kAverage, &list);
  EXPECT_NE(hr, S_OK);
  EXPECT_EQ(list, nullptr);
}

class CloseStartStop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QRV_LOG_DIR", (dir_.path() + "/log").c_str(), 1);
    registry_ = dir_.path() + "/registry.ini";
    setenv("QRV_REGISTRY_FILE", registry_.c_str(), 1);
    // Each test begins as a freshly loaded library.
    g_closeLog.~CQRVSLogEx();
    new (&g_closeLog) CQRVSLogEx();
    g_closeBasePath = nullptr;
    g_closeHistStarted = 0;
    g_numRecClose = 0;
    engine_ = fakeclose::Engine{};
  }
  void TearDown() override { g_closeBasePath = nullptr; }

  void WriteLimit(const std::string& base, DWORD limit) {
    std::ofstream out(registry_);
    out << "[OPCHDA\\" << base << "\\NumRec]\nTrend=" << limit << "\n";
  }

  qrktest::TempDir dir_;
  std::string registry_;
  fakeclose::Engine& engine_ = fakeclose::EngineState();
};

TEST_F(CloseStartStop, FirstStartWithoutRegistryUsesTheDefaultAndHandsTheTable) {
  engine_.result = static_cast<HRESULT>(0x80041234);
  EXPECT_EQ(QRKHDAStartCloseHistorian("/data/c1"), static_cast<HRESULT>(0x80041234));
  EXPECT_EQ(g_numRecClose.load(), 2880u);
  EXPECT_EQ(g_closeHistStarted.load(), 1u);
  // A failing engine start still leaves the base path saved.
  ASSERT_NE(g_closeBasePath.load(), nullptr);
  EXPECT_STREQ(g_closeBasePath.load(), "/data/c1");
  EXPECT_EQ(engine_.starts, std::vector<std::string>{"/data/c1"});
  ASSERT_EQ(engine_.tables.size(), 1u);
  EXPECT_EQ(engine_.tables[0], &g_closeCallback);
}

TEST_F(CloseStartStop, LimitIsTheTrendValueOfTheBasePath) {
  WriteLimit("/data/c1", 100);
  EXPECT_EQ(QRKHDAStartCloseHistorian("/data/c1"), S_OK);
  EXPECT_EQ(g_numRecClose.load(), 100u);
}

TEST_F(CloseStartStop, SecondStartKeepsTheFirstBasePathAndReturnsTheSecondResult) {
  WriteLimit("/data/c2", 42);
  EXPECT_EQ(QRKHDAStartCloseHistorian("/data/c1"), S_OK);
  // The log was created by the first start: a second Create is refused.
  EXPECT_NE(g_closeLog.Create("Close", 5, qrkhda::g_closeLayerTable), S_OK);
  engine_.result = 5;
  EXPECT_EQ(QRKHDAStartCloseHistorian("/data/c2"), 5);
  EXPECT_STREQ(g_closeBasePath.load(), "/data/c1");
  EXPECT_EQ(g_numRecClose.load(), 42u);  // read again on every start
  EXPECT_EQ((std::vector<std::string>{"/data/c1", "/data/c2"}), engine_.starts);
}

TEST_F(CloseStartStop, StopThenStartWithAnotherBasePath) {
  WriteLimit("/data/c2", 77);
  EXPECT_EQ(QRKHDAStartCloseHistorian("/data/c1"), S_OK);
  const char* first = g_closeBasePath.load();
  EXPECT_EQ(QRKHDAStopClose(), S_OK);
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(g_closeBasePath.load(), nullptr);
  EXPECT_EQ(g_closeHistStarted.load(), 1u);
  EXPECT_EQ(g_numRecClose.load(), 2880u);  // the last value read stays
  // A call that loaded the path before the stop may still read it.
  EXPECT_STREQ(first, "/data/c1");
  EXPECT_EQ(QRKHDAStartCloseHistorian("/data/c2"), S_OK);
  EXPECT_STREQ(g_closeBasePath.load(), "/data/c2");
  EXPECT_EQ(g_numRecClose.load(), 77u);
  // The log is not created again by the start after a stop (the flag is 1),
  // so the closed log is the one written to.
  EXPECT_EQ(engine_.starts.size(), 2u);
}

TEST_F(CloseStartStop, StopWithoutStartStopsTheEngineAndFreesNothing) {
  CQRVSLogEx neverCreated;
  const HRESULT closeOfNeverCreated = neverCreated.LogClose();
  EXPECT_EQ(QRKHDAStopClose(), closeOfNeverCreated);
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(g_closeBasePath.load(), nullptr);
  EXPECT_EQ(g_closeHistStarted.load(), 1u);
}

TEST_F(CloseStartStop, NullOrEmptyBasePathIsNotSaved) {
  EXPECT_EQ(QRKHDAStartCloseHistorian(nullptr), S_OK);
  EXPECT_EQ(g_closeBasePath.load(), nullptr);
  EXPECT_EQ(QRKHDAStartCloseHistorian(""), S_OK);
  EXPECT_EQ(g_closeBasePath.load(), nullptr);
  EXPECT_EQ(QRKHDAStartCloseHistorian("/data/c3"), S_OK);
  EXPECT_STREQ(g_closeBasePath.load(), "/data/c3");
  EXPECT_EQ((std::vector<std::string>{"(null)", "", "/data/c3"}), engine_.starts);
}

// Close calls running while the historian is stopped and started again:
// each call reads the base path it loaded, which stays valid.
TEST_F(CloseStartStop, StopDuringReadsLeavesTheirBasePathReadable) {
  qrktest::TempDir store;
  const std::string bases[2] = {store.path() + "/a", store.path() + "/b"};
  for (const std::string& b : bases) {
    fakeclose::WriteCloseFile(fakeclose::ClosePath(b, fakeclose::kKindHour, "A"), fakeclose::kFileTypeHour, 8,
                              closetest::RecordsAt({10, 20, 30}));
  }
  ASSERT_EQ(QRKHDAStartCloseHistorian(bases[0].c_str()), S_OK);
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        ValueList* list = nullptr;
        if (QRKHDAReadProcessedClose(closetest::Seconds(10), closetest::Seconds(30), u"A", 0,
                                     fakeclose::kKindHour, fakeclose::kAverage, &list) == S_OK) {
          if (list->count == 3) ++found;
          QRKHDAFreeValueList(list);
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    QRKHDAStopClose();
    ASSERT_EQ(QRKHDAStartCloseHistorian(bases[i % 2].c_str()), S_OK);
  }
  // Started again: the readers find the data (bounded wait).
  for (int spin = 0; spin < 100000 && found.load() == 0; ++spin) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  QRKHDAStopClose();
}

}  // namespace
