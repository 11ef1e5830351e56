// Raw trend data entry points that change a trend file: append, replace at
// a time, delete a range or a time.
#include <cstring>
#include <ctime>
#include <vector>

#include "QRKHDARawData.h"

namespace qrkhda {

// Changes the records of trend files: a VARIANT becomes the fixed-size value bytes of a record,
// and the record is written into a slot. An append takes the slot named by the file head and moves
// the head on, a replace rewrites the slot found at the given time, and both deletes go through
// one marking routine. Each operation opens the item's file for reading and writing first. The
// exported functions add tracing and run the operation inside Guarded.
HRESULT VariantToTrendValue(const VARIANT& variant, uint8_t* valueBytes, uint16_t valueSize) {
  std::memset(valueBytes, 0, valueSize);
  if (variant.vt != VT_BSTR) {
    // A value shorter than the field leaves the rest zero; a longer field gets no more than the
    // VARIANT's data bytes.
    std::memcpy(valueBytes, QRKVariantData(&variant),
                std::min<size_t>(valueSize, QRK_VARIANT_DATA_SIZE));
    return S_OK;
  }
  if (variant.bstrVal == nullptr) return S_OK;
  const size_t length = QRKWideLen(variant.bstrVal);
  // Room for any ANSI form of the text: up to three bytes a UTF-16 unit.
  std::vector<char> text(3 * length + 1);
  const int size = static_cast<int>(text.size());
  // The length -1 converts the terminating NUL too, which is what the extra byte in the buffer is
  // for. Text that does not convert is stored as empty, and the call still succeeds.
  if (WideCharToMultiByte(CP_ACP, 0, variant.bstrVal, -1, text.data(), size, nullptr, nullptr) <= 0) {
    text[0] = '\0';
  }
  // With valueSize 8, "abc" is stored as 3 bytes and 5 zeros, while "abcdefghij" is cut to
  // "abcdefgh" with no NUL, so a reader must go by the field size. The cut counts bytes and can
  // split a multibyte character.
  std::memcpy(valueBytes, text.data(), std::min<size_t>(std::strlen(text.data()), valueSize));
  return S_OK;
}

namespace {

constexpr DWORD kGenericReadWrite = kQRVSGenericRead | kQRVSGenericWrite;

// Writes a valid record with `time`, `quality` and the value into slot r.
HRESULT WriteTrendRecord(CQRVSTrendFileAccess& file, const tagQRVSTrFileHead& head, DWORD r, const FILETIME& time,
                         DWORD quality, const VARIANT& value) {
  uint8_t* record = file.RecordAt(r);
  QRVSTime32 seconds = 0;
  QRVSFileTimeToTimeT(&time, &seconds);
  HRESULT hr = VariantToTrendValue(value, record + kQRVSTrRecValue, head.valueSize);
  if (FAILED(hr)) return hr;
  // The fields sit at byte offsets in the record, so memcpy is used rather than typed access,
  // which would need alignment.
  std::memcpy(record + kQRVSTrRecQuality, &quality, sizeof(quality));
  std::memcpy(record + kQRVSTrRecTime, &seconds, sizeof(seconds));
  record[kQRVSTrRecStatus] = kQRVSStatusValid;
  return S_OK;
}

HRESULT AppendTrendRecord(CQRVSTrendFileAccess& file, const FILETIME& time, DWORD quality, const VARIANT& value) {
  tagQRVSTrFileHead head;
  HRESULT hr = file.ReadFileHead(&head);
  if (hr != S_OK) return hr;
  // Checked before the slot is touched, so a value of another type changes neither record nor
  // head.
  if (value.vt != head.dataType) return E_FAIL;
  const DWORD r = head.nextRecord;
  hr = WriteTrendRecord(file, head, r, time, quality, value);
  if (FAILED(hr)) return hr;
  head.appendCount += 1;
  // The slots form a ring: with recordCount 100, slot 98 is followed by 99 and slot 99 by 0, where
  // the next append overwrites what is there. The head is written after the record it counts.
  head.nextRecord = r + 1 < head.recordCount ? r + 1 : 0;
  file.WriteFileHead(&head);
  return S_OK;
}

// Whether a value list can be read for `needed` entries.
bool ValueListUsable(const ValueList* values, DWORD needed, bool needTimes) {
  if (values == nullptr) return false;
  // A list with no entries needs no arrays, so an empty append still opens the file and then
  // returns S_OK.
  if (needed == 0) return true;
  return values->qualities != nullptr && values->values != nullptr && (!needTimes || values->timeStamps != nullptr);
}

// An append whose clock cannot be stamped leaves without an exit record.
struct AppendOutcome {
  HRESULT result;
  bool traceExit;
};

AppendOutcome AppendRaw(const WCHAR* itemId, DWORD period, const ValueList* values) {
  if (!ValueListUsable(values, values != nullptr ? values->count : 0, false)) return {E_INVALIDARG, true};
  CQRVSTrendFileAccess file;
  // A period of 0 picks the smallest period directory that holds the item. The open also flushes
  // the cache for that item first.
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file);
  if (hr != S_OK) return {hr, true};
  const std::time_t seconds = std::time(nullptr);
  FILETIME now;
  const QRVSTime32 stamp = static_cast<QRVSTime32>(seconds);
  // The range is tested on the wide value, because the cast to 32 bits above could have changed
  // it. The conversion runs only for a time that fits.
  if (seconds < 0 || seconds > INT32_MAX || !QRVSTimeTToFileTime(&stamp, &now)) {
    g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerAccessLib, "Time Convert Error");
    return {E_FAIL, false};
  }
  for (DWORD i = 0; i < values->count; ++i) {
    // All entries get the same time, taken once above; the list's own time stamps are not read.
    // The first failure ends the loop, and entries already appended stay in the file.
    hr = AppendTrendRecord(file, now, values->qualities[i], values->values[i]);
    if (hr != S_OK) return {hr, true};
  }
  return {S_OK, true};
}

HRESULT ReplaceRaw(const WCHAR* itemId, DWORD period, const ValueList* values) {
  if (values == nullptr || values->count == 0 || !ValueListUsable(values, 1, true)) return E_INVALIDARG;
  CQRVSTrendFileAccess file;
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file);
  if (hr != S_OK) return hr;
  const FILETIME t = values->timeStamps[0];
  const uint64_t wanted = FileTimeValue(t);
  DWORD found = kNoRecord;
  // This finds a valid record at or before the time, so the exact match has to be tested
  // separately below.
  LocateAtOrBefore(file, &wanted, 1, kQRVSStatusValid, &found);
  if (found == kNoRecord) return kNoData;
  uint64_t foundTime = 0;
  // Records hold whole seconds: a request for 12:00:00.5 may find the record of 12:00:00, but the
  // times differ and the answer is kNoData.
  if (!RecordTimeToFileTime(RecordTimeAt(file.RecordAt(found)), &foundTime) || foundTime != wanted) return kNoData;
  tagQRVSTrFileHead head;
  hr = file.ReadFileHead(&head);
  if (hr != S_OK) return hr;
  if (values->values[0].vt != head.dataType) return E_FAIL;
  // The slot is rewritten in place. The head stays as it is, since a replace neither adds a record
  // nor moves the next slot.
  return WriteTrendRecord(file, head, found, t, values->qualities[0], values->values[0]);
}

HRESULT DeleteRaw(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period) {
  // One given bound is enough; the request is refused only when both are missing, before the file
  // is opened.
  if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
  CQRVSTrendFileAccess file;
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file);
  if (hr != S_OK) return hr;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  DWORD marked = 0;
  return MarkTrendRecordsDeleted(file, FileTimeValue(from), FileTimeValue(to), forward != FALSE, false, &marked);
}

HRESULT DeleteRawAtTime(FILETIME time, const WCHAR* itemId, DWORD period) {
  CQRVSTrendFileAccess file;
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file);
  if (hr != S_OK) return hr;
  DWORD marked = 0;
  const uint64_t t = FileTimeValue(time);
  // A single time is passed as a range with both ends at t. The number of marked records is not
  // handed to the caller.
  return MarkTrendRecordsDeleted(file, t, t, true, true, &marked);
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendRaw(const WCHAR* itemId, DWORD period, const ValueList* values) {
  static constexpr char kName[] = "QRKHDAAppendRaw";
  TraceEntry(g_qrvsLogDefault, kName);
  // The preset keeps traceExit true if AppendRaw never gets to return an outcome, so the exit is
  // still traced with the code from Guarded.
  AppendOutcome outcome{E_FAIL, true};
  outcome.result = Guarded([&] {
    outcome = AppendRaw(itemId, period, values);
    return outcome.result;
  });
  if (!outcome.traceExit) return outcome.result;
  return TraceExit(g_qrvsLogDefault, kName, outcome.result);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceRaw(const WCHAR* itemId, DWORD period, const ValueList* values) {
  static constexpr char kName[] = "QRKHDAReplaceRaw";
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT hr = Guarded([&] { return ReplaceRaw(itemId, period, values); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteRaw(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period) {
  static constexpr char kName[] = "QRKHDADeleteRaw";
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT hr = Guarded([&] { return DeleteRaw(start, end, itemId, period); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteRawAtTime(FILETIME time, const WCHAR* itemId, DWORD period) {
  static constexpr char kName[] = "QRKHDADeleteRawAtTime";
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT hr = Guarded([&] { return DeleteRawAtTime(time, itemId, period); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

}  // extern "C"
