// Writes of close data: one aggregate value appended at the current time or
// replaced in the record at a time, and deletes of a range or a time. A
// delete marks records deleted; the modified close read returns them.
#include <ctime>

#include "QRKHDACloseShared.h"

namespace qrkhda {
namespace {

// The opening every close write shares: the close kind's file type, the
// item's close data checked, and its file opened for reading and writing.
// E_INVALIDARG for an unknown close kind, else the path function's, the
// item check's or Open's code.
HRESULT OpenCloseFileForWrite(const WCHAR* itemId, DWORD closeKind, CQRKHDACloseDataFile* file) {
  DWORD fileType;
  if (QRKHDACloseKindToCloseFileType(closeKind, &fileType) != 0) return E_INVALIDARG;
  AnsiItemName name;
  ToAnsi(itemId, &name);
  char path[MAX_PATH];
  HRESULT hr = QRKHDAGetCloseFilePath(g_closeBasePath.load(std::memory_order_acquire), fileType, name.name, path);
  if (hr != 0) return hr;
  if ((hr = CheckCloseItem(name.name, fileType)) != 0) return hr;
  return file->Open(path, kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, fileType);
}

// Closes the file after the work that ended with `hr`: a write-back that
// failed, or a file that changed under the call, decides the result.
HRESULT CloseAfterWrite(CQRKHDACloseDataFile& file, HRESULT hr) {
  const HRESULT closed = file.Close();
  return FAILED(closed) ? closed : hr;
}

// The entry of the caller's value block that a write uses must be there: a
// block of no entries has none, whatever its arrays point to.
bool HasFirstEntry(const ValueList* values, bool needTime) {
  return values != nullptr && values->count != 0 && values->qualities != nullptr && values->values != nullptr &&
         (!needTime || values->timeStamps != nullptr);
}

// A delete of the range from `from` to `to` (or of the time `from` only).
HRESULT DeleteCloseRange(const WCHAR* itemId, DWORD closeKind, FILETIME from, FILETIME to, Direction direction,
                         DeleteScope scope) {
  CQRKHDACloseDataFile file;
  HRESULT hr = OpenCloseFileForWrite(itemId, closeKind, &file);
  if (hr != 0) return hr;
  DWORD marked = 0;
  hr = MarkRecordsDeleted(file.Ring(), file.fileName, FileTimeValue(from), FileTimeValue(to), direction, scope,
                          &marked);
  return CloseAfterWrite(file, hr);
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendClose(const WCHAR* itemId, DWORD period, DWORD closeKind,
                                               DWORD aggregateId, const ValueList* values) {
  static constexpr char kName[] = "QRKHDAAppendClose";
  static_cast<void>(period);
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (!HasFirstEntry(values, false)) return E_INVALIDARG;
    CQRKHDACloseDataFile file;
    HRESULT hr = OpenCloseFileForWrite(itemId, closeKind, &file);
    if (hr != 0) return hr;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    hr = file.WriteAggregateID(now, values->qualities[0], aggregateId, &values->values[0]);
    return CloseAfterWrite(file, hr);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceClose(const WCHAR* itemId, DWORD period, DWORD closeKind,
                                                DWORD aggregateId, const ValueList* values) {
  static constexpr char kName[] = "QRKHDAReplaceClose";
  static_cast<void>(period);
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (!HasFirstEntry(values, true)) return E_INVALIDARG;
    CQRKHDACloseDataFile file;
    HRESULT hr = OpenCloseFileForWrite(itemId, closeKind, &file);
    if (hr != 0) return hr;
    // Only the valid record exactly at the time, the newest one there.
    DWORD record;
    hr = FindCloseRecordAt(file, FileTimeValue(values->timeStamps[0]), &record);
    if (hr == S_OK) hr = file.ReplaceAggregateID(record, &values->qualities[0], aggregateId, &values->values[0]);
    return CloseAfterWrite(file, hr);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteClose(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period,
                                               DWORD closeKind) {
  static constexpr char kName[] = "QRKHDADeleteClose";
  static_cast<void>(period);
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    FILETIME from, to;
    BOOL forward;
    OrderTimeRange(start, end, &from, &to, &forward);
    return DeleteCloseRange(itemId, closeKind, from, to, DirectionOf(forward != FALSE), DeleteScope::kRange);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteCloseAtTime(FILETIME time, const WCHAR* itemId, DWORD period,
                                                     DWORD closeKind) {
  static constexpr char kName[] = "QRKHDADeleteCloseAtTime";
  static_cast<void>(period);
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    return DeleteCloseRange(itemId, closeKind, time, time, Direction::kForward, DeleteScope::kExactTime);
  });
}

}  // extern "C"
