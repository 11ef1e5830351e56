// The frame every entry point shares (traces, result owners, time ordering)
// and the trend historian's start and stop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QRKHDAShared.h"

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

// ---- Module state -------------------------------------------------------------
std::atomic<const char*> g_basePath{nullptr};
std::atomic<DWORD> g_maxItems{0};
std::atomic<DWORD> g_numRecTrend{0};
DWORD g_histStarted = 0;

namespace {
constexpr DWORD kDefaultMaxItems = 100000;
constexpr DWORD kDefaultNumRecTrend = 2880;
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

// ---- Owners -------------------------------------------------------------------------
void* AllocateArray(size_t count, size_t elementSize) {
  if (elementSize != 0 && count > SIZE_MAX / elementSize) return nullptr;
  return CoTaskMemAlloc(count * elementSize);
}

bool TaskMemOwner::Allocate(size_t size) {
  Release();
  handedOver_ = false;
  block_ = CoTaskMemAlloc(size);
  if (block_ == nullptr) return false;
  std::memset(block_, 0, size);
  return true;
}

void TaskMemOwner::Release() {
  if (block_ != nullptr && !handedOver_) {
    CoTaskMemFree(block_);
  }
  block_ = nullptr;
}

bool VariantArrayOwner::Allocate(size_t count) {
  Release();
  handedOver_ = false;
  array_ = static_cast<VARIANT*>(AllocateArray(count, sizeof(VARIANT)));
  if (array_ == nullptr) return false;
  count_ = count;
  // All-zero bytes are an empty VARIANT (VT_EMPTY, nothing owned): the same
  // state VariantInit gives, in one pass.
  std::memset(static_cast<void*>(array_), 0, count * sizeof(VARIANT));
  return true;
}

void VariantArrayOwner::Release() {
  if (array_ != nullptr && !handedOver_) {
    for (size_t i = 0; i < count_; ++i) VariantClear(&array_[i]);
    CoTaskMemFree(array_);
  }
  array_ = nullptr;
  count_ = 0;
}

// ---- Time ordering ------------------------------------------------------------------
void OrderTimeRange(FILETIME start, FILETIME end, FILETIME* from, FILETIME* to, BOOL* forward) {
  const bool startGiven = IsTimeGiven(start);
  const bool endGiven = IsTimeGiven(end);
  const LONG order = CompareFileTime(&start, &end);
  if (order < 0) {
    if (startGiven) {
      *from = start;
      *to = end;
      *forward = TRUE;
    } else {
      *from = end;
      *to = kZeroTime;
      *forward = FALSE;
    }
  } else if (order > 0) {
    *from = start;
    if (endGiven) {
      *to = end;
      *forward = FALSE;
    } else {
      to->dwLowDateTime = 0xFFFFFFFFu;
      to->dwHighDateTime = 0xFFFFFFFFu;
      *forward = TRUE;
    }
  } else {
    *from = start;
    *to = start;
    *forward = TRUE;
  }
}

// ---- Start and stop -------------------------------------------------------------------
namespace {

void ReadRegistryU32(const char* basePath, const char* key, const char* value, DWORD defaultValue,
                     DWORD* out) {
  QRVREGHANDLE handle = nullptr;
  if (QRVOpenRegistry(kRegistryRoot, basePath, key, 0, &handle) == 0) {
    QRVGetRegistryU32(handle, value, defaultValue, out);
    QRVCloseRegistry(handle);
  }
}

// The copies of the base paths the starts saved. A call may still use the
// copy it loaded from g_basePath after a stop, so copies are never freed
// while the library is loaded; equal paths share one copy, so start/stop
// cycles take no more memory than their distinct base paths. Written by the
// starts only, under the mutex; the list is never destroyed (calls from
// other libraries' static destructors may still read a copy).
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

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAStartHistorian(const char* basePath) {
  static constexpr char kName[] = "QRKHDAStartHistorian";
  TraceEntry(g_qrvsLogDefault, kName);
  DWORD maxItems = kDefaultMaxItems;
  DWORD numRecTrend = kDefaultNumRecTrend;
  ReadRegistryU32(basePath, "Opc", "MaxItems", kDefaultMaxItems, &maxItems);
  ReadRegistryU32(basePath, "NumRec", "Trend", kDefaultNumRecTrend, &numRecTrend);
  g_maxItems.store(maxItems, std::memory_order_relaxed);
  g_numRecTrend.store(numRecTrend, std::memory_order_relaxed);
  if (g_histStarted == 0) {
    QRVSGetHDARegistry(basePath);
    g_qrvsLogDefault.Create(basePath, 11, g_historianLayerTable);
    g_histStarted = 1;
  }
  const HRESULT result = QRKHDAHistorianStart(basePath);
  // A base path saved by an earlier start stays until the next stop. An
  // empty one, which the engine refuses and no path can be built from, is
  // not saved, so that the next start saves its own. When the copy cannot
  // be made the start still reports the engine's result and later calls
  // build their paths from no base path (they find no items).
  if (g_basePath.load(std::memory_order_acquire) == nullptr && basePath != nullptr &&
      basePath[0] != '\0') {
    g_basePath.store(SavePath(basePath), std::memory_order_release);
  }
  return TraceExit(g_qrvsLogDefault, kName, result);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAStopHistorian(void) {
  static constexpr char kName[] = "QRKHDAStopHistorian";
  TraceEntry(g_qrvsLogDefault, kName);
  QRKHDAHistorianStop();
  // Dropped, not freed: a call running now may still hold the copy.
  g_basePath.store(nullptr, std::memory_order_release);
  TraceExit(g_qrvsLogDefault, kName, S_OK);
  const HRESULT result = g_qrvsLogDefault.LogClose();
  g_histStarted = 1;
  return result;
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAValidateItemID(const WCHAR* itemId, DWORD period) {
  static constexpr char kName[] = "QRKHDAValidateItemID";
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT result = Guarded([&]() -> HRESULT {
    CQRVSTrendFileAccess file;  // constructed only; the file is not opened
    AnsiItemName name;
    char path[MAX_PATH];
    return ResolveItemId(itemId, kKindTrend, &period, &name, path);
  });
  return TraceExit(g_qrvsLogDefault, kName, result);
}

}  // extern "C"
