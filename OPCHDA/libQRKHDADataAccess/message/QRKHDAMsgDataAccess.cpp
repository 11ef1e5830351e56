// The message historian's module state, its start and stop, and what the
// message reads, search and writes share: the read plan and the result
// blocks of a message list.
#include "QRKHDAMsgDataAccess.h"

namespace qrkhda {

CQRVSLogEx g_msgLog;
std::atomic<DWORD> g_numRecMessage{0};
std::atomic<const char*> g_msgBasePath{nullptr};
std::atomic<DWORD> g_msgHistStarted{0};

HRESULT PlanMessageRead(FILETIME start, FILETIME end, DWORD count, MessageReadPlan* plan) {
  const bool startGiven = IsTimeGiven(start);
  const bool endGiven = IsTimeGiven(end);
  if (!startGiven && !endGiven) return E_INVALIDARG;
  const bool bothGiven = startGiven && endGiven;
  if (!bothGiven && count == 0) return E_INVALIDARG;
  const DWORD limit = g_numRecMessage.load(std::memory_order_relaxed);
  if (count > limit) return kTooManyValues;
  plan->readMode = !bothGiven ? MessageReadMode::kOneBound
                   : count == 0 ? MessageReadMode::kBothBounds
                                : MessageReadMode::kBothBoundsCount;
  plan->capacity = count != 0 ? count : limit;
  OrderTimeRange(start, end, &plan->from, &plan->to, &plan->forward);
  return S_OK;
}

HRESULT MessageListBlocks::Allocate(DWORD capacity) {
  // At least one byte each, so that an empty list still has arrays of its own.
  const size_t n = capacity != 0 ? capacity : 1;
  if (!ArrayFits(n, sizeof(VARIANT)) || !timeStamps.Allocate(sizeof(FILETIME) * n) ||
      !qualities.Allocate(sizeof(DWORD) * n) || !values.Allocate(n) || !record.Allocate(sizeof(ValueList))) {
    timeStamps.Release();
    qualities.Release();
    values.Release();
    record.Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void MessageListBlocks::HandOver(DWORD count, ValueList** result) {
  ValueList* list = record.as<ValueList>();
  list->count = count;
  list->timeStamps = timeStamps.as<FILETIME>();
  list->qualities = qualities.as<DWORD>();
  list->values = values.get();
  *result = list;
  timeStamps.HandOver();
  qualities.HandOver();
  values.HandOver();
  record.HandOver();
}

}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAStartMessageHistorian(const char* basePath) {
  static constexpr char kName[] = "QRKHDAStartMessageHistorian";
  const bool first = g_msgHistStarted.load(std::memory_order_acquire) == 0;
  if (first) g_msgLog.Create("MsgHist", 7, g_messageLayerTable);
  TraceEntry(g_msgLog, kName);
  // Whatever the registry holds becomes the limit, 0 included.
  DWORD numRec = kDefaultNumRecMessage;
  QRVREGHANDLE handle = nullptr;
  if (QRVOpenRegistry("OPCHDA", basePath, "NumRec", 0, &handle) == 0) {
    QRVGetRegistryU32(handle, "Message", kDefaultNumRecMessage, &numRec);
    QRVCloseRegistry(handle);
  }
  g_numRecMessage.store(numRec, std::memory_order_relaxed);
  if (first) QRVSGetHDAMsgRegistry(basePath);
  const HRESULT result = QRKHDAMessageHistorianStart(basePath);
  // A base path saved by an earlier start stays until the next stop, even
  // when the engine refused this start. A null or empty one is not saved
  // (no message file can be named by it), so the next start saves its own;
  // when the copy cannot be made, later calls have no base path and report
  // what the message file class answers for that.
  if (g_msgBasePath.load(std::memory_order_acquire) == nullptr && basePath != nullptr &&
      basePath[0] != '\0') {
    g_msgBasePath.store(SavePath(basePath), std::memory_order_release);
  }
  g_msgHistStarted.store(1, std::memory_order_release);
  return TraceExit(g_msgLog, kName, result);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAStopMessageHistorian(void) {
  static constexpr char kName[] = "QRKHDAStopMessageHistorian";
  TraceEntry(g_msgLog, kName);
  QRKHDAMessageHistorianStop();
  // Dropped, not freed: a call running now may still hold the copy.
  g_msgBasePath.store(nullptr, std::memory_order_release);
  TraceExit(g_msgLog, kName, S_OK);
  const HRESULT result = g_msgLog.LogClose();
  g_msgHistStarted.store(1, std::memory_order_release);
  return result;
}

}  // extern "C"
