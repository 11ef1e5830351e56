// The historian sessions and the frame around every entry point.
//
// A session is one historian's state as the library keeps it: the trace log
// of its entry points, the base path its first start saved, the value limit
// of one call and whether a start ran. The library has three, the trend
// historian (items, annotations and raw data included), the close historian
// (close data and the processed trend read) and the message historian. Each
// start and stop runs the same steps on its session; each entry point runs
// its body in RunEntryPoint: the entry record, the body with no exception
// let out, the exit record carrying the result.
//
// Nothing here is exported; the entry points are declared in
// include/QRKHDADataAccess.h.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDASESSION_H_
#define OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDASESSION_H_

#include <atomic>
#include <new>
#include <type_traits>

#include "QRKHDADataAccess.h"
#include "QRVSvrLog.h"

namespace qrkhda {

// ---- Log layers ---------------------------------------------------------------
inline constexpr DWORD kLayerOpcIf = 0x01000000;      // "HDA OPC I/F": the front end's side
inline constexpr DWORD kLayerAccessLib = 0x02000000;  // "Access Lib": this library
inline constexpr int kTraceLevel = 3;

extern const _QRVSLogLayerInf g_historianLayerTable[11];
extern const _QRVSLogLayerInf g_closeLayerTable[5];
extern const _QRVSLogLayerInf g_messageLayerTable[7];

// ---- Module state (written by the starts and stops only) ------------------------
// Read without a lock by every call, which loads each value once. A base
// path a call has loaded stays readable for the life of the library (the
// saved copies are never freed), so a stop racing with the call is harmless.
// The started flags are 1 once a start ran (or a stop); never back to 0.
//
// Trend historian (its trace log is the storage library's g_qrvsLogDefault):
extern std::atomic<const char*> g_basePath;  // saved by the first start after a stop; may be null
extern std::atomic<DWORD> g_maxItems;        // capacity of the item list
extern std::atomic<DWORD> g_numRecTrend;     // most values of one raw read
extern std::atomic<DWORD> g_histStarted;
// Close historian:
extern CQRVSLogEx g_closeLog;
extern std::atomic<const char*> g_closeBasePath;
extern std::atomic<DWORD> g_numRecClose;  // most values of one close read
extern std::atomic<DWORD> g_closeHistStarted;
// Message historian:
extern CQRVSLogEx g_msgLog;
extern std::atomic<const char*> g_msgBasePath;
extern std::atomic<DWORD> g_numRecMessage;  // most messages of one read or search
extern std::atomic<DWORD> g_msgHistStarted;

// ---- Sessions -------------------------------------------------------------------
// One historian's state and what its start and stop do of their own. The
// starts read the limit from the registry value NumRec/`limitValue` of the
// base path on every start; a first start (none ran before) also sets up
// the historian's log and settings.
struct HistorianSession {
  CQRVSLogEx& log;
  std::atomic<const char*>& basePath;
  std::atomic<DWORD>& limit;
  std::atomic<DWORD>& started;
  const char* limitValue;
  DWORD defaultLimit;
  // Creates the log on a first start before its entry record, so that the
  // record is written; null where the log is created by `prepare` after it.
  void (*createLog)();
  // The start's own steps between the limit and the engine start; null for
  // none. `first`: no start ran before.
  void (*prepare)(const char* basePath, bool first);
  HRESULT (*startEngine)(const char* basePath);
  HRESULT (*stopEngine)();  // its result is not the stop's
};

extern const HistorianSession g_trendSession;
extern const HistorianSession g_closeSession;
extern const HistorianSession g_messageSession;

// The start of `session` under the entry point `name`: the log created on a
// first start, the entry record, the limit read, the session's own steps,
// the engine started, the base path saved when none is (a null or empty one
// is not: no path can be built from it, so the next start saves its own),
// the started flag set, the exit record with the engine's result.
HRESULT StartSession(const HistorianSession& session, const char* name, const char* basePath);

// The stop: the entry record, the engine stopped, the base path dropped (not
// freed: a call running now may still hold it), the exit record, the log
// closed. The log's close result.
HRESULT StopSession(const HistorianSession& session, const char* name);

// Reads the registry value `key`/`value` below the base path into *out
// (`defaultValue` when the key opens but holds no such value; *out untouched
// when the key does not open).
void ReadRegistryU32(const char* basePath, const char* key, const char* value, DWORD defaultValue, DWORD* out);

// The saved copy of a base path, never freed while the library is loaded
// (equal paths share one copy), so a call that loaded it before a stop may
// go on using it; null when it cannot be allocated. Starts only.
const char* SavePath(const char* text);

// ---- Trace records ----------------------------------------------------------------
// Entry record: from the front end's layer to this library's.
void TraceEntry(CQRVSLogEx& log, const char* name);
// Exit record carrying `result`; returns `result`.
HRESULT TraceExit(CQRVSLogEx& log, const char* name, HRESULT result);

// ---- The entry-point frame ------------------------------------------------------------
// What a body may ask of the frame it runs in.
struct EntryPointFrame {
  const HistorianSession& session;
  const char* name;
  bool exitRecord = true;  // false: the body wrote a record that stands in for the exit record

  // An exit record of its own, written before the frame's (a failure the
  // trace shows with another code than the one returned).
  void TraceExitOf(HRESULT result) const { TraceExit(session.log, name, result); }
};

// Runs `body`, turning an escaping exception into a result code: no
// exception leaves an entry point.
template <typename Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The frame of every entry point: the entry record on the session's log,
// `body` guarded (called with the EntryPointFrame when it takes one), and
// the exit record with its result unless the body said otherwise.
template <typename Body>
HRESULT RunEntryPoint(const HistorianSession& session, const char* name, Body&& body) noexcept {
  EntryPointFrame frame{session, name};
  TraceEntry(session.log, name);
  const HRESULT result = Guarded([&]() -> HRESULT {
    if constexpr (std::is_invocable_v<Body&, EntryPointFrame&>) {
      return body(frame);
    } else {
      return body();
    }
  });
  if (!frame.exitRecord) return result;
  return TraceExit(session.log, name, result);
}

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDASESSION_H_
