// The message historian's session, its start and stop, and the plan of a
// message range read.
#include "QRKHDAMsgDataAccess.h"

namespace qrkhda {

// Starting and stopping the message historian both pass one session record to shared session code;
// it ties together the log, base path, message limit and started flag defined here. Range planning
// reads the same limit.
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
  // Loaded once, so the check and the capacity below agree even if another thread changes the
  // limit in between.
  const DWORD limit = g_numRecMessage.load(std::memory_order_relaxed);
  if (count > limit) return kTooManyValues;
  plan->readMode = !bothGiven ? MessageReadMode::kOneBound
                   : count == 0 ? MessageReadMode::kBothBounds
                                : MessageReadMode::kBothBoundsCount;
  // A count of 0 gets here only with both times given. With a limit of 10000, count 0 gives
  // capacity 10000 and 500 gives 500.
  plan->capacity = count != 0 ? count : limit;
  OrderTimeRange(start, end, &plan->from, &plan->to, &plan->forward);
  return S_OK;
}

namespace {

void CreateMessageLog() { g_msgLog.Create("MsgHist", 7, g_messageLayerTable); }

void PrepareMessageStart(const char* basePath, bool first) {
  if (first) QRVSGetHDAMsgRegistry(basePath);
}

}  // namespace

// Initialisers match by position, so their order must follow the members of HistorianSession.
const HistorianSession g_messageSession = {
    g_msgLog,        g_msgBasePath,     g_numRecMessage,        g_msgHistStarted,
    "Message",       kDefaultNumRecMessage, &CreateMessageLog, &PrepareMessageStart,
    &QRKHDAMessageHistorianStart, &QRKHDAMessageHistorianStop,
};

}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAStartMessageHistorian(const char* basePath) {
  return StartSession(g_messageSession, "QRKHDAStartMessageHistorian", basePath);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAStopMessageHistorian(void) {
  return StopSession(g_messageSession, "QRKHDAStopMessageHistorian");
}

}  // extern "C"
