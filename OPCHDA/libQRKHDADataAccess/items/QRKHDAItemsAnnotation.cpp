// Annotations of trend items: read, append, delete by range and at a time,
// through the item's annotation file (CQRVSAnnotationAccess). The read and
// the append settle the period through the item's trend file; the deletes
// find the annotation file itself.
#include <ctime>

#include "QRKHDAResolve.h"
#include "QRKHDAResultLists.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"

namespace qrkhda {
namespace {

constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kOpenExisting = 3;
constexpr DWORD kOpenAlways = 4;

HRESULT ReadAnnotation(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period,
                       AnnotationList** result) {
  if (result == nullptr) return E_INVALIDARG;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);

  // The record and its four arrays, N entries each, zero-filled.
  const DWORD capacity = g_numRecTrend.load(std::memory_order_relaxed);
  if (!ArrayFits(capacity, sizeof(FILETIME))) return E_OUTOFMEMORY;
  const size_t n = capacity;
  TaskMemOwner times, texts, annotationTimes, users, record;
  if (!times.Allocate(n * sizeof(FILETIME)) || !texts.Allocate(n * sizeof(WCHAR*)) ||
      !annotationTimes.Allocate(n * sizeof(FILETIME)) || !users.Allocate(n * sizeof(WCHAR*)) ||
      !record.Allocate(sizeof(AnnotationList))) {
    return E_OUTOFMEMORY;
  }

  // One base path for both files, whatever a stop does meanwhile.
  const char* basePath = g_basePath.load(std::memory_order_acquire);
  AnsiItemName name;
  char path[MAX_PATH];
  ToAnsi(itemId, &name);
  HRESULT hr = ResolveItemFile(basePath, kKindTrend, name.name, &period, path);
  if (hr != S_OK) return hr;
  // The period of the trend file decides; an item without annotations there
  // has none to read.
  if (ResolveItemFile(basePath, kKindAnnotation, name.name, &period, path) != S_OK) return kNoData;

  CQRVSAnnotationAccess file;
  hr = file.Open(path, kGenericRead, kOpenExisting, 0);
  if (hr != S_OK) return hr;
  DWORD first = 0;
  hr = file.GetBaseTimeRecord(&from, &to, forward, &first);
  if (hr != S_OK) return hr;
  DWORD count = 0;
  hr = file.GetSequenceRecords(first, &to, 0, forward, capacity, 0, times.as<FILETIME>(),
                               texts.as<WCHAR*>(), annotationTimes.as<FILETIME>(),
                               users.as<WCHAR*>(), &count);
  file.Close();
  if (FAILED(hr)) return hr;  // the strings are released by the file class

  AnnotationList* out = record.as<AnnotationList>();
  out->count = count;
  out->timeStamps = times.as<FILETIME>();
  out->annotations = texts.as<WCHAR*>();
  out->annotationTimes = annotationTimes.as<FILETIME>();
  out->users = users.as<WCHAR*>();
  *result = out;
  times.HandOver();
  texts.HandOver();
  annotationTimes.HandOver();
  users.HandOver();
  record.HandOver();
  return hr;
}

// The append creates what is missing on the way to the annotation file; a
// link planted where the file, its period directory or the annotation root
// should be (dangling or not) would have it created or written outside the
// store. True when each of them is missing or what it should be.
bool AnnotationPathStaysInStore(const char* path) {
  const int file = StoreEntryType(path, 0);
  if (file != -1 && file != QRK_FILE_TYPE_REGULAR) return false;
  for (int level = 1; level <= 2; ++level) {
    const int directory = StoreEntryType(path, level);
    if (directory != -1 && directory != QRK_FILE_TYPE_DIRECTORY) return false;
  }
  return true;
}

// When the current time cannot be converted the text record stands in for
// the entry point's exit record.
HRESULT AppendAnnotation(const WCHAR* itemId, DWORD period, const AnnotationList* annotations,
                         EntryPointFrame& frame) {
  // The caller's list is read entry by entry: it must be there.
  if (annotations == nullptr) return E_INVALIDARG;
  if (annotations->count != 0 && (annotations->annotations == nullptr ||
                                  annotations->annotationTimes == nullptr ||
                                  annotations->users == nullptr)) {
    return E_INVALIDARG;
  }

  const char* basePath = g_basePath.load(std::memory_order_acquire);
  AnsiItemName name;
  char path[MAX_PATH];
  ToAnsi(itemId, &name);
  HRESULT hr = ResolveItemFile(basePath, kKindTrend, name.name, &period, path);
  if (hr != S_OK) return hr;
  hr = QRVSGetTrFilePath(basePath, period, kKindAnnotation, name.name, path);
  if (hr != S_OK) return hr;

  if (!AnnotationPathStaysInStore(path)) return kQRVSPathNotFound;

  CQRVSAnnotationAccess file;
  hr = file.Open(path, kGenericWrite, kOpenAlways, kQRVSAnnWriteThrough);
  if (hr != S_OK) return hr;

  // One time for every annotation of the call, in whole seconds.
  const std::time_t seconds = std::time(nullptr);
  FILETIME now{};
  const QRVSTime32 t = static_cast<QRVSTime32>(seconds);
  if (seconds < 0 || static_cast<std::time_t>(t) != seconds || !QRVSTimeTToFileTime(&t, &now)) {
    g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerAccessLib, "Time Convert Error");
    frame.exitRecord = false;
    return E_FAIL;
  }

  for (DWORD i = 0; i < annotations->count; ++i) {
    hr = file.AppendAnnnotation(&now, annotations->annotations[i], &annotations->annotationTimes[i],
                                annotations->users[i]);
    if (hr != S_OK) break;  // what was added before stays
  }
  return hr;
}

HRESULT DeleteAnnotation(FILETIME start, FILETIME end, const WCHAR* itemId, DWORD period) {
  if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
  AnsiItemName name;
  char path[MAX_PATH];
  HRESULT hr = ResolveItemId(itemId, kKindAnnotation, &period, &name, path);
  if (hr != S_OK) return hr;

  CQRVSAnnotationAccess file;
  hr = file.Open(path, kGenericRead | kGenericWrite, kOpenExisting, 0);
  if (hr != S_OK) return hr;
  FILETIME from, to;
  BOOL forward;
  OrderTimeRange(start, end, &from, &to, &forward);
  DWORD first = 0;
  hr = file.GetBaseTimeRecord(&from, &to, forward, &first);
  if (hr != S_OK) return hr;
  return file.DeleteRecords(first, &to, forward);
}

HRESULT DeleteAnnotationAtTime(FILETIME time, const WCHAR* itemId, DWORD period) {
  AnsiItemName name;
  char path[MAX_PATH];
  HRESULT hr = ResolveItemId(itemId, kKindAnnotation, &period, &name, path);
  if (hr != S_OK) return hr;
  QRKHDACacheFlush(period, itemId);  // its result does not matter here

  CQRVSAnnotationAccess file;
  hr = file.Open(path, kGenericRead | kGenericWrite, kOpenExisting, 0);
  if (hr != S_OK) return hr;
  // Only annotations at exactly that time are meant: an earlier one found by
  // a backward search would be deleted though the caller did not name it.
  DWORD first = 0;
  if (file.GetBaseTimeRecord(&time, &time, TRUE, &first) != S_OK) return kNoData;
  return file.DeleteRecords(first, &time, TRUE);
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadAnnotation(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                  DWORD period, AnnotationList** result) {
  static constexpr char kName[] = "QRKHDAReadAnnotation";
  return RunEntryPoint(g_trendSession, kName, [&] {
    return ReadAnnotation(start, end, itemId, period, result);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendAnnotation(const WCHAR* itemId, DWORD period,
                                                    const AnnotationList* annotations) {
  static constexpr char kName[] = "QRKHDAAppendAnnotation";
  return RunEntryPoint(g_trendSession, kName, [&](EntryPointFrame& frame) {
    return AppendAnnotation(itemId, period, annotations, frame);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteAnnotation(FILETIME start, FILETIME end,
                                                    const WCHAR* itemId, DWORD period) {
  static constexpr char kName[] = "QRKHDADeleteAnnotation";
  return RunEntryPoint(g_trendSession, kName, [&] { return DeleteAnnotation(start, end, itemId, period); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteAnnotationAtTime(FILETIME time, const WCHAR* itemId,
                                                          DWORD period) {
  static constexpr char kName[] = "QRKHDADeleteAnnotationAtTime";
  return RunEntryPoint(g_trendSession, kName, [&] { return DeleteAnnotationAtTime(time, itemId, period); });
}

}  // extern "C"
