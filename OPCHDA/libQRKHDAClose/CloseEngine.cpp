// The close historian engine: configuration, the timer thread, and the pass
// that closes every completed hour, day and month of the configured items
// (README.md).
//
// Threads: the front end calls Start, Stop, FindCloseItemID and RunPass from
// any thread; the timer thread runs passes while started. Three locks, always
// taken in this order: `lifecycle` (one Start or Stop at a time), `pass` (one
// pass at a time; Stop takes it to wait for a running pass) and `state` (the
// configuration, table and base path; held only to copy or change them).
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CloseAggregate.h"
#include "CloseConfig.h"
#include "CloseRawRead.h"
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
constexpr HRESULT kAborted = QRKHDA_CLOSE_E_ABORTED;
constexpr HRESULT kNotStarted = QRKHDA_CLOSE_E_NOT_STARTED;

// The close kinds of the close-data library, by engine kind.
constexpr DWORD kKindValues[kCloseKindCount] = {kQRKCloseKindHour, kQRKCloseKindDay,
                                                kQRKCloseKindMonth};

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
};

// Never destroyed: a timer thread may outlive static destruction at exit.
Engine& TheEngine() {
  static Engine* engine = new Engine;
  return *engine;
}

using qrvconfig::ReadConfigFile;

struct ClosePath {
  DWORD fileType = 0;
  char path[MAX_PATH] = {};
};

HRESULT ClosePathOf(const std::string& basePath, const CloseItem& item, CloseKind kind,
                    ClosePath& out) {
  HRESULT hr = QRKHDACloseKindToCloseFileType(kKindValues[static_cast<int>(kind)], &out.fileType);
  if (hr != S_OK) return hr;
  return QRKHDAGetCloseFilePath(basePath.c_str(), out.fileType, item.ansiId.c_str(), out.path);
}

// Makes the close file when it is missing; an existing file is kept as it is.
HRESULT EnsureCloseFile(const ClosePath& file, uint32_t recordCount) {
  struct stat st;
  if (stat(file.path, &st) == 0) return S_OK;
  return QRKHDACreateCloseFile(file.path, file.fileType, recordCount);
}

HRESULT WriteR8(CQRKHDACloseDataFile& f, int32_t time, DWORD quality, DWORD id, double value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return f.WriteAggregateID(time, quality, id, &v);
}

HRESULT WriteDate(CQRKHDACloseDataFile& f, int32_t time, DWORD quality, DWORD id, int64_t t) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = QRKCloseTimeToOleDate(static_cast<int32_t>(t));
  return f.WriteAggregateID(time, quality, id, &v);
}

// Stores the close of the period that starts at `time`: the count always
// (so that every closed period has its record), the value aggregates when
// the period held usable values, the time average and total when some of
// its time had a known value.
HRESULT WriteClose(const ClosePath& file, int32_t time, const PeriodAggregates& a) {
  CQRKHDACloseDataFile f;
  HRESULT hr = f.Open(file.path, kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, file.fileType);
  if (hr != S_OK) return hr;
  const DWORD q = a.quality;
  VARIANT count;
  VariantInit(&count);
  count.vt = VT_I4;
  count.lVal = a.count;
  hr = f.WriteAggregateID(time, q, kQRKAggCount, &count);
  if (hr == S_OK && a.count > 0) {
    const struct {
      DWORD id;
      double value;
    } values[] = {
        {kQRKAggAverage, a.average}, {kQRKAggMinimum, a.minimum},
        {kQRKAggMaximum, a.maximum}, {kQRKAggStart, a.start},
        {kQRKAggEnd, a.end},         {kQRKAggDelta, a.delta},
    };
    for (const auto& v : values) {
      if (hr == S_OK) hr = WriteR8(f, time, q, v.id, v.value);
    }
    if (hr == S_OK) hr = WriteDate(f, time, q, kQRKAggMinimumActualTime, a.minimumTime);
    if (hr == S_OK) hr = WriteDate(f, time, q, kQRKAggMaximumActualTime, a.maximumTime);
  }
  if (hr == S_OK && a.hasTimeAverage) {
    hr = WriteR8(f, time, q, kQRKAggTimeAverage, a.timeAverage);
    if (hr == S_OK) hr = WriteR8(f, time, q, kQRKAggTotal, a.total);
  }
  const HRESULT closed = f.Close();
  return hr != S_OK ? hr : closed;
}

struct PassContext {
  const tagQRKCloseCallback* table;
  std::string basePath;
  std::shared_ptr<const CloseConfig> config;
  int64_t now;
  const std::atomic<bool>* stopping;
};

// The start of the newest close stored at or before `now`, read back through
// the table: first over the last two periods, then over all time.
HRESULT LastStoredClose(const PassContext& c, const CloseItem& item, CloseKind kind,
                        std::optional<int64_t>& last) {
  last.reset();
  const int64_t current = PeriodStart(kind, c.now);
  int64_t recent = current;
  for (int back = 0; back < 2 && recent > 0; ++back) {
    recent = PeriodStart(kind, recent - 1);
  }
  for (const int64_t from : {recent > 0 ? recent : 0, static_cast<int64_t>(0)}) {
    CQRKCloseDataRec* records = nullptr;
    DWORD count = 0;
    const HRESULT hr = c.table->pfnReadProcessedCloseAll(
        ToFileTime(c.now), ToFileTime(from), item.wideId.c_str(), item.period,
        kKindValues[static_cast<int>(kind)], kQRKCloseStatusValid, &records, &count);
    if (hr == S_OK) {
      // A backward read: the newest first.
      const bool found = records != nullptr && count > 0;
      if (found) last = records[0].closeTime;
      CoTaskMemFree(records);
      if (found) return S_OK;
    } else if (hr != kRawNoData) {
      return hr;
    }
    if (from == 0) break;
  }
  return S_OK;
}

HRESULT CloseItemKind(const PassContext& c, const CloseItem& item, CloseKind kind,
                      DWORD* closed) {
  ClosePath file;
  HRESULT hr = ClosePathOf(c.basePath, item, kind, file);
  if (hr != S_OK) return hr;
  hr = EnsureCloseFile(file, c.config->recordCounts[static_cast<int>(kind)]);
  if (hr != S_OK) return hr;

  std::optional<int64_t> last;
  hr = LastStoredClose(c, item, kind, last);
  if (hr != S_OK) return hr;
  int64_t next = 0;
  if (last) {
    next = NextPeriodStart(kind, PeriodStart(kind, *last));
  } else {
    // Nothing closed yet: begin with the period of the oldest raw value.
    std::optional<int64_t> oldest;
    hr = OldestRawTime(*c.table, item, ToFileTime(0), ToFileTime(c.now), oldest);
    if (hr != S_OK || !oldest) return hr;
    next = PeriodStart(kind, *oldest);
  }
  if (next < 0) next = 0;

  while (true) {
    const int64_t end = NextPeriodStart(kind, next);
    if (end > c.now || end > INT32_MAX) return S_OK;
    if (c.stopping->load()) return kAborted;
    PeriodValues values;
    hr = ReadPeriodValues(*c.table, item, next, end, values);
    if (hr != S_OK) return hr;
    const PeriodAggregates a = ComputePeriodAggregates(
        next, end, values.previous ? &*values.previous : nullptr, values.samples);
    hr = WriteClose(file, static_cast<int32_t>(next), a);
    if (hr != S_OK) return hr;
    ++*closed;
    next = end;
  }
}

HRESULT RunPassLocked(int64_t now, DWORD* closed) {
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
  HRESULT first = S_OK;
  for (const CloseItem& item : c.config->items) {
    for (int k = 0; k < kCloseKindCount; ++k) {
      if (!item.kinds[k]) continue;
      if (e.stopping.load()) return kAborted;
      const HRESULT hr = CloseItemKind(c, item, static_cast<CloseKind>(k), closed);
      if (hr == kAborted) return hr;
      if (hr != S_OK) {
        g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerTimer,
                                      "Close Error Item=%s, Kind=%s, Code=0x%08X",
                                      item.ansiId.c_str(), CloseKindName(static_cast<CloseKind>(k)),
                                      static_cast<unsigned>(hr));
        if (first == S_OK) first = hr;
      }
    }
  }
  return first;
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
      hr = RunPassLocked(static_cast<int64_t>(std::time(nullptr)), &closed);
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
      if (item.kinds[k] && QRKHDACloseKindToCloseFileType(kKindValues[k], &type) == S_OK &&
          type == fileType) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

HRESULT QRKHDACloseRunPass(int32_t now, DWORD* closed) {
  if (closed == nullptr) return E_INVALIDARG;
  *closed = 0;
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.pass);
  return RunPassLocked(now, closed);
}

}  // extern "C"
