// Raw trend data entry points that read: by time range, at given times,
// and the deleted (modified) values of a range.
#include <vector>

#include "QRKHDARawData.h"

namespace qrkhda {
namespace {

// The result blocks of a value list, each held until handed over.
struct ValueListBlocks {
  TaskMemOwner timeStamps;
  TaskMemOwner qualities;
  VariantArrayOwner values;
  TaskMemOwner record;

  // Allocates the three arrays for `capacity` entries and the record, in
  // that order; E_OUTOFMEMORY (and nothing kept) when one fails.
  HRESULT Allocate(DWORD capacity) {
    if (!ArrayFits(capacity, sizeof(VARIANT))) return E_OUTOFMEMORY;
    if (!timeStamps.Allocate(sizeof(FILETIME) * static_cast<size_t>(capacity)) ||
        !qualities.Allocate(sizeof(DWORD) * static_cast<size_t>(capacity)) ||
        !values.Allocate(capacity) || !record.Allocate(sizeof(ValueList))) {
      timeStamps.Release();
      qualities.Release();
      values.Release();
      record.Release();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  TrendResultArrays Arrays(DWORD capacity) const {
    return {timeStamps.as<FILETIME>(), qualities.as<DWORD>(), values.get(), capacity};
  }

  // Fills the record and gives it, with its arrays, to the caller.
  void HandOver(DWORD count, ValueList** result) {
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
};

// Entry i of `arrays` answers times[i]: the value of the newest-written
// valid record not later than it, with the time asked for.
HRESULT AnswerAtTimes(const CQRVSTrendFileAccess& file, DWORD numTimes, const FILETIME* times,
                      const TrendResultArrays& arrays) {
  std::vector<uint64_t> wanted(numTimes);
  for (DWORD i = 0; i < numTimes; ++i) wanted[i] = FileTimeValue(times[i]);
  std::vector<DWORD> found(numTimes);
  LocateAtOrBefore(file, wanted.data(), numTimes, kQRVSStatusValid, found.data());

  for (DWORD i = 0; i < numTimes; ++i) {
    arrays.timeStamps[i] = times[i];
    if (found[i] == kNoRecord) {
      arrays.qualities[i] = kQualityNoData;
      continue;
    }
    const uint8_t* record = file.RecordAt(found[i]);
    arrays.qualities[i] = RecordQualityAt(record);
    const HRESULT hr =
        TrendValueToVariant(file.DataType(), record + kQRVSTrRecValue, file.ValueSize(), &arrays.values[i]);
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr)) {
      // A value the file cannot give is answered as no data.
      arrays.qualities[i] = kQualityNoData;
    }
  }
  return S_OK;
}

// The walk a range read asks for: its direction, read mode and capacity.
// Refuses a range without times, or without a count and one of its times
// (E_INVALIDARG), and a count above the limit (kTooManyValues).
HRESULT PlanRangeRead(FILETIME start, FILETIME end, DWORD numValues, bool bounds, uint8_t status,
                      TrendWalkRequest* request, DWORD* capacity) {
  const bool startGiven = IsTimeGiven(start);
  const bool endGiven = IsTimeGiven(end);
  if ((!startGiven && !endGiven) || (!(startGiven && endGiven) && numValues == 0)) return E_INVALIDARG;
  const DWORD limit = g_numRecTrend.load(std::memory_order_relaxed);
  if (numValues > limit) return kTooManyValues;
  *capacity = numValues != 0 ? numValues : limit;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  request->from = FileTimeValue(from);
  request->to = FileTimeValue(to);
  request->forward = forward != FALSE;
  request->bounds = bounds;
  request->readMode = (startGiven && endGiven) ? (numValues != 0 ? 2 : 0) : 1;
  request->status = status;
  return S_OK;
}

HRESULT ReadRaw(FILETIME start, FILETIME end, DWORD numValues, BOOL bounds, const WCHAR* itemId,
                DWORD period, ValueList** result) {
  TrendWalkRequest request;
  DWORD capacity = 0;
  HRESULT hr = PlanRangeRead(start, end, numValues, bounds != FALSE, kQRVSStatusValid, &request, &capacity);
  if (hr != S_OK) return hr;
  if (result == nullptr) return E_INVALIDARG;

  ValueListBlocks blocks;
  hr = blocks.Allocate(capacity);
  if (FAILED(hr)) return hr;

  CQRVSTrendFileAccess file;
  hr = OpenTrendFile(itemId, period, kQRVSGenericRead, &file);
  if (hr != S_OK) return hr;

  DWORD count = 0;
  bool handOver = false;
  hr = CollectTrendRecords(file, request, blocks.Arrays(capacity), &count, &handOver);
  hr = CloseAfter(file, hr);
  if (FAILED(hr) || !handOver) return hr;
  blocks.HandOver(count, result);
  return hr;
}

HRESULT ReadModifiedRaw(FILETIME start, FILETIME end, DWORD numValues, const WCHAR* itemId, DWORD period,
                        ModifiedValueList** result) {
  TrendWalkRequest request;
  DWORD capacity = 0;
  HRESULT hr = PlanRangeRead(start, end, numValues, false, kQRVSStatusDeleted, &request, &capacity);
  if (hr != S_OK) return hr;
  if (result == nullptr) return E_INVALIDARG;

  TaskMemOwner timeStamps, qualities, modificationTimes, editTypes, record;
  VariantArrayOwner values;
  if (!ArrayFits(capacity, sizeof(VARIANT)) || !timeStamps.Allocate(sizeof(FILETIME) * size_t{capacity}) ||
      !qualities.Allocate(sizeof(DWORD) * size_t{capacity}) || !values.Allocate(capacity) ||
      !modificationTimes.Allocate(sizeof(FILETIME) * size_t{capacity}) ||
      !editTypes.Allocate(sizeof(DWORD) * size_t{capacity}) || !record.Allocate(sizeof(ModifiedValueList))) {
    return E_OUTOFMEMORY;
  }

  CQRVSTrendFileAccess file;
  hr = OpenTrendFile(itemId, period, kQRVSGenericRead, &file);
  if (hr != S_OK) return hr;

  const TrendResultArrays arrays{timeStamps.as<FILETIME>(), qualities.as<DWORD>(), values.get(), capacity};
  DWORD count = 0;
  bool handOver = false;
  hr = CollectTrendRecords(file, request, arrays, &count, &handOver);
  hr = CloseAfter(file, hr);
  if (FAILED(hr) || !handOver) return hr;

  DWORD* kinds = editTypes.as<DWORD>();
  for (DWORD i = 0; i < count; ++i) kinds[i] = QRKHDA_EDITTYPE_DELETE;
  ModifiedValueList* list = record.as<ModifiedValueList>();
  list->count = count;
  list->timeStamps = timeStamps.as<FILETIME>();
  list->qualities = qualities.as<DWORD>();
  list->values = values.get();
  list->modificationTimes = modificationTimes.as<FILETIME>();  // the time of a deletion is not kept
  list->editTypes = kinds;
  *result = list;
  timeStamps.HandOver();
  qualities.HandOver();
  values.HandOver();
  modificationTimes.HandOver();
  editTypes.HandOver();
  record.HandOver();
  return hr;
}

HRESULT ReadRawAtTime(DWORD numTimes, const FILETIME* times, const WCHAR* itemId, DWORD period,
                      ValueList** result) {
  // As many times as a range read may return values: the arrays, and the
  // working lists below, are sized by the count.
  if (numTimes > g_numRecTrend) return kTooManyValues;
  if (result == nullptr || (numTimes != 0 && times == nullptr)) return E_INVALIDARG;
  CQRVSTrendFileAccess file;
  AnsiItemName name;
  char path[MAX_PATH];
  HRESULT hr = ResolveItemId(itemId, kKindTrend, &period, &name, path);
  if (hr != S_OK) return hr;
  QRKHDACacheFlush(period, itemId);

  ValueListBlocks blocks;
  hr = blocks.Allocate(numTimes);
  if (FAILED(hr)) return hr;
  hr = file.Open(path, 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
  if (hr != S_OK) return hr;
  hr = CloseAfter(file, AnswerAtTimes(file, numTimes, times, blocks.Arrays(numTimes)));
  if (hr != S_OK) return hr;
  blocks.HandOver(numTimes, result);
  return S_OK;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadRaw(FILETIME start, FILETIME end, DWORD numValues, BOOL bounds,
                                           const WCHAR* itemId, DWORD period, ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadRaw";
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT hr =
      Guarded([&] { return ReadRaw(start, end, numValues, bounds, itemId, period, result); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedRaw(FILETIME start, FILETIME end, DWORD numValues,
                                                   const WCHAR* itemId, DWORD period,
                                                   ModifiedValueList** result) {
  static constexpr char kName[] = "QRKHDAReadModifiedRaw";
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT hr = Guarded([&] { return ReadModifiedRaw(start, end, numValues, itemId, period, result); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadRawAtTime(DWORD numTimes, const FILETIME* times,
                                                 const WCHAR* itemId, DWORD period,
                                                 ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadRawAtTime";
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT hr = Guarded([&] { return ReadRawAtTime(numTimes, times, itemId, period, result); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

}  // extern "C"
