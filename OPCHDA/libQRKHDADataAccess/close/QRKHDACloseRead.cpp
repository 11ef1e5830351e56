// Reads of stored close data: the records of a range as stored (the close
// engine's callback), one or several aggregates of the valid records, and
// one aggregate of the deleted records as deletions.
#include <memory>

#include "QRKHDACloseShared.h"

namespace qrkhda {
namespace {

// The stored record array of a read-all, released unless handed over.
struct RecordArray {
  CQRKCloseDataRec* records = nullptr;
  DWORD count = 0;
  ~RecordArray() { CoTaskMemFree(records); }
};

// Every allocation of a result block asks for at least one byte, so that an
// empty array (a limit of 0, no aggregates) is still a block of its own.
size_t AtLeastOne(size_t bytes) { return bytes != 0 ? bytes : 1; }

// The value arrays of one close result, each held until handed over.
struct CloseValueArrays {
  TaskMemOwner timeStamps;
  TaskMemOwner qualities;
  VariantArrayOwner values;

  bool Allocate(DWORD capacity) {
    return ArrayFits(capacity, sizeof(VARIANT)) &&
           timeStamps.Allocate(AtLeastOne(sizeof(FILETIME) * static_cast<size_t>(capacity))) &&
           qualities.Allocate(AtLeastOne(sizeof(DWORD) * static_cast<size_t>(capacity))) &&
           values.Allocate(capacity != 0 ? capacity : 1);
  }

  // Entries 0..n-1 from records[0..n-1]: times, qualities and aggregate
  // `aggregateId`. E_FAIL for a time that does not convert, else the first
  // nonzero code of GetDataByAgrID.
  HRESULT Fill(const CQRKCloseDataRec* records, DWORD n, DWORD aggregateId) {
    FILETIME* times = timeStamps.as<FILETIME>();
    DWORD* quals = qualities.as<DWORD>();
    for (DWORD i = 0; i < n; ++i) {
      uint64_t t;
      if (!CloseTimeToFileTime(records[i].closeTime, &t)) return E_FAIL;
      times[i] = MakeFileTime(t);
      quals[i] = records[i].quality;
      const HRESULT hr = records[i].GetDataByAgrID(aggregateId, &values.get()[i]);
      if (hr != 0) return hr;
    }
    return S_OK;
  }

  void Into(DWORD count, ValueList* list) {
    list->count = count;
    list->timeStamps = timeStamps.as<FILETIME>();
    list->qualities = qualities.as<DWORD>();
    list->values = values.get();
    timeStamps.HandOver();
    qualities.HandOver();
    values.HandOver();
  }
};

// Reads the valid (or deleted) records of the range and cuts them to the
// limit: *cut tells whether there were more than `limit`.
HRESULT ReadRecords(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period, DWORD closeKind,
                    uint8_t status, DWORD limit, RecordArray* out, bool* cut) {
  const HRESULT hr =
      QRKHDAReadProcessedCloseAll(start, end, itemId, period, closeKind, status, &out->records, &out->count);
  if (hr != S_OK) {
    out->records = nullptr;
    out->count = 0;
    return hr;
  }
  *cut = out->count > limit;
  if (*cut) out->count = limit;
  return S_OK;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

HRESULT QRK_CDECL QRKHDAReadProcessedCloseAll(FILETIME start, FILETIME end, const WCHAR* itemId,
                                              DWORD period, DWORD closeKind, DWORD status,
                                              CQRKCloseDataRec** records, DWORD* count) {
  static constexpr char kName[] = "QRKHDAReadProcessedCloseAll";
  static_cast<void>(period);
  TraceEntry(g_closeLog, kName);
  const HRESULT result = Guarded([&]() -> HRESULT {
    if (records == nullptr || count == nullptr) return E_INVALIDARG;
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    FILETIME from, to;
    BOOL forward;
    OrderTimeRange(start, end, &from, &to, &forward);
    DWORD fileType;
    if (QRKHDACloseKindToCloseFileType(closeKind, &fileType) != 0) return E_INVALIDARG;
    CQRKHDACloseDataFile file;
    AnsiItemName name;
    ToAnsi(itemId, &name);
    char path[MAX_PATH];
    HRESULT hr = QRKHDAGetCloseFilePath(g_closeBasePath.load(std::memory_order_acquire), fileType,
                                        name.name, path);
    if (hr != 0) return hr;
    if ((hr = CheckCloseItem(name.name, fileType)) != 0) return hr;
    if ((hr = file.Open(path, kQRKCloseGenericRead, kQRKCloseOpenExisting, fileType)) != 0) return hr;
    tagQRKCloseDataInfo head{};
    file.ReadFileHead(&head);
    TaskMemOwner array;
    if (!ArrayFits(head.recordCount, sizeof(CQRKCloseDataRec)) ||
        !array.Allocate(AtLeastOne(sizeof(CQRKCloseDataRec) * static_cast<size_t>(head.recordCount)))) {
      return E_OUTOFMEMORY;
    }
    const uint8_t walkStatus = static_cast<uint8_t>(status & 0xFF);
    DWORD first;
    LONG stepBacks;
    hr = LocateCloseStart(file, FileTimeValue(from), FileTimeValue(to), forward != FALSE, walkStatus,
                          &first, &stepBacks);
    DWORD n = 0;
    if (hr == S_OK) {
      hr = CollectCloseRecords(file, first, FileTimeValue(to), forward != FALSE, walkStatus, stepBacks,
                               array.as<CQRKCloseDataRec>(), head.recordCount, &n);
    }
    // A file that changed under the read decides the result: what was read
    // cannot be relied on.
    const HRESULT closed = file.Close();
    if (FAILED(closed)) return closed;
    if (hr != S_OK) return hr;
    *records = array.as<CQRKCloseDataRec>();
    *count = n;
    array.HandOver();
    return S_OK;
  });
  return TraceExit(g_closeLog, kName, result);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedClose(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                      DWORD period, DWORD closeKind, DWORD aggregateId,
                                                      ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadProcessedClose";
  TraceEntry(g_closeLog, kName);
  const HRESULT hr = Guarded([&]() -> HRESULT {
    if (result == nullptr) return E_INVALIDARG;
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    const DWORD limit = g_numRecClose.load(std::memory_order_relaxed);
    CloseValueArrays arrays;
    TaskMemOwner record;
    if (!arrays.Allocate(limit) || !record.Allocate(sizeof(ValueList))) return E_OUTOFMEMORY;
    RecordArray read;
    bool cut = false;
    HRESULT code = ReadRecords(start, end, itemId, period, closeKind, kQRKCloseStatusValid, limit, &read, &cut);
    if (code != S_OK) return code;
    if ((code = arrays.Fill(read.records, read.count, aggregateId)) != S_OK) return code;
    arrays.Into(read.count, record.as<ValueList>());
    *result = record.as<ValueList>();
    record.HandOver();
    return cut ? kMoreData : S_OK;
  });
  return TraceExit(g_closeLog, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedClose2(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                       DWORD period, DWORD closeKind, DWORD aggregateCount,
                                                       const DWORD* aggregateIds, ValueList** results,
                                                       HRESULT** errors) {
  static constexpr char kName[] = "QRKHDAReadProcessedClose2";
  TraceEntry(g_closeLog, kName);
  const HRESULT hr = Guarded([&]() -> HRESULT {
    if (results == nullptr || errors == nullptr || (aggregateIds == nullptr && aggregateCount > 0)) {
      return E_INVALIDARG;
    }
    TaskMemOwner resultArray;
    TaskMemOwner errorArray;
    if (!ArrayFits(aggregateCount, sizeof(ValueList)) ||
        !resultArray.Allocate(AtLeastOne(sizeof(ValueList) * static_cast<size_t>(aggregateCount))) ||
        !errorArray.Allocate(AtLeastOne(sizeof(HRESULT) * static_cast<size_t>(aggregateCount)))) {
      return E_OUTOFMEMORY;
    }
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    const DWORD limit = g_numRecClose.load(std::memory_order_relaxed);
    RecordArray read;
    bool cut = false;
    HRESULT code = ReadRecords(start, end, itemId, period, closeKind, kQRKCloseStatusValid, limit, &read, &cut);
    if (code != S_OK) return code;
    // Every aggregate comes from the one record array; the arrays of all
    // aggregates are held until the whole answer is handed over.
    std::unique_ptr<CloseValueArrays[]> arrays(new CloseValueArrays[aggregateCount]);
    ValueList* lists = resultArray.as<ValueList>();
    HRESULT* codes = errorArray.as<HRESULT>();
    HRESULT overall = S_OK;
    for (DWORD k = 0; k < aggregateCount; ++k) {
      if (!arrays[k].Allocate(limit)) return E_OUTOFMEMORY;
      codes[k] = arrays[k].Fill(read.records, read.count, aggregateIds[k]);
      if (codes[k] != S_OK) {
        overall = S_FALSE;
        arrays[k].timeStamps.Release();
        arrays[k].qualities.Release();
        arrays[k].values.Release();
      }
    }
    for (DWORD k = 0; k < aggregateCount; ++k) {
      if (codes[k] == S_OK) arrays[k].Into(read.count, &lists[k]);
    }
    *results = lists;
    *errors = codes;
    resultArray.HandOver();
    errorArray.HandOver();
    return overall;
  });
  return TraceExit(g_closeLog, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedClose(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                     DWORD period, DWORD closeKind, DWORD aggregateId,
                                                     ModifiedValueList** result) {
  static constexpr char kName[] = "QRKHDAReadModifiedClose";
  TraceEntry(g_closeLog, kName);
  const HRESULT hr = Guarded([&]() -> HRESULT {
    if (result == nullptr) return E_INVALIDARG;
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    const DWORD limit = g_numRecClose.load(std::memory_order_relaxed);
    CloseValueArrays arrays;
    TaskMemOwner modificationTimes;
    TaskMemOwner editTypes;
    TaskMemOwner record;
    if (!arrays.Allocate(limit) ||
        !modificationTimes.Allocate(AtLeastOne(sizeof(FILETIME) * static_cast<size_t>(limit))) ||
        !editTypes.Allocate(AtLeastOne(sizeof(DWORD) * static_cast<size_t>(limit))) ||
        !record.Allocate(sizeof(ModifiedValueList))) {
      return E_OUTOFMEMORY;
    }
    RecordArray read;
    bool cut = false;
    HRESULT code =
        ReadRecords(start, end, itemId, period, closeKind, kQRKCloseStatusDeleted, limit, &read, &cut);
    if (code != S_OK) return code;
    if ((code = arrays.Fill(read.records, read.count, aggregateId)) != S_OK) return code;
    DWORD* edits = editTypes.as<DWORD>();
    for (DWORD i = 0; i < read.count; ++i) edits[i] = QRKHDA_EDITTYPE_DELETE;  // modification times stay zero
    ModifiedValueList* list = record.as<ModifiedValueList>();
    ValueList plain{};
    arrays.Into(read.count, &plain);
    list->count = plain.count;
    list->timeStamps = plain.timeStamps;
    list->qualities = plain.qualities;
    list->values = plain.values;
    list->modificationTimes = modificationTimes.as<FILETIME>();
    list->editTypes = edits;
    modificationTimes.HandOver();
    editTypes.HandOver();
    *result = list;
    record.HandOver();
    return cut ? kMoreData : S_OK;
  });
  return TraceExit(g_closeLog, kName, hr);
}

}  // extern "C"
