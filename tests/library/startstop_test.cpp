// Start and stop of the trend historian: registry settings, the trace log,
// the engine and the saved base path. The engine and the first-start
// registry read of the storage library are replaced by fakes defined here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDAShared.h"
#include "temp_dir.h"

namespace fake {
std::vector<std::string> engineStarts;
int engineStops = 0;
HRESULT engineResult = 0;
std::vector<std::string> hdaRegistryCalls;
}  // namespace fake

extern "C" {
HRESULT QRKHDAHistorianStart(const char* basePath) {
  fake::engineStarts.push_back(basePath != nullptr ? basePath : "(null)");
  return fake::engineResult;
}
HRESULT QRKHDAHistorianStop(void) {
  ++fake::engineStops;
  return 0;
}
HRESULT QRKHDACacheFlush(DWORD, const WCHAR*) { return 0; }
}
HRESULT QRVSGetHDARegistry(const char* basePath) {
  fake::hdaRegistryCalls.push_back(basePath);
  return 0;
}

namespace {

using qrkhda::g_basePath;
using qrkhda::g_histStarted;
using qrkhda::g_maxItems;
using qrkhda::g_numRecTrend;

class StartStop : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = dir_.path() + "/log";
    registry_ = dir_.path() + "/registry.ini";
    setenv("QRV_LOG_DIR", logDir_.c_str(), 1);
    setenv("QRV_REGISTRY_FILE", registry_.c_str(), 1);
    // Each test begins as a freshly loaded library.
    g_qrvsLogDefault.LogClose();
    std::free(g_basePath);
    g_basePath = nullptr;
    g_histStarted = 0;
    g_maxItems = 0;
    g_numRecTrend = 0;
    fake::engineStarts.clear();
    fake::engineStops = 0;
    fake::engineResult = 0;
    fake::hdaRegistryCalls.clear();
  }
  void TearDown() override {
    g_qrvsLogDefault.LogClose();
    std::free(g_basePath);
    g_basePath = nullptr;
  }

  void WriteRegistry(const std::string& text) { std::ofstream(registry_) << text; }

  // Lines of all trace logs in the log directory.
  size_t TraceLineCount() const {
    size_t count = 0;
    if (!std::filesystem::exists(logDir_)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_)) {
      if (entry.path().filename() == "qrverror.log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) ++count;
    }
    return count;
  }

  qrktest::TempDir dir_;
  std::string logDir_;
  std::string registry_;
};

TEST_F(StartStop, FirstStartUsesDefaultsWithoutRegistry) {
  fake::engineResult = static_cast<HRESULT>(0x80041234);
  EXPECT_EQ(QRKHDAStartHistorian("/data/h1"), static_cast<HRESULT>(0x80041234));
  EXPECT_EQ(g_maxItems, 100000u);
  EXPECT_EQ(g_numRecTrend, 2880u);
  EXPECT_EQ(g_histStarted, 1u);
  // A failing engine start still leaves the base path saved and the log made.
  ASSERT_NE(g_basePath, nullptr);
  EXPECT_STREQ(g_basePath, "/data/h1");
  EXPECT_EQ(fake::hdaRegistryCalls, std::vector<std::string>{"/data/h1"});
  EXPECT_EQ(fake::engineStarts, std::vector<std::string>{"/data/h1"});
  // The entry record came before the log existed; the exit record is there.
  EXPECT_EQ(TraceLineCount(), 1u);
}

TEST_F(StartStop, RegistryValuesAreTakenAsStoredZeroIncluded) {
  WriteRegistry("[OPCHDA\\/data/h1\\Opc]\nMaxItems=0\n[OPCHDA\\/data/h1\\NumRec]\nTrend=500\n"
                "[OPCHDA\\/data/other\\NumRec]\nTrend=7\n");
  EXPECT_EQ(QRKHDAStartHistorian("/data/h1"), 0);
  EXPECT_EQ(g_maxItems, 0u);
  EXPECT_EQ(g_numRecTrend, 500u);
}

TEST_F(StartStop, SecondStartKeepsTheFirstBasePathAndLog) {
  WriteRegistry("[OPCHDA\\/data/h2\\NumRec]\nTrend=42\n");
  EXPECT_EQ(QRKHDAStartHistorian("/data/h1"), 0);
  fake::engineResult = 5;
  EXPECT_EQ(QRKHDAStartHistorian("/data/h2"), 5);
  EXPECT_STREQ(g_basePath, "/data/h1");
  EXPECT_EQ(g_numRecTrend, 42u);  // the settings are read on every start
  EXPECT_EQ(fake::hdaRegistryCalls.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{"/data/h1", "/data/h2"}), fake::engineStarts);
}

TEST_F(StartStop, StopThenStartWithAnotherBasePath) {
  WriteRegistry("[OPCHDA\\/data/h2\\NumRec]\nTrend=77\n[OPCHDA\\/data/h2\\Opc]\nMaxItems=3\n");
  EXPECT_EQ(QRKHDAStartHistorian("/data/h1"), 0);
  EXPECT_EQ(QRKHDAStopHistorian(), 0);  // the log closed
  EXPECT_EQ(fake::engineStops, 1);
  EXPECT_EQ(g_basePath, nullptr);
  const size_t linesAfterStop = TraceLineCount();
  EXPECT_EQ(linesAfterStop, 3u);  // start exit, stop entry, stop exit

  EXPECT_EQ(QRKHDAStartHistorian("/data/h2"), 0);
  EXPECT_STREQ(g_basePath, "/data/h2");
  EXPECT_EQ(g_numRecTrend, 77u);
  EXPECT_EQ(g_maxItems, 3u);
  // Not created again: later records go nowhere, the registry of the
  // storage library is not read again.
  EXPECT_EQ(fake::hdaRegistryCalls.size(), 1u);
  EXPECT_EQ(TraceLineCount(), linesAfterStop);
}

TEST_F(StartStop, StopBeforeAnyStart) {
  // Closing a log that was never made reports so; the flag still goes up,
  // so a later first start neither makes the log nor reads the registry.
  EXPECT_EQ(QRKHDAStopHistorian(), S_FALSE);
  EXPECT_EQ(fake::engineStops, 1);
  EXPECT_EQ(g_histStarted, 1u);
  EXPECT_EQ(QRKHDAStartHistorian("/data/h1"), 0);
  EXPECT_TRUE(fake::hdaRegistryCalls.empty());
  EXPECT_EQ(TraceLineCount(), 0u);
}

}  // namespace
