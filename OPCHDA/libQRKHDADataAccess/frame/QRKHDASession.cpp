// The historian sessions' starts and stops, and the trace records of the
// entry-point frame (QRKHDASession.h).
#include "QRKHDASession.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QRVCommon.h"

namespace qrkhda {

// ---- Log layer tables ---------------------------------------------------------
// The library itself writes only on the first two rows; the others name the
// engines' threads and server parts.
const _QRVSLogLayerInf g_historianLayerTable[11] = {
    {0x01000000, "HDA OPC I/F"},
    {0x02000000, "Access Lib"},
    {0x03000000, "Historian"},
    {0x04000000, "Initial Thread"},
    {0x05000000, "Sanpling Mngr\nThread"},
    {0x08000000, "Cache Update\nThread"},
    {0x09000000, "File Write\nThread"},
    {0x0A000000, "Period Update\nThread"},
    {0x06000000, "Timmer Thread"},
    {0x07000000, "Equalize Thread"},
    {0x0F000000, "DA Server"},
};

const _QRVSLogLayerInf g_closeLayerTable[5] = {
    {0x01000000, "HDA OPC I/F"},
    {0x02000000, "Access Lib"},
    {0x03000000, "Colse\nMain"},
    {0x04000000, "Hour\nThread"},
    {0x05000000, "Day&Month\nThread"},
};

const _QRVSLogLayerInf g_messageLayerTable[7] = {
    {0x01000000, "HDA OPC I/F"},
    {0x02000000, "Access Lib"},
    {0x03000000, "MsgHistorian"},
    {0x04000000, "Msg Initial\nThread"},
    {0x05000000, "File Write\nThread"},
    {0x06000000, "Timmer Thread"},
    {0x0F000000, "A&E Server"},
};

namespace {
constexpr char kRegistryRoot[] = "OPCHDA";
constexpr int kVtInt = 22;
}  // namespace

// ---- Trace records --------------------------------------------------------------
void TraceEntry(CQRVSLogEx& log, const char* name) {
  log.PutLog(kTraceLevel, kLayerOpcIf, kLayerAccessLib, name, kQRVSLogEnd);
}

HRESULT TraceExit(CQRVSLogEx& log, const char* name, HRESULT result) {
  log.PutLog(kTraceLevel, kLayerAccessLib, kLayerOpcIf, name, kVtInt, &result,
             static_cast<int>(sizeof(result)), kQRVSLogEnd);
  return result;
}

// ---- Starts and stops -------------------------------------------------------------
void ReadRegistryU32(const char* basePath, const char* key, const char* value, DWORD defaultValue,
                     DWORD* out) {
  QRVREGHANDLE handle = nullptr;
  if (QRVOpenRegistry(kRegistryRoot, basePath, key, 0, &handle) == 0) {
    QRVGetRegistryU32(handle, value, defaultValue, out);
    QRVCloseRegistry(handle);
  }
}

HRESULT StartSession(const HistorianSession& session, const char* name, const char* basePath) {
  const bool first = session.started.load(std::memory_order_acquire) == 0;
  if (first && session.createLog != nullptr) session.createLog();
  TraceEntry(session.log, name);
  // Whatever the registry holds becomes the limit, 0 included.
  DWORD limit = session.defaultLimit;
  ReadRegistryU32(basePath, "NumRec", session.limitValue, session.defaultLimit, &limit);
  session.limit.store(limit, std::memory_order_relaxed);
  if (session.prepare != nullptr) session.prepare(basePath, first);
  const HRESULT result = session.startEngine(basePath);
  // A base path saved by an earlier start stays until the next stop, even
  // when the engine refused this start. When the copy cannot be made the
  // start still reports the engine's result, and later calls have no base
  // path (they find no items, no close data, no message file).
  if (session.basePath.load(std::memory_order_acquire) == nullptr && basePath != nullptr &&
      basePath[0] != '\0') {
    session.basePath.store(SavePath(basePath), std::memory_order_release);
  }
  session.started.store(1, std::memory_order_release);
  return TraceExit(session.log, name, result);
}

HRESULT StopSession(const HistorianSession& session, const char* name) {
  TraceEntry(session.log, name);
  session.stopEngine();
  // Dropped, not freed: a call running now may still hold the copy.
  session.basePath.store(nullptr, std::memory_order_release);
  TraceExit(session.log, name, S_OK);
  const HRESULT result = session.log.LogClose();
  session.started.store(1, std::memory_order_release);
  return result;
}

namespace {

// The copies of the base paths the starts saved. A call may still use the
// copy it loaded from a session's base path after a stop, so copies are
// never freed while the library is loaded; equal paths share one copy, so
// start/stop cycles take no more memory than their distinct base paths.
// Written by the starts only, under the mutex; the list is never destroyed
// (calls from other libraries' static destructors may still read a copy).
struct SavedPath {
  SavedPath* next;
  const char* text;  // NUL-terminated; the bytes follow the node in its block
};
std::mutex g_savedPathsMutex;
SavedPath* g_savedPaths = nullptr;

}  // namespace

const char* SavePath(const char* text) {
  std::lock_guard<std::mutex> lock(g_savedPathsMutex);
  for (const SavedPath* p = g_savedPaths; p != nullptr; p = p->next) {
    if (std::strcmp(p->text, text) == 0) return p->text;
  }
  const size_t size = std::strlen(text) + 1;
  void* block = std::malloc(sizeof(SavedPath) + size);
  if (block == nullptr) return nullptr;
  char* copy = static_cast<char*>(block) + sizeof(SavedPath);
  std::memcpy(copy, text, size);
  g_savedPaths = new (block) SavedPath{g_savedPaths, copy};
  return copy;
}

}  // namespace qrkhda
