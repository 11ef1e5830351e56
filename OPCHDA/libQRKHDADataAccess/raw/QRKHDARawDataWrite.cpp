// Raw trend data entry points that change a trend file: append, replace at
// a time, delete a range or a time.
#include <cstring>
#include <ctime>
#include <vector>

#include "QRKHDARawData.h"

namespace qrkhda {

namespace {

constexpr DWORD kGenericReadWrite = kQRVSGenericRead | kQRVSGenericWrite;

// A valid record with `time`, `quality` and the value in the file's shape.
// E_FAIL when the value's type is not the file's data type.
HRESULT MakeTrendRecord(const CQRVSTrendFileAccess& file, const FILETIME& time, DWORD quality, const VARIANT& value,
                        tagQRVSTrFileDataRecVal* rec) {
  if (value.vt != file.DataType()) return E_FAIL;
  *rec = tagQRVSTrFileDataRecVal{};
  const HRESULT hr = QRVSEncodeTrendValue(&value, file.ValueSize(), rec->value);
  if (FAILED(hr)) return E_FAIL;
  rec->status = kQRVSStatusValid;
  rec->quality = quality;
  QRVSTime32 seconds = 0;
  QRVSFileTimeToTimeT(&time, &seconds);
  rec->recordTime = seconds;
  rec->dataType = file.DataType();
  rec->valueSize = file.ValueSize();
  return S_OK;
}

// Appends through the file object, which writes at its own nextRecord and
// refuses (kQRVSBadFormat, nothing written) a file whose head changed.
HRESULT AppendTrendRecord(CQRVSTrendFileAccess& file, const FILETIME& time, DWORD quality, const VARIANT& value) {
  tagQRVSTrFileDataRecVal rec;
  const HRESULT hr = MakeTrendRecord(file, time, quality, value, &rec);
  if (hr != S_OK) return hr;
  return file.AppendRecord(&rec);
}

// Whether a value list can be read for `needed` entries.
bool ValueListUsable(const ValueList* values, DWORD needed, bool needTimes) {
  if (values == nullptr) return false;
  if (needed == 0) return true;
  return values->qualities != nullptr && values->values != nullptr && (!needTimes || values->timeStamps != nullptr);
}

// An append whose clock cannot be stamped leaves without an exit record: the
// text record stands in for it.
HRESULT AppendRaw(const WCHAR* itemId, DWORD period, const ValueList* values, EntryPointFrame& frame) {
  if (!ValueListUsable(values, values != nullptr ? values->count : 0, false)) return E_INVALIDARG;
  CQRVSTrendFileAccess file;
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file, kQRVSOpenAppendOnly);
  if (hr != S_OK) return hr;
  const std::time_t seconds = std::time(nullptr);
  FILETIME now;
  const QRVSTime32 stamp = static_cast<QRVSTime32>(seconds);
  if (seconds < 0 || seconds > INT32_MAX || !QRVSTimeTToFileTime(&stamp, &now)) {
    g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerAccessLib, "Time Convert Error");
    frame.exitRecord = false;
    return E_FAIL;
  }
  // The first value that fails ends the call; the values before it stay.
  for (DWORD i = 0; i < values->count && hr == S_OK; ++i) {
    hr = AppendTrendRecord(file, now, values->qualities[i], values->values[i]);
  }
  return CloseAfter(file, hr);
}

// Overwrites the newest-written valid record exactly at `t`; kNoData when
// there is none.
HRESULT ReplaceAt(CQRVSTrendFileAccess& file, const FILETIME& t, DWORD quality, const VARIANT& value) {
  const uint64_t wanted = FileTimeValue(t);
  DWORD found = kNoRecord;
  LocateAtOrBefore(file, &wanted, 1, kQRVSStatusValid, &found);
  if (found == kNoRecord) return kNoData;
  uint64_t foundTime = 0;
  if (!RecordTimeToFileTime(RecordTimeAt(file.RecordAt(found)), &foundTime) || foundTime != wanted) return kNoData;
  tagQRVSTrFileDataRecVal rec;
  const HRESULT hr = MakeTrendRecord(file, t, quality, value, &rec);
  if (hr != S_OK) return hr;
  return file.WriteRecord(found, &rec);
}

HRESULT ReplaceRaw(const WCHAR* itemId, DWORD period, const ValueList* values) {
  if (values == nullptr || values->count == 0 || !ValueListUsable(values, 1, true)) return E_INVALIDARG;
  CQRVSTrendFileAccess file;
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file);
  if (hr != S_OK) return hr;
  return CloseAfter(file, ReplaceAt(file, values->timeStamps[0], values->qualities[0], values->values[0]));
}

HRESULT DeleteRaw(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period) {
  if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
  CQRVSTrendFileAccess file;
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file);
  if (hr != S_OK) return hr;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  DWORD marked = 0;
  return CloseAfter(file, MarkRecordsDeleted(file.Ring(), file.fileName, FileTimeValue(from), FileTimeValue(to),
                                             DirectionOf(forward != FALSE), DeleteScope::kRange, &marked));
}

HRESULT DeleteRawAtTime(FILETIME time, const WCHAR* itemId, DWORD period) {
  CQRVSTrendFileAccess file;
  HRESULT hr = OpenTrendFile(itemId, period, kGenericReadWrite, &file);
  if (hr != S_OK) return hr;
  DWORD marked = 0;
  const uint64_t t = FileTimeValue(time);
  return CloseAfter(file, MarkRecordsDeleted(file.Ring(), file.fileName, t, t, Direction::kForward,
                                             DeleteScope::kExactTime, &marked));
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendRaw(const WCHAR* itemId, DWORD period, const ValueList* values) {
  static constexpr char kName[] = "QRKHDAAppendRaw";
  return RunEntryPoint(g_trendSession, kName,
                       [&](EntryPointFrame& frame) { return AppendRaw(itemId, period, values, frame); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceRaw(const WCHAR* itemId, DWORD period, const ValueList* values) {
  static constexpr char kName[] = "QRKHDAReplaceRaw";
  return RunEntryPoint(g_trendSession, kName, [&] { return ReplaceRaw(itemId, period, values); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteRaw(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period) {
  static constexpr char kName[] = "QRKHDADeleteRaw";
  return RunEntryPoint(g_trendSession, kName, [&] { return DeleteRaw(start, end, itemId, period); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteRawAtTime(FILETIME time, const WCHAR* itemId, DWORD period) {
  static constexpr char kName[] = "QRKHDADeleteRawAtTime";
  return RunEntryPoint(g_trendSession, kName, [&] { return DeleteRawAtTime(time, itemId, period); });
}

}  // extern "C"
