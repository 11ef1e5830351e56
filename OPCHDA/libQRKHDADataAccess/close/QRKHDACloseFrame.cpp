// The close historian's module state, its start and stop, and the callback
// table through which the close engine reaches this library.
#include <cstring>

#include "QRKHDACloseShared.h"

namespace qrkhda {

CQRVSLogEx g_closeLog;
std::atomic<DWORD> g_numRecClose{0};
std::atomic<const char*> g_closeBasePath{nullptr};
std::atomic<DWORD> g_closeHistStarted{0};

// Entries 0 and 5 are this library's reads; 10 and 11 the trend engine's
// queries; every other entry is one this library does not provide.
const tagQRKCloseCallback g_closeCallback = {
    &QRKHDAReadRaw,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &QRKHDAReadProcessedCloseAll,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &QRKOQueryTrendUpdateRates,
    &QRKOQueryTrendItems,
    nullptr,
};

namespace {
constexpr DWORD kDefaultNumRecClose = 2880;
}  // namespace

}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAStartCloseHistorian(const char* basePath) {
  static constexpr char kName[] = "QRKHDAStartCloseHistorian";
  if (g_closeHistStarted.load(std::memory_order_acquire) == 0) {
    g_closeLog.Create("Close", 5, g_closeLayerTable);
  }
  TraceEntry(g_closeLog, kName);
  // The limit shares the trend historian's registry value but is kept apart.
  DWORD numRec = kDefaultNumRecClose;
  QRVREGHANDLE handle = nullptr;
  if (QRVOpenRegistry("OPCHDA", basePath, "NumRec", 0, &handle) == 0) {
    QRVGetRegistryU32(handle, "Trend", kDefaultNumRecClose, &numRec);
    QRVCloseRegistry(handle);
  }
  g_numRecClose.store(numRec, std::memory_order_relaxed);
  // The engine keeps the table's address; the variable only lives for the call.
  tagQRKCloseCallback* table = const_cast<tagQRKCloseCallback*>(&g_closeCallback);
  const HRESULT result = QRKHDACloseStart(basePath, &table);
  // A base path saved by an earlier start stays until the next stop. A null
  // or empty one is not saved (no path can be built from it), so the next
  // start saves its own; when the copy cannot be made, later calls find no
  // base path and no close data.
  if (g_closeBasePath.load(std::memory_order_acquire) == nullptr && basePath != nullptr &&
      basePath[0] != '\0') {
    g_closeBasePath.store(SavePath(basePath), std::memory_order_release);
  }
  g_closeHistStarted.store(1, std::memory_order_release);
  return TraceExit(g_closeLog, kName, result);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAStopClose(void) {
  static constexpr char kName[] = "QRKHDAStopClose";
  TraceEntry(g_closeLog, kName);
  QRKHDACloseStop();
  // Dropped, not freed: a call running now may still hold the copy.
  g_closeBasePath.store(nullptr, std::memory_order_release);
  TraceExit(g_closeLog, kName, S_OK);
  const HRESULT result = g_closeLog.LogClose();
  g_closeHistStarted.store(1, std::memory_order_release);
  return result;
}

}  // extern "C"
