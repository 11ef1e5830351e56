// Message writes and deletes: the append of a "category,text" message at the
// current time, the replace of the message at a time, and the deletes of a
// range and at a time.
#include <cstring>
#include <ctime>
#include <string>

#include "QRKHDAMsgDataAccess.h"

namespace qrkhda {
namespace {

// Source and line under which the common library's error report names a
// message without its category.
constexpr char kErrorSource[] = "OPCHDA/libQRKHDADataAccess/libQRKHDAMsgDataAccess";
constexpr DWORD kBadMessageErrorId = 8546;
constexpr int kBadMessageErrorLine = 761;

// Entry 0 of a message list is what a write reads: the list must have it,
// with a quality and a text (a VT_BSTR; any other VARIANT would be read as
// a string it is not).
bool HasTextEntry(const ValueList* messages) {
  return messages != nullptr && messages->count != 0 && messages->qualities != nullptr &&
         messages->values != nullptr && messages->values[0].vt == VT_BSTR;
}

// Flushes the engine's cache, then opens the message file with `access`.
HRESULT OpenMessageFile(CQRVSMsgFileAccess* file, DWORD access) {
  QRKHDAMsgCacheFlush();
  return file->CreateOpen(g_msgBasePath.load(std::memory_order_acquire), access, kQRVSOpenExisting);
}

// The whole BSTR (up to its NUL) in the ANSI code page; false when it does
// not convert.
bool ToAnsiText(BSTR text, std::string* out) {
  if (text == nullptr) return false;
  const int length = static_cast<int>(QRKWideLen(text));
  if (length == 0) {
    out->clear();
    return true;
  }
  const int size = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  out->assign(static_cast<size_t>(size), '\0');
  return WideCharToMultiByte(CP_ACP, 0, text, length, out->data(), size, nullptr, nullptr) == size;
}

// The category written before the comma, as the C library's atoi reads it:
// leading blanks and a sign, digits up to the first other character, no
// digits 0. A negative number is kept as its two's complement.
DWORD CategoryOf(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return negative ? 0u - value : value;
}

HRESULT Append(const ValueList* messages) {
  if (!HasTextEntry(messages)) return E_INVALIDARG;
  CQRVSMsgFileAccess file(kLayerAccessLib);
  HRESULT hr = OpenMessageFile(&file, kQRVSGenericRead | kQRVSGenericWrite);
  if (hr != S_OK) return hr;
  tagQRVSMsgFileDataRec record{};
  record.msgTime = static_cast<QRVSTime32>(std::time(nullptr));
  record.msgQuality = messages->qualities[0];
  std::string text;
  const bool converted = ToAnsiText(messages->values[0].bstrVal, &text);
  const size_t comma = converted ? text.find(',') : std::string::npos;
  if (comma == std::string::npos) {
    _QRVSetError(kBadMessageErrorId, kErrorSource, kBadMessageErrorLine, E_INVALIDARG, "Bat Message");
    g_msgLog.PutLogString(kTraceLevel, kLayerAccessLib, "Bat Message" "  ErrCode = %u",
                          static_cast<unsigned>(E_INVALIDARG));
    return E_INVALIDARG;
  }
  text[comma] = '\0';
  record.msgCategory = CategoryOf(text.c_str());
  hr = file.AppendMessage(record, text.c_str() + comma + 1);
  if (hr != S_OK) return hr;
  return file.Close();
}

HRESULT Replace(const ValueList* messages) {
  if (!HasTextEntry(messages) || messages->timeStamps == nullptr) return E_INVALIDARG;
  const FILETIME t = messages->timeStamps[0];
  CQRVSMsgFileAccess file(kLayerAccessLib);
  HRESULT hr = OpenMessageFile(&file, kQRVSGenericRead | kQRVSGenericWrite);
  if (hr != S_OK) return hr;
  // The message at exactly t, the newest written first.
  hr = file.SetTimeRange(t, t, FALSE);
  if (hr != S_OK) return hr;
  hr = file.ReplaceMessage(t, messages->qualities[0], &messages->values[0]);
  file.ReleaseTimeRange();
  if (hr != S_OK) return hr;
  return file.Close();
}

HRESULT DeleteRange(FILETIME start, FILETIME end) {
  if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  CQRVSMsgFileAccess file(kLayerAccessLib);
  // Opened for reading: the delete takes the write access it needs itself.
  HRESULT hr = OpenMessageFile(&file, kQRVSGenericRead);
  if (hr != S_OK) return hr;
  hr = file.SetTimeRange(from, to, forward);
  if (hr != S_OK) return hr;
  hr = file.DeleteAtTimeRange();
  file.ReleaseTimeRange();
  if (FAILED(hr)) return hr;
  const HRESULT closed = file.Close();
  return FAILED(closed) ? closed : hr;
}

HRESULT DeleteAt(FILETIME t) {
  if (!IsTimeGiven(t)) return E_INVALIDARG;
  CQRVSMsgFileAccess file(kLayerAccessLib);
  HRESULT hr = OpenMessageFile(&file, kQRVSGenericRead);
  if (hr != S_OK) return hr;
  hr = file.SetTimeRange(t, t, FALSE);
  if (hr != S_OK) return hr;
  hr = file.DeleteAtTime(t);
  file.ReleaseTimeRange();
  if (FAILED(hr)) return hr;
  const HRESULT closed = file.Close();
  return FAILED(closed) ? closed : hr;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendMessage(const ValueList* messages) {
  static constexpr char kName[] = "QRKHDAAppendMessage";
  TraceEntry(g_msgLog, kName);
  const HRESULT hr = Guarded([&] { return Append(messages); });
  return TraceExit(g_msgLog, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceMessage(const ValueList* messages) {
  static constexpr char kName[] = "QRKHDAReplaceMessage";
  TraceEntry(g_msgLog, kName);
  const HRESULT hr = Guarded([&] { return Replace(messages); });
  return TraceExit(g_msgLog, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteMessage(FILETIME start, FILETIME end) {
  static constexpr char kName[] = "QRKHDADeleteMessage";
  TraceEntry(g_msgLog, kName);
  const HRESULT hr = Guarded([&] { return DeleteRange(start, end); });
  return TraceExit(g_msgLog, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteMessageAtTime(FILETIME time) {
  static constexpr char kName[] = "QRKHDADeleteMessageAtTime";
  TraceEntry(g_msgLog, kName);
  const HRESULT hr = Guarded([&] { return DeleteAt(time); });
  return TraceExit(g_msgLog, kName, hr);
}

}  // extern "C"
