// Message writes and deletes: the append of a "category,text" message at the
// current time, the replace of the message at a time, and the deletes of a
// range and at a time.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

#include "QRKHDAMsgDataAccess.h"
#include "QRVCommon.h"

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

// Whether a message text is stored as it is given: all of its `length` code
// units (a BSTR's length is its length, so a NUL inside is refused rather
// than the text cut at it), well-formed UTF-16 (a lone surrogate is refused
// rather than stored as U+FFFD or as itself). The system's converter, with
// its error flag, tells well-formed UTF-16 for UTF-8 on every platform.
bool IsWholeText(const WCHAR* text, size_t length) {
  if (length == 0) return true;
  if (length > static_cast<size_t>(INT_MAX) || std::find(text, text + length, WCHAR{0}) != text + length) {
    return false;
  }
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0,
                             nullptr, nullptr) > 0;
}

bool IsBlank(WCHAR c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The category written before the comma, [p, end), as the C library's atoi
// reads it: leading blanks and a sign, digits up to the first other
// character, no digits 0. A negative number is kept as its two's
// complement. False for a number that no 32-bit category holds (above
// 4294967295 or below -2147483648): refused, never wrapped.
bool CategoryOf(const WCHAR* p, const WCHAR* end, uint32_t* category) {
  while (p != end && IsBlank(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const uint64_t limit = negative ? 0x80000000ull : 0xFFFFFFFFull;
  uint64_t value = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10u + static_cast<uint64_t>(*p - '0');
    if (value > limit) return false;
  }
  *category = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return true;
}

HRESULT Append(const ValueList* messages) {
  if (!HasTextEntry(messages)) return E_INVALIDARG;
  CQRVSMsgFileAccess file(kLayerAccessLib);
  HRESULT hr = OpenMessageFile(&file, kQRVSGenericRead | kQRVSGenericWrite);
  if (hr != S_OK) return hr;
  const WCHAR* whole = messages->values[0].bstrVal;
  const WCHAR* end = whole != nullptr ? whole + SysStringLen(messages->values[0].bstrVal) : nullptr;
  const WCHAR* comma = std::find(whole, end, static_cast<WCHAR>(','));
  if (comma == end) {
    _QRVSetError(kBadMessageErrorId, kErrorSource, kBadMessageErrorLine, E_INVALIDARG, "Bat Message");
    g_msgLog.PutLogString(kTraceLevel, kLayerAccessLib, "Bat Message" "  ErrCode = %u",
                          static_cast<unsigned>(E_INVALIDARG));
    return E_INVALIDARG;
  }
  tagQRVSMsgFileDataRec record{};
  if (!IsWholeText(whole, static_cast<size_t>(end - whole)) || !CategoryOf(whole, comma, &record.msgCategory)) {
    return E_INVALIDARG;
  }
  record.msgTime = static_cast<QRVSTime32>(std::time(nullptr));
  record.msgQuality = messages->qualities[0];
  // The text after the comma as it is: no conversion on the way.
  hr = file.AppendMessageText(record, comma + 1, static_cast<DWORD>(end - (comma + 1)));
  if (hr != S_OK) return hr;
  return file.Close();
}

HRESULT Replace(const ValueList* messages) {
  if (!HasTextEntry(messages) || messages->timeStamps == nullptr) return E_INVALIDARG;
  const FILETIME t = messages->timeStamps[0];
  CQRVSMsgFileAccess file(kLayerAccessLib);
  HRESULT hr = OpenMessageFile(&file, kQRVSGenericRead | kQRVSGenericWrite);
  if (hr != S_OK) return hr;
  const BSTR text = messages->values[0].bstrVal;
  if (text != nullptr && !IsWholeText(text, SysStringLen(text))) return E_INVALIDARG;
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
  return RunEntryPoint(g_messageSession, kName, [&] { return Append(messages); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceMessage(const ValueList* messages) {
  static constexpr char kName[] = "QRKHDAReplaceMessage";
  return RunEntryPoint(g_messageSession, kName, [&] { return Replace(messages); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteMessage(FILETIME start, FILETIME end) {
  static constexpr char kName[] = "QRKHDADeleteMessage";
  return RunEntryPoint(g_messageSession, kName, [&] { return DeleteRange(start, end); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteMessageAtTime(FILETIME time) {
  static constexpr char kName[] = "QRKHDADeleteMessageAtTime";
  return RunEntryPoint(g_messageSession, kName, [&] { return DeleteAt(time); });
}

}  // extern "C"
