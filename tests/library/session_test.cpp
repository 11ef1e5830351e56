// The start and stop every historian runs on its session, and the frame
// around every entry point, on a session of the test's own whose engine and
// steps record what they are asked.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "QRKHDASession.h"
#include "temp_dir.h"

namespace {

using qrkhda::EntryPointFrame;
using qrkhda::HistorianSession;
using qrkhda::RunEntryPoint;
using qrkhda::StartSession;
using qrkhda::StopSession;

std::vector<std::string> g_calls;
HRESULT g_engineResult = S_OK;

CQRVSLogEx g_log;  // never created: its records are dropped
std::atomic<const char*> g_path{nullptr};
std::atomic<DWORD> g_limit{0};
std::atomic<DWORD> g_started{0};

void CreateLog() { g_calls.push_back("create log"); }
void Prepare(const char* basePath, bool first) {
  g_calls.push_back(std::string("prepare ") + (basePath != nullptr ? basePath : "(null)") +
                    (first ? " first" : " again"));
}
HRESULT StartEngine(const char* basePath) {
  g_calls.push_back(std::string("engine start ") + (basePath != nullptr ? basePath : "(null)"));
  return g_engineResult;
}
HRESULT StopEngine() {
  g_calls.push_back("engine stop");
  return E_FAIL;  // not the stop's result
}

const HistorianSession kSession = {g_log, g_path, g_limit,    g_started,   "Test",
                                   1234,  &CreateLog, &Prepare, &StartEngine, &StopEngine};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_engineResult = S_OK;
    g_path = nullptr;
    g_limit = 0;
    g_started = 0;
  }
  // A base path with no registry below it: the limit is the session's default.
  qrktest::TempDir store_;
};

TEST_F(SessionTest, AFirstStartSetsUpItsLogBeforeItsStepsAndSavesThePath) {
  const std::string base = store_.path();
  g_engineResult = static_cast<HRESULT>(0x80004005);
  EXPECT_EQ(StartSession(kSession, "TestStart", base.c_str()), g_engineResult);  // the engine's result
  EXPECT_EQ(g_calls, (std::vector<std::string>{"create log", "prepare " + base + " first", "engine start " + base}));
  EXPECT_EQ(g_limit.load(), 1234u);
  EXPECT_EQ(g_started.load(), 1u);
  ASSERT_NE(g_path.load(), nullptr);
  EXPECT_STREQ(g_path.load(), base.c_str());
  EXPECT_NE(g_path.load(), base.c_str());  // a copy of its own
}

TEST_F(SessionTest, ALaterStartKeepsTheSavedPathUntilAStop) {
  const std::string first = store_.path();
  const std::string second = first + "/other";
  ASSERT_EQ(StartSession(kSession, "TestStart", first.c_str()), S_OK);
  g_calls.clear();
  ASSERT_EQ(StartSession(kSession, "TestStart", second.c_str()), S_OK);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare " + second + " again", "engine start " + second}));
  EXPECT_STREQ(g_path.load(), first.c_str());

  g_calls.clear();
  const char* held = g_path.load();
  EXPECT_EQ(StopSession(kSession, "TestStop"), S_FALSE);  // the log's close: nothing was open
  EXPECT_EQ(g_calls, (std::vector<std::string>{"engine stop"}));
  EXPECT_EQ(g_path.load(), nullptr);
  EXPECT_EQ(g_started.load(), 1u);
  EXPECT_STREQ(held, first.c_str());  // dropped, not freed

  g_calls.clear();
  ASSERT_EQ(StartSession(kSession, "TestStart", second.c_str()), S_OK);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare " + second + " again", "engine start " + second}));
  EXPECT_STREQ(g_path.load(), second.c_str());
}

TEST_F(SessionTest, ANullOrEmptyBasePathIsNotSaved) {
  for (const char* base : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(base == nullptr ? "null" : "empty");
    g_path = nullptr;
    EXPECT_EQ(StartSession(kSession, "TestStart", base), S_OK);
    EXPECT_EQ(g_path.load(), nullptr);
    EXPECT_EQ(g_started.load(), 1u);
  }
  const std::string base = store_.path();
  EXPECT_EQ(StartSession(kSession, "TestStart", base.c_str()), S_OK);
  EXPECT_STREQ(g_path.load(), base.c_str());  // the next start saves its own
}

TEST(EntryPointFrame, TheBodysResultOrItsExceptionAsACode) {
  struct Case {
    const char* what;
    HRESULT (*body)();
    HRESULT expected;
  };
  const Case cases[] = {
      {"a result", [] { return static_cast<HRESULT>(0x27216005); }, static_cast<HRESULT>(0x27216005)},
      {"success", [] { return S_OK; }, S_OK},
      {"out of memory", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {"another exception", []() -> HRESULT { throw std::runtime_error("x"); }, E_FAIL},
      {"not an exception class", []() -> HRESULT { throw 7; }, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunEntryPoint(kSession, "TestCall", c.body), c.expected);
  }
}

TEST(EntryPointFrame, ABodyThatTakesTheFrameSeesItsSessionAndName) {
  const HistorianSession* seen = nullptr;
  std::string name;
  const HRESULT hr = RunEntryPoint(kSession, "TestCall", [&](EntryPointFrame& frame) {
    seen = &frame.session;
    name = frame.name;
    EXPECT_TRUE(frame.exitRecord);
    frame.exitRecord = false;
    return S_FALSE;
  });
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(seen, &kSession);
  EXPECT_EQ(name, "TestCall");
}

}  // namespace
