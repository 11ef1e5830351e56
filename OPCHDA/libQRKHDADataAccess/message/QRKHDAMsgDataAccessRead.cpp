// Message reads: the messages of a time range (current or modified ones) and
// the message at or before each of a list of times.
#include "QRKHDAMsgDataAccess.h"

namespace qrkhda {
namespace {

// Flushes the engine's cache, then opens the message file for reading.
HRESULT OpenForReading(CQRVSMsgFileAccess* file) {
  QRKHDAMsgCacheFlush();
  return file->CreateOpen(g_msgBasePath.load(std::memory_order_acquire), kQRVSGenericRead, kQRVSOpenExisting);
}

HRESULT ReadRange(FILETIME start, FILETIME end, DWORD count, BYTE recordKind, ValueList** result) {
  MessageReadPlan plan;
  HRESULT hr = PlanMessageRead(start, end, count, &plan);
  if (hr != S_OK) return hr;
  if (result == nullptr) return E_INVALIDARG;
  ValueListBlocks blocks;
  hr = blocks.Allocate(plan.capacity);
  if (hr != S_OK) return hr;
  CQRVSMsgFileAccess file(kLayerAccessLib);
  hr = OpenForReading(&file);
  if (hr != S_OK) return hr;
  hr = file.SetTimeRange(plan.from, plan.to, plan.forward);
  if (hr != S_OK) return hr;
  DWORD n = 0;
  hr = file.ReadAtTimeRange(plan.capacity, recordKind, static_cast<DWORD>(plan.readMode), &n, blocks.Times(),
                            blocks.Qualities(), blocks.Values());
  file.ReleaseTimeRange();
  if (FAILED(hr)) return hr;
  // A reader's close writes nothing back; only a file that changed under the
  // object makes what was read unreliable.
  const HRESULT closed = file.Close();
  if (FAILED(closed)) return closed;
  // The file class's status (0, more data, no data) comes with the record.
  blocks.HandOver(n, result);
  return hr;
}

HRESULT ReadAtTimes(DWORD count, const FILETIME* times, ValueList** result) {
  // As many times as a range read may return messages: the arrays are sized
  // by the count before the file is read.
  if (count > g_numRecMessage.load(std::memory_order_relaxed)) return kTooManyValues;
  if (result == nullptr || (count != 0 && times == nullptr)) return E_INVALIDARG;
  ValueListBlocks blocks;
  HRESULT hr = blocks.Allocate(count);
  if (hr != S_OK) return hr;
  CQRVSMsgFileAccess file(kLayerAccessLib);
  hr = OpenForReading(&file);
  if (hr != S_OK) return hr;
  FILETIME* stamps = blocks.Times();
  DWORD* qualities = blocks.Qualities();
  VARIANT* values = blocks.Values();
  for (DWORD i = 0; i < count; ++i) {
    // (zero, t) orders into a backward walk from t; a zero t into the range
    // (zero, zero) forward, which holds no message of a real time.
    FILETIME from, to;
    BOOL forward;
    OrderTimeRange(kZeroTime, times[i], &from, &to, &forward);
    qualities[i] = kQualityNoData;
    if (file.SetTimeRange(from, to, forward) != S_OK) continue;
    tagQRVSMsgFileDataRec record{};
    BSTR text = nullptr;
    if (file.ReadMessage(kQRVSMsgKindCurrent, &record, &text) == S_OK) {
      // Stamped with the time asked for, not the message's own.
      stamps[i] = times[i];
      qualities[i] = record.msgQuality;
      values[i].vt = VT_BSTR;
      values[i].bstrVal = text;  // taken over, not copied
    } else {
      SysFreeString(text);
    }
    file.ReleaseTimeRange();
  }
  const HRESULT closed = file.Close();
  if (FAILED(closed)) return closed;
  blocks.HandOver(count, result);
  return S_OK;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadMessage(FILETIME start, FILETIME end, DWORD count, ValueList** result) {
  // The trace name is spelt as the front end's tools expect it.
  static constexpr char kName[] = "QRKHDAReadMassage";
  return RunEntryPoint(g_messageSession, kName, [&] {
    return ReadRange(start, end, count, kQRVSMsgKindCurrent, result);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedMessage(FILETIME start, FILETIME end, DWORD count,
                                                       ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadModifiedMessage";
  return RunEntryPoint(g_messageSession, kName, [&] {
    return ReadRange(start, end, count, kQRVSMsgKindModified, result);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadMessageAtTime(DWORD count, const FILETIME* times, ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadMessageAtTime";
  return RunEntryPoint(g_messageSession, kName, [&] { return ReadAtTimes(count, times, result); });
}

}  // extern "C"
