// The trend historian's session, its start and stop, and the item check.
#include "QRKHDAHistorian.h"
#include "QRKHDAResolve.h"
#include "QRKHDASession.h"
#include "QRVSvrCmn.h"

namespace qrkhda {

// ---- Module state -------------------------------------------------------------
std::atomic<const char*> g_basePath{nullptr};
std::atomic<DWORD> g_maxItems{0};
std::atomic<DWORD> g_numRecTrend{0};
std::atomic<DWORD> g_histStarted{0};

namespace {

constexpr DWORD kDefaultMaxItems = 100000;
constexpr DWORD kDefaultNumRecTrend = 2880;

// The item list's capacity, read on every start; the storage settings and
// the trace log on the first. The log is created after the entry record of
// the first start, which it therefore does not hold.
void PrepareTrendStart(const char* basePath, bool first) {
  DWORD maxItems = kDefaultMaxItems;
  ReadRegistryU32(basePath, "Opc", "MaxItems", kDefaultMaxItems, &maxItems);
  g_maxItems.store(maxItems, std::memory_order_relaxed);
  if (first) {
    QRVSGetHDARegistry(basePath);
    g_qrvsLogDefault.Create(basePath, 11, g_historianLayerTable);
  }
}

}  // namespace

const HistorianSession g_trendSession = {
    g_qrvsLogDefault, g_basePath,          g_numRecTrend,         g_histStarted, "Trend",
    kDefaultNumRecTrend, nullptr,          &PrepareTrendStart,    &QRKHDAHistorianStart,
    &QRKHDAHistorianStop,
};

}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAStartHistorian(const char* basePath) {
  return StartSession(g_trendSession, "QRKHDAStartHistorian", basePath);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAStopHistorian(void) {
  return StopSession(g_trendSession, "QRKHDAStopHistorian");
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAValidateItemID(const WCHAR* itemId, DWORD period) {
  return RunEntryPoint(g_trendSession, "QRKHDAValidateItemID", [&]() -> HRESULT {
    CQRVSTrendFileAccess file;  // constructed only; the file is not opened
    AnsiItemName name;
    char path[MAX_PATH];
    return ResolveItemId(itemId, kKindTrend, &period, &name, path);
  });
}

}  // extern "C"
