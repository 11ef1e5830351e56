// Reads of stored close data: the records of a range as stored (the close
// engine's callback), one or several aggregates of the valid records, and
// one aggregate of the deleted records as deletions.
#include <memory>
#include <vector>

#include "QRKHDACloseShared.h"

namespace qrkhda {
namespace {

// The stored record array of a read-all, released unless handed over.
struct RecordArray {
  CQRKCloseDataRec* records = nullptr;
  DWORD count = 0;
  ~RecordArray() { CoTaskMemFree(records); }
};

// Entries 0..n-1 of `arrays` from records[0..n-1]: times, qualities and
// aggregate `aggregateId`. E_FAIL for a time that does not convert, else the
// first nonzero code of GetDataByAgrID.
HRESULT FillFromRecords(const CQRKCloseDataRec* records, DWORD n, DWORD aggregateId, FILETIME* times,
                        DWORD* qualities, VARIANT* values) {
  for (DWORD i = 0; i < n; ++i) {
    uint64_t t;
    if (!CloseTimeToFileTime(records[i].closeTime, &t)) return E_FAIL;
    times[i] = MakeFileTime(t);
    qualities[i] = records[i].quality;
    const HRESULT hr = records[i].GetDataByAgrID(aggregateId, &values[i]);
    if (hr != 0) return hr;
  }
  return S_OK;
}
template <typename Blocks>
HRESULT Fill(Blocks& blocks, const CQRKCloseDataRec* records, DWORD n, DWORD aggregateId) {
  return FillFromRecords(records, n, aggregateId, blocks.Times(), blocks.Qualities(), blocks.Values());
}

// The stored records of `status` that a read of the range returns, in walk
// order, in a task-allocator array of exactly as many (the read-all's
// answer): E_INVALIDARG (no time, unknown close kind), the path
// function's, the item check's and Open's codes, E_OUTOFMEMORY, kNoData,
// E_FAIL, or the Close code of a file that changed under the read.
HRESULT ReadCloseRecords(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD closeKind, uint8_t status,
                         RecordArray* out) {
  if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  DWORD fileType;
  if (QRKHDACloseKindToCloseFileType(closeKind, &fileType) != 0) return E_INVALIDARG;
  AnsiItemName name;
  ToAnsi(itemId, &name);
  char path[MAX_PATH];
  HRESULT hr = QRKHDAGetCloseFilePath(g_closeBasePath.load(std::memory_order_acquire), fileType, name.name, path);
  if (hr != 0) return hr;
  CQRKHDACloseDataFile file;
  // The item check tells why a file cannot be opened; a file that opens
  // passes it.
  if ((hr = file.Open(path, kQRKCloseGenericRead, kQRKCloseOpenExisting, fileType)) != 0) {
    const HRESULT checked = CheckCloseItem(name.name, fileType);
    return checked != S_OK ? checked : hr;
  }
  std::vector<Entry> entries;
  hr = CollectCloseRecords(file, FileTimeValue(from), FileTimeValue(to), DirectionOf(forward != FALSE), status,
                           &entries);
  TaskMemOwner array;
  if (hr == S_OK) {
    if (!array.AllocateEntries(entries.size(), sizeof(CQRKCloseDataRec))) {
      hr = E_OUTOFMEMORY;
    } else {
      CQRKCloseDataRec* records = array.as<CQRKCloseDataRec>();
      for (size_t i = 0; i < entries.size(); ++i) file.ReadRecord(entries[i].record, &records[i]);
    }
  }
  // A file that changed under the read decides the result: what was read
  // cannot be relied on, and what is kept of it goes.
  const HRESULT closed = file.Close();
  if (FAILED(closed)) {
    ForgetReadableView(path);
    return closed;
  }
  if (hr != S_OK) return hr;
  out->records = array.as<CQRKCloseDataRec>();
  out->count = static_cast<DWORD>(entries.size());
  array.HandOver();
  return S_OK;
}

// Reads the valid (or deleted) records of the range and cuts them to the
// limit: *cut tells whether there were more than `limit`.
HRESULT ReadRecords(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD closeKind, uint8_t status,
                    DWORD limit, RecordArray* out, bool* cut) {
  const HRESULT hr = ReadCloseRecords(start, end, itemId, closeKind, status, out);
  if (hr != S_OK) return hr;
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
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (records == nullptr || count == nullptr) return E_INVALIDARG;
    RecordArray read;
    const HRESULT hr =
        ReadCloseRecords(start, end, itemId, closeKind, static_cast<uint8_t>(status & 0xFF), &read);
    if (hr != S_OK) return hr;
    *records = read.records;
    *count = read.count;
    read.records = nullptr;
    return S_OK;
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedClose(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                      DWORD period, DWORD closeKind, DWORD aggregateId,
                                                      ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadProcessedClose";
  static_cast<void>(period);
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (result == nullptr) return E_INVALIDARG;
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    const DWORD limit = g_numRecClose.load(std::memory_order_relaxed);
    ValueListBlocks blocks;
    if (blocks.Allocate(limit) != S_OK) return E_OUTOFMEMORY;
    RecordArray read;
    bool cut = false;
    HRESULT code = ReadRecords(start, end, itemId, closeKind, kQRKCloseStatusValid, limit, &read, &cut);
    if (code != S_OK) return code;
    if ((code = Fill(blocks, read.records, read.count, aggregateId)) != S_OK) return code;
    blocks.HandOver(read.count, result);
    return cut ? kMoreData : S_OK;
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedClose2(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                       DWORD period, DWORD closeKind, DWORD aggregateCount,
                                                       const DWORD* aggregateIds, ValueList** results,
                                                       HRESULT** errors) {
  static constexpr char kName[] = "QRKHDAReadProcessedClose2";
  static_cast<void>(period);
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (results == nullptr || errors == nullptr || (aggregateIds == nullptr && aggregateCount > 0)) {
      return E_INVALIDARG;
    }
    TaskMemOwner resultArray;
    TaskMemOwner errorArray;
    if (!resultArray.AllocateEntries(aggregateCount, sizeof(ValueList)) ||
        !errorArray.AllocateEntries(aggregateCount, sizeof(HRESULT))) {
      return E_OUTOFMEMORY;
    }
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    const DWORD limit = g_numRecClose.load(std::memory_order_relaxed);
    RecordArray read;
    bool cut = false;
    HRESULT code = ReadRecords(start, end, itemId, closeKind, kQRKCloseStatusValid, limit, &read, &cut);
    if (code != S_OK) return code;
    // Every aggregate comes from the one record array; the arrays of all
    // aggregates are held until the whole answer is handed over.
    std::unique_ptr<ValueArrays[]> arrays(new ValueArrays[aggregateCount]);
    ValueList* lists = resultArray.as<ValueList>();
    HRESULT* codes = errorArray.as<HRESULT>();
    HRESULT overall = S_OK;
    for (DWORD k = 0; k < aggregateCount; ++k) {
      if (!arrays[k].Allocate(limit)) return E_OUTOFMEMORY;
      codes[k] = Fill(arrays[k], read.records, read.count, aggregateIds[k]);
      if (codes[k] != S_OK) {
        overall = S_FALSE;
        arrays[k].Release();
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
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedClose(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                     DWORD period, DWORD closeKind, DWORD aggregateId,
                                                     ModifiedValueList** result) {
  static constexpr char kName[] = "QRKHDAReadModifiedClose";
  static_cast<void>(period);
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (result == nullptr) return E_INVALIDARG;
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    const DWORD limit = g_numRecClose.load(std::memory_order_relaxed);
    ModifiedListBlocks blocks;
    if (blocks.Allocate(limit) != S_OK) return E_OUTOFMEMORY;
    RecordArray read;
    bool cut = false;
    HRESULT code =
        ReadRecords(start, end, itemId, closeKind, kQRKCloseStatusDeleted, limit, &read, &cut);
    if (code != S_OK) return code;
    if ((code = Fill(blocks, read.records, read.count, aggregateId)) != S_OK) return code;
    blocks.HandOver(read.count, result);  // modification times stay zero
    return cut ? kMoreData : S_OK;
  });
}

}  // extern "C"
