// Item IDs and update periods to the item's files: the ANSI conversion of a
// client's ID, the rules a name must meet before it reaches the file system,
// and the search of the period directories.
#include <cstdio>
#include <cstring>

#include "QRKHDAShared.h"

namespace qrkhda {

// ---- Item IDs ---------------------------------------------------------------------
void ToAnsi(const WCHAR* itemId, AnsiItemName* out) {
  out->buffer[0] = '\0';
  if (itemId == nullptr) {
    out->name = nullptr;
    return;
  }
  out->name = out->buffer;
  // An ID whose ANSI form does not fit a path cannot name a file: it fails
  // to convert into the path-sized buffer and stays empty.
  int written = WideCharToMultiByte(CP_ACP, 0, itemId, -1, out->buffer, MAX_PATH, nullptr, nullptr);
  if (written <= 0) out->buffer[0] = '\0';
  out->buffer[MAX_PATH - 1] = '\0';
}

bool IsSafeItemName(const char* name) { return QRVSIsSafeFileName(name); }

// ---- Item resolution -----------------------------------------------------------------
namespace {

// Builds the path of the item's file and tells whether it exists. A name
// that could leave its period directory never reaches the file system.
bool ItemFileExists(const char* basePath, DWORD period, DWORD kind, const char* itemName,
                    char path[MAX_PATH]) {
  if (!IsSafeItemName(itemName)) {
    path[0] = '\0';
    return false;
  }
  if (QRVSGetTrFilePath(basePath, period, kind, itemName, path) != 0) return false;
  return QRKFileStatus(path, nullptr) == 0;
}

}  // namespace

DWORD PeriodOfDirectoryEntry(const WIN32_FIND_DATAA& entry) {
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return 0;
  int n = 0;
  if (std::sscanf(entry.cFileName, "Period%d", &n) != 1) n = 0;
  if (std::strlen(entry.cFileName) != 10) return 0;
  const DWORD period = static_cast<DWORD>(n);
  if (period < 1 || period > 3600) return 0;
  return period;
}

HRESULT ResolveItemFile(const char* basePath, DWORD kind, const char* itemName, DWORD* period,
                        char path[MAX_PATH]) {
  path[0] = '\0';
  if (*period != 0) {
    if (ItemFileExists(basePath, *period, kind, itemName, path)) return S_OK;
    if (QRVSGetTrFilePath(basePath, *period, kKindDirectory, nullptr, path) == 0 &&
        QRKFileStatus(path, nullptr) == 0) {
      return kItemNotFound;
    }
    return kPeriodNotFound;
  }

  HRESULT result = kItemNotFound;
  char pattern[MAX_PATH];
  if (QRVSGetTrFilePath(basePath, 0, kKindDirectory, "Period*", pattern) != 0) return result;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(pattern, &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const DWORD n = PeriodOfDirectoryEntry(entry);
      if (n == 0) continue;
      if (*period != 0 && n >= *period) continue;
      if (ItemFileExists(basePath, n, kind, itemName, path)) {
        result = S_OK;
        *period = n;
      }
    } while (FindNextFileA(find, &entry));
    FindClose(find);
  }
  if (*period != 0) QRVSGetTrFilePath(basePath, *period, kind, itemName, path);
  return result;
}

HRESULT ResolveItemId(const WCHAR* itemId, DWORD kind, DWORD* period, AnsiItemName* name,
                      char path[MAX_PATH]) {
  ToAnsi(itemId, name);
  return ResolveItemFile(g_basePath, kind, name->name, period, path);
}

HRESULT OpenTrendFile(const WCHAR* itemId, DWORD period, DWORD access, CQRVSTrendFileAccess* file) {
  AnsiItemName name;
  char path[MAX_PATH];
  const HRESULT hr = ResolveItemId(itemId, kKindTrend, &period, &name, path);
  if (hr != S_OK) return hr;
  QRKHDACacheFlush(period, itemId);
  return file->Open(path, 0, access, kQRVSOpenExisting, 0);
}

}  // namespace qrkhda
