// The close historian engine: configuration, start and stop, and the timer
// thread that runs the pass of ClosePass.h (README.md).
//
// Threads: the front end calls Start, Stop, FindCloseItemID and RunPass from
// any thread; the timer thread runs passes while started. Three locks, always
// taken in this order: `lifecycle` (one Start or Stop at a time), `pass` (one
// pass at a time; Stop takes it to wait for a running pass) and `state` (the
// configuration, table and base path; held only to copy or change them).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CloseConfig.h"
#include "ClosePass.h"
#include "QRKHDAClose.h"
#include "QRVCommon.h"
#include "QRVConfigText.h"
#include "QRVSvrLog.h"

namespace qrkclose {
namespace {

constexpr const char* kConfigName = "Close.conf";
constexpr DWORD kReportConfigLine = 0x00490001;  // a configuration line was skipped
constexpr DWORD kReportCloseFile = 0x00490002;   // a close file could not be made
constexpr DWORD kLayerTimer = 0x06000000;        // "Timmer Thread"
constexpr int kTraceLevel = 3;
constexpr HRESULT kNotStarted = QRKHDA_CLOSE_E_NOT_STARTED;

struct Engine {
  std::mutex lifecycle;
  std::mutex pass;
  std::mutex state;
  std::condition_variable wake;  // with `state`: the timer's sleep
  std::atomic<bool> stopping{false};
  bool started = false;
  std::shared_ptr<const CloseConfig> config;
  const tagQRKCloseCallback* table = nullptr;
  std::string basePath;
  std::thread timer;
  // With `pass`: the failure last traced per item and kind of the
  // configuration in use (ClosePass.h); emptied by every stop.
  std::vector<HRESULT> reported;
};

// Never destroyed: a timer thread may outlive static destruction at exit.
Engine& TheEngine() {
  static Engine* engine = new Engine;
  return *engine;
}

using qrvconfig::ReadConfigFile;

// With `pass` held.
HRESULT RunPassLocked(int64_t now, DWORD* closed, QRKClosePassProgressFn progress,
                      void* progressContext) {
  Engine& e = TheEngine();
  PassContext c;
  {
    std::lock_guard<std::mutex> lock(e.state);
    if (!e.started) return kNotStarted;
    c.table = e.table;
    c.basePath = e.basePath;
    c.config = e.config;
  }
  c.now = now;
  c.stopping = &e.stopping;
  c.progress = progress;
  c.progressContext = progressContext;
  return RunPass(c, e.reported, closed);
}

void TimerThread(uint32_t seconds) {
  Engine& e = TheEngine();
  g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerTimer, "Close Timer Start Interval=%u",
                                seconds);
  while (true) {
    {
      std::unique_lock<std::mutex> lock(e.state);
      if (e.wake.wait_for(lock, std::chrono::seconds(seconds),
                          [&] { return e.stopping.load(); })) {
        break;
      }
    }
    DWORD closed = 0;
    HRESULT hr;
    {
      std::lock_guard<std::mutex> lock(e.pass);
      hr = RunPassLocked(static_cast<int64_t>(std::time(nullptr)), &closed, nullptr, nullptr);
    }
    g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerTimer, "Close Pass Closed=%u, Code=0x%08X",
                                  static_cast<unsigned>(closed), static_cast<unsigned>(hr));
  }
  g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerTimer, "Close Timer End");
}

// With `lifecycle` held.
void StopLocked() {
  Engine& e = TheEngine();
  {
    std::lock_guard<std::mutex> lock(e.state);
    e.stopping = true;
  }
  e.wake.notify_all();
  if (e.timer.joinable()) e.timer.join();
  // A pass called from another thread ends at its next period.
  std::lock_guard<std::mutex> passLock(e.pass);
  e.reported.clear();
  std::lock_guard<std::mutex> lock(e.state);
  e.started = false;
  e.table = nullptr;
  e.config.reset();
  e.basePath.clear();
  e.stopping = false;
}

}  // namespace
}  // namespace qrkclose

using namespace qrkclose;

extern "C" {

HRESULT QRKHDACloseStart(const char* basePath, tagQRKCloseCallback** callbackTable) {
  if (basePath == nullptr || basePath[0] == '\0' || callbackTable == nullptr ||
      *callbackTable == nullptr || (*callbackTable)->pfnReadRaw == nullptr ||
      (*callbackTable)->pfnReadProcessedCloseAll == nullptr) {
    return E_INVALIDARG;
  }
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lifecycle(e.lifecycle);
  StopLocked();

  std::string base = basePath;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string configPath = base + "/" + kConfigName;
  std::string text;
  const HRESULT read = ReadConfigFile(configPath, text);
  if (FAILED(read)) return read;
  std::vector<ConfigProblem> problems;
  auto config = std::make_shared<CloseConfig>(ParseConfigText(text, problems));
  HRESULT result = S_OK;
  for (const ConfigProblem& p : problems) {
    _QRVSetError(kReportConfigLine, configPath.c_str(), p.line, E_INVALIDARG, p.text.c_str());
    result = S_FALSE;
  }
  for (const CloseItem& item : config->items) {
    for (int k = 0; k < kCloseKindCount; ++k) {
      if (!item.kinds[k]) continue;
      ClosePath file;
      HRESULT hr = ClosePathOf(base, item, static_cast<CloseKind>(k), file);
      if (hr == S_OK) hr = EnsureCloseFile(file, config->recordCounts[k]);
      if (hr != S_OK) {
        const std::string text = std::string("the ") + CloseKindName(static_cast<CloseKind>(k)) +
                                 " close file of item \"" + item.ansiId +
                                 "\" could not be made";
        _QRVSetError(kReportCloseFile, configPath.c_str(), item.line, hr, text.c_str());
        result = S_FALSE;
      }
    }
  }

  const uint32_t seconds = config->timerSeconds;
  {
    std::lock_guard<std::mutex> lock(e.state);
    e.config = std::move(config);
    e.table = *callbackTable;
    e.basePath = base;
    e.started = true;
  }
  e.timer = std::thread(TimerThread, seconds);
  return result;
}

HRESULT QRKHDACloseStop(void) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lifecycle(e.lifecycle);
  StopLocked();
  return S_OK;
}

BOOL QRKHDAFindCloseItemID(DWORD fileType, const char* itemName) {
  if (itemName == nullptr) return FALSE;
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.state);
  if (!e.started) return FALSE;
  for (const CloseItem& item : e.config->items) {
    if (item.ansiId != itemName) continue;
    for (int k = 0; k < kCloseKindCount; ++k) {
      DWORD type = 0;
      if (item.kinds[k] && QRKHDACloseKindToCloseFileType(kCloseKindValues[k], &type) == S_OK &&
          type == fileType) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

HRESULT QRKHDACloseRunPass(int32_t now, DWORD* closed) {
  return QRKHDACloseRunPassWatched(now, closed, nullptr, nullptr);
}

HRESULT QRKHDACloseRunPassWatched(int32_t now, DWORD* closed, QRKClosePassProgressFn progress,
                                  void* context) {
  if (closed == nullptr) return E_INVALIDARG;
  *closed = 0;
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.pass);
  return RunPassLocked(now, closed, progress, context);
}

}  // extern "C"
