// Start and stop of the trend historian: registry settings, the trace log,
// the engine and the saved base path. The engine is a fake (fake_engine.h).
// On Linux the first-start registry read of the storage library is a fake
// defined here too, which records its calls; on Windows the storage
// library's own runs (its import cannot be replaced beside the rest of that
// DLL), and the tests check what it does instead: it makes B/Trend and
// B/Annotation for the base path B it is given. There the base paths lie in
// the test's temporary directory and the settings are written to the system
// registry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QRKHDAResultCodes.h"
#include "QRKHDASession.h"
#include "fake_engine.h"
#include "temp_dir.h"
#include "trend_fixture.h"

#if defined(_WIN32)
#include "QRVRegistryFile.h"
#else
namespace fake {
std::vector<std::string> hdaRegistryCalls;
}  // namespace fake

HRESULT QRVSGetHDARegistry(const char* basePath) {
  fake::hdaRegistryCalls.push_back(basePath);
  return 0;
}
#endif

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
    ResetLog();
    g_basePath = nullptr;
    g_histStarted = 0;
    g_maxItems = 0;
    g_numRecTrend = 0;
    engine_ = fake::Engine{};
#if !defined(_WIN32)
    fake::hdaRegistryCalls.clear();
#endif
  }
  void TearDown() override {
    ResetLog();
    g_basePath = nullptr;
  }

  // The log object as a freshly loaded library has it: never created. (A
  // closed log would reopen its file, in an earlier test's directory.)
  static void ResetLog() {
    g_qrvsLogDefault.~CQRVSLogEx();
    new (&g_qrvsLogDefault) CQRVSLogEx();
  }

  // The base path called `name`. Linux: "/data/<name>", where nothing is
  // made (the storage library's part is the fake). Windows: in the test's
  // directory, as the storage library makes directories below it.
  std::string Base(const char* name) const {
#if defined(_WIN32)
    return dir_.path() + "/" + name;
#else
    return std::string("/data/") + name;
#endif
  }

  struct Setting {
    std::string base;
    const char* key;
    const char* value;
    DWORD number;
  };
  // Linux: the registry file, one section per setting. Windows: the system
  // registry (the registry file is not read there).
  void WriteRegistry(const std::vector<Setting>& settings) {
#if defined(_WIN32)
    for (const Setting& s : settings) {
      ASSERT_EQ(QRVSetRegistryU32("OPCHDA", s.base.c_str(), s.key, s.value, s.number), S_OK);
    }
#else
    std::ofstream out(registry_);
    for (const Setting& s : settings) {
      out << "[OPCHDA\\" << s.base << "\\" << s.key << "]\n" << s.value << "=" << s.number << "\n";
    }
#endif
  }

  // The storage library's first-start registry read was given exactly the
  // base paths `prepared`, in this order. Linux: the fake's record. Windows:
  // each of `prepared` has its B/Trend and B/Annotation, each of
  // `untouched` has neither (the call was not made for it).
  static void ExpectStoragePrepared(const std::vector<std::string>& prepared,
                                    const std::vector<std::string>& untouched) {
#if defined(_WIN32)
    namespace fs = std::filesystem;
    for (const std::string& base : prepared) {
      EXPECT_TRUE(fs::is_directory(base + "/Trend")) << base;
      EXPECT_TRUE(fs::is_directory(base + "/Annotation")) << base;
    }
    for (const std::string& base : untouched) {
      EXPECT_FALSE(fs::exists(base + "/Trend")) << base;
      EXPECT_FALSE(fs::exists(base + "/Annotation")) << base;
    }
#else
    static_cast<void>(untouched);
    EXPECT_EQ(fake::hdaRegistryCalls, prepared);
#endif
  }

  // Names of the trace logs in the log directory.
  std::vector<std::string> TraceFiles() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(logDir_)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_)) {
      if (entry.path().filename() != "qrverror.log") names.push_back(entry.path().filename().string());
    }
    return names;
  }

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
  fake::Engine& engine_ = fake::EngineState();
  std::string logDir_;
  std::string registry_;
};

TEST_F(StartStop, FirstStartUsesDefaultsWithoutRegistry) {
  const std::string h1 = Base("h1");
  engine_.result = static_cast<HRESULT>(0x80041234);
  EXPECT_EQ(QRKHDAStartHistorian(h1.c_str()), static_cast<HRESULT>(0x80041234));
  EXPECT_EQ(g_maxItems.load(), 100000u);
  EXPECT_EQ(g_numRecTrend.load(), 2880u);
  EXPECT_EQ(g_histStarted, 1u);
  // A failing engine start still leaves the base path saved and the log made.
  ASSERT_NE(g_basePath.load(), nullptr);
  EXPECT_STREQ(g_basePath.load(), h1.c_str());
  ExpectStoragePrepared({h1}, {});
  EXPECT_EQ(engine_.starts, std::vector<std::string>{h1});
  // The entry record came before the log existed; the exit record is there.
  EXPECT_EQ(TraceLineCount(), 1u);
}

TEST_F(StartStop, RegistryValuesAreTakenAsStoredZeroIncluded) {
  const std::string h1 = Base("h1");
  WriteRegistry({{h1, "Opc", "MaxItems", 0}, {h1, "NumRec", "Trend", 500}, {Base("other"), "NumRec", "Trend", 7}});
  EXPECT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
  EXPECT_EQ(g_maxItems.load(), 0u);
  EXPECT_EQ(g_numRecTrend.load(), 500u);
}

TEST_F(StartStop, SecondStartKeepsTheFirstBasePathAndLog) {
  const std::string h1 = Base("h1"), h2 = Base("h2");
  WriteRegistry({{h2, "NumRec", "Trend", 42}});
  EXPECT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
  engine_.result = 5;
  EXPECT_EQ(QRKHDAStartHistorian(h2.c_str()), 5);
  EXPECT_STREQ(g_basePath.load(), h1.c_str());
  EXPECT_EQ(g_numRecTrend.load(), 42u);  // the settings are read on every start
  ExpectStoragePrepared({h1}, {h2});
  EXPECT_EQ((std::vector<std::string>{h1, h2}), engine_.starts);
}

TEST_F(StartStop, StopThenStartWithAnotherBasePath) {
  const std::string h1 = Base("h1"), h2 = Base("h2");
  WriteRegistry({{h2, "NumRec", "Trend", 77}, {h2, "Opc", "MaxItems", 3}});
  EXPECT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
  EXPECT_EQ(QRKHDAStopHistorian(), 0);  // the log closed
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(g_basePath.load(), nullptr);
  const size_t linesAfterStop = TraceLineCount();
  EXPECT_EQ(linesAfterStop, 3u);  // start exit, stop entry, stop exit

  const std::vector<std::string> files = TraceFiles();
  EXPECT_EQ(files.size(), 1u);

  EXPECT_EQ(QRKHDAStartHistorian(h2.c_str()), 0);
  EXPECT_STREQ(g_basePath.load(), h2.c_str());
  EXPECT_EQ(g_numRecTrend.load(), 77u);
  EXPECT_EQ(g_maxItems.load(), 3u);
  // Not created again, and the registry of the storage library is not read
  // again; the closed log reopens its file for the records of the start.
  ExpectStoragePrepared({h1}, {h2});
  EXPECT_EQ(TraceLineCount(), linesAfterStop + 2);
  EXPECT_EQ(TraceFiles(), files);
  // The stop closes the reopened file.
  EXPECT_EQ(QRKHDAStopHistorian(), 0);
  EXPECT_EQ(TraceLineCount(), linesAfterStop + 4);
}

TEST_F(StartStop, StopBeforeAnyStart) {
  // Closing a log that was never made reports so; the flag still goes up,
  // so a later first start neither makes the log nor reads the registry.
  // The records from then on go to the log of the default name.
  const std::string h1 = Base("h1");
  EXPECT_EQ(QRKHDAStopHistorian(), S_FALSE);
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(g_histStarted, 1u);
  EXPECT_EQ(TraceLineCount(), 0u);
  EXPECT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
  ExpectStoragePrepared({}, {h1});
  EXPECT_EQ(TraceLineCount(), 2u);
  EXPECT_EQ(TraceFiles(), std::vector<std::string>{"default.log"});
}

// Calls on other threads while the historian is stopped and started again
// (which callers are told not to do) see a saved base path or none, never
// freed memory: the sanitizer build reports a read of a freed copy.
TEST_F(StartStop, CallsRacingWithStopAndStartSeeASavedBasePathOrNone) {
  const std::string h1 = dir_.path() + "/h1", h2 = dir_.path() + "/h2";
  for (const std::string& base : {h1, h2}) {
    trendtest::WriteTrendFile(base, 60, "tag", VT_R8, 8, 16, trendtest::RecordsAt({100, 200}));
    trendtest::WriteTrendFile(base, 60, "w", VT_R8, 8, 64, {});
  }
  ASSERT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
  const qrktest::WString tag = trendtest::Wide("tag"), w = trendtest::Wide("w");
  std::atomic<bool> done{false};
  // Per thread: the result codes seen.
  std::vector<std::set<HRESULT>> seen(3);
  auto run = [&done](std::set<HRESULT>* codes, auto call) {
    while (!done.load()) codes->insert(call());
  };
  std::vector<std::thread> threads;
  threads.emplace_back(run, &seen[0], [&] { return QRKHDAValidateItemID(tag.c_str(), 60); });
  threads.emplace_back(run, &seen[1], [&] {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(trendtest::Seconds(50), trendtest::Seconds(300), 0, FALSE,
                                     tag.c_str(), 60, &list);
    if (hr == S_OK && (list == nullptr || list->count != 2)) return E_FAIL;
    QRKHDAFreeValueList(list);
    return hr;
  });
  threads.emplace_back(run, &seen[2], [&] {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = 1;
    FILETIME time{};
    DWORD quality = 0xC0;
    const ValueList values{1, &time, &quality, &v};
    return QRKHDAAppendRaw(w.c_str(), 60, &values);
  });
  for (int cycle = 0; cycle < 300; ++cycle) {
    EXPECT_EQ(QRKHDAStopHistorian(), S_OK);
    std::this_thread::yield();
    ASSERT_EQ(QRKHDAStartHistorian((cycle % 2 == 0 ? h2 : h1).c_str()), 0);
  }
  done = true;
  for (std::thread& t : threads) t.join();
  // Started: found; stopped: the period cannot be looked for without a base.
  const std::set<HRESULT> allowed = {S_OK, qrkhda::kPeriodNotFound};
  for (const std::set<HRESULT>& codes : seen) {
    EXPECT_TRUE(codes.count(S_OK) == 1);
    for (HRESULT hr : codes) EXPECT_TRUE(allowed.count(hr) == 1) << std::hex << hr;
  }
}

// A stop drops the saved copy without freeing it (a call may still hold it);
// a later start with the same base path takes the same copy again, so
// start/stop cycles do not take more memory.
TEST_F(StartStop, SavedBasePathsOutliveTheStopAndAreShared) {
  const std::string h1 = Base("h1"), h2 = Base("h2");
  ASSERT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
  const char* first = g_basePath.load();
  EXPECT_EQ(QRKHDAStopHistorian(), S_OK);
  EXPECT_STREQ(first, h1.c_str());
  ASSERT_EQ(QRKHDAStartHistorian(h2.c_str()), 0);
  const char* second = g_basePath.load();
  EXPECT_STREQ(second, h2.c_str());
  EXPECT_EQ(QRKHDAStopHistorian(), S_OK);
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
    EXPECT_EQ(g_basePath.load(), first);
    EXPECT_EQ(QRKHDAStopHistorian(), S_OK);
    ASSERT_EQ(QRKHDAStartHistorian(h2.c_str()), 0);
    EXPECT_EQ(g_basePath.load(), second);
    EXPECT_EQ(QRKHDAStopHistorian(), S_OK);
  }
  EXPECT_STREQ(first, h1.c_str());
}

// A start the engine refuses for an empty base path saves nothing, so the
// next start saves its own.
TEST_F(StartStop, AnEmptyBasePathIsNotSaved) {
  const std::string h1 = Base("h1");
  for (const char* bad : {"", static_cast<const char*>(nullptr)}) {
    engine_.result = E_INVALIDARG;
    EXPECT_EQ(QRKHDAStartHistorian(bad), E_INVALIDARG);
    EXPECT_EQ(g_basePath.load(), nullptr);
    engine_.result = 0;
    EXPECT_EQ(QRKHDAStartHistorian(h1.c_str()), 0);
    ASSERT_NE(g_basePath.load(), nullptr);
    EXPECT_STREQ(g_basePath.load(), h1.c_str());
    EXPECT_EQ(QRKHDAStopHistorian(), S_OK);
  }
}

}  // namespace
