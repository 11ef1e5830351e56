// The close historian's module state, its start and stop, and the callback
// table through which the close engine reaches this library.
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

void CreateCloseLog() { g_closeLog.Create("Close", 5, g_closeLayerTable); }

HRESULT StartCloseEngine(const char* basePath) {
  // The engine keeps the table's address; the variable only lives for the call.
  tagQRKCloseCallback* table = const_cast<tagQRKCloseCallback*>(&g_closeCallback);
  return QRKHDACloseStart(basePath, &table);
}

}  // namespace

// The limit shares the trend historian's registry value but is kept apart.
const HistorianSession g_closeSession = {
    g_closeLog,          g_closeBasePath,  g_numRecClose, g_closeHistStarted, "Trend",
    kDefaultNumRecClose, &CreateCloseLog,  nullptr,       &StartCloseEngine,  &QRKHDACloseStop,
};

}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAStartCloseHistorian(const char* basePath) {
  return StartSession(g_closeSession, "QRKHDAStartCloseHistorian", basePath);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAStopClose(void) { return StopSession(g_closeSession, "QRKHDAStopClose"); }

}  // extern "C"
