// Reads of stored close data: the records of a range as stored (the close
// engine's callback), one or several aggregates of the valid records, and
// one aggregate of the deleted records as deletions.
#include <memory>
#include <vector>

#include "QRKHDACloseShared.h"

namespace qrkhda {
namespace {

// An open close file and the records a read of it returns: their slots
// and times, in walk order.
struct CloseRead {
  CQRKHDACloseDataFile file;
  char path[MAX_PATH] = "";
  std::vector<Entry> entries;

  // Closes the file after the work that ended with `hr`. A file that
  // changed under the read decides the result: what was read cannot be
  // relied on, and what is kept of it goes.
  HRESULT Finish(HRESULT hr) {
    const HRESULT closed = file.Close();
    if (!FAILED(closed)) return hr;
    ForgetReadableView(path);
    return closed;
  }
};

// Opens the close file of the item and finds the records of `status` that
// a read of the range returns. E_INVALIDARG (no time, unknown close kind),
// the path function's, the item check's and Open's codes, kNoData, E_FAIL
// or E_OUTOFMEMORY; the file stays open for Finish (also after a failure).
HRESULT OpenAndCollect(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD closeKind, uint8_t status,
                       CloseRead* read) {
  if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  DWORD fileType;
  if (QRKHDACloseKindToCloseFileType(closeKind, &fileType) != 0) return E_INVALIDARG;
  AnsiItemName name;
  ToAnsi(itemId, &name);
  HRESULT hr = QRKHDAGetCloseFilePath(g_closeBasePath.load(std::memory_order_acquire), fileType, name.name,
                                      read->path);
  if (hr != 0) return hr;
  // The item check tells why a file cannot be opened; a file that opens
  // passes it.
  if ((hr = read->file.Open(read->path, kQRKCloseGenericRead, kQRKCloseOpenExisting, fileType)) != 0) {
    const HRESULT checked = CheckCloseItem(name.name, fileType);
    return checked != S_OK ? checked : hr;
  }
  return CollectCloseRecords(read->file, FileTimeValue(from), FileTimeValue(to), DirectionOf(forward != FALSE),
                             status, &read->entries);
}

// Entries 0..n-1 of a value list from the first n records of `read`, read
// from the file's image: times, qualities and aggregate `aggregateId`
// (the arrays are zero-filled, so no old value needs clearing). 0, or
// kQRKCloseAggregateNotHeld for a record that holds no value of it.
HRESULT FillFromRecords(const CloseRead& read, DWORD n, DWORD aggregateId, FILETIME* times, DWORD* qualities,
                        VARIANT* values) {
  const QRKCloseAggregate* aggregate = QRKCloseFindAggregate(aggregateId);
  if (aggregate == nullptr) return n == 0 ? S_OK : kQRKCloseAggregateNotHeld;
  for (DWORD i = 0; i < n; ++i) {
    const Entry& record = read.entries[i];
    const uint8_t* entry = read.file.EntryAt(record.record);
    times[i] = MakeFileTime(record.time);
    qualities[i] = QRKCloseEntryQualityOf(entry);
    if (!QRKCloseEntryAggregateOf(entry, *aggregate, &values[i])) return kQRKCloseAggregateNotHeld;
  }
  return S_OK;
}
template <typename Blocks>
HRESULT Fill(Blocks& blocks, const CloseRead& read, DWORD n, DWORD aggregateId) {
  return FillFromRecords(read, n, aggregateId, blocks.Times(), blocks.Qualities(), blocks.Values());
}

// The number of records a read under `limit` returns, and whether there
// were more.
DWORD CutToLimit(const CloseRead& read, DWORD limit, bool* cut) {
  *cut = read.entries.size() > limit;
  return *cut ? limit : static_cast<DWORD>(read.entries.size());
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
    CloseRead read;
    HRESULT hr = OpenAndCollect(start, end, itemId, closeKind, static_cast<uint8_t>(status & 0xFF), &read);
    // Exactly as many records as the read returns.
    TaskMemOwner array;
    if (hr == S_OK) {
      if (!array.AllocateEntries(read.entries.size(), sizeof(CQRKCloseDataRec))) {
        hr = E_OUTOFMEMORY;
      } else {
        CQRKCloseDataRec* copies = array.as<CQRKCloseDataRec>();
        for (size_t i = 0; i < read.entries.size(); ++i) read.file.ReadRecord(read.entries[i].record, &copies[i]);
      }
    }
    if ((hr = read.Finish(hr)) != S_OK) return hr;
    *records = array.as<CQRKCloseDataRec>();
    *count = static_cast<DWORD>(read.entries.size());
    array.HandOver();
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
    CloseRead read;
    bool cut = false;
    DWORD n = 0;
    HRESULT code = OpenAndCollect(start, end, itemId, closeKind, kQRKCloseStatusValid, &read);
    if (code == S_OK) {
      n = CutToLimit(read, limit, &cut);
      code = Fill(blocks, read, n, aggregateId);
    }
    if ((code = read.Finish(code)) != S_OK) return code;
    blocks.HandOver(n, result);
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
    CloseRead read;
    bool cut = false;
    DWORD n = 0;
    HRESULT code = OpenAndCollect(start, end, itemId, closeKind, kQRKCloseStatusValid, &read);
    // Every aggregate comes from the one set of records; the arrays of all
    // aggregates are held until the whole answer is handed over.
    std::unique_ptr<ValueArrays[]> arrays(new ValueArrays[aggregateCount]);
    ValueList* lists = resultArray.as<ValueList>();
    HRESULT* codes = errorArray.as<HRESULT>();
    HRESULT overall = S_OK;
    if (code == S_OK) {
      n = CutToLimit(read, limit, &cut);
      for (DWORD k = 0; k < aggregateCount && code == S_OK; ++k) {
        if (!arrays[k].Allocate(limit)) {
          code = E_OUTOFMEMORY;
          break;
        }
        codes[k] = Fill(arrays[k], read, n, aggregateIds[k]);
        if (codes[k] != S_OK) {
          overall = S_FALSE;
          arrays[k].Release();
        }
      }
    }
    if ((code = read.Finish(code)) != S_OK) return code;
    for (DWORD k = 0; k < aggregateCount; ++k) {
      if (codes[k] == S_OK) arrays[k].Into(n, &lists[k]);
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
    CloseRead read;
    bool cut = false;
    DWORD n = 0;
    HRESULT code = OpenAndCollect(start, end, itemId, closeKind, kQRKCloseStatusDeleted, &read);
    if (code == S_OK) {
      n = CutToLimit(read, limit, &cut);
      code = Fill(blocks, read, n, aggregateId);
    }
    if ((code = read.Finish(code)) != S_OK) return code;
    blocks.HandOver(n, result);  // modification times stay zero
    return cut ? kMoreData : S_OK;
  });
}

}  // extern "C"
