// Item IDs and update periods to the item's files: the ANSI conversion of a
// client's ID, the rules a name must meet before it reaches the file system,
// the checks that keep every path inside the store, and the search of the
// period directories.
#include <cstdio>
#include <cstring>

#include "QRKHDAShared.h"

namespace qrkhda {

// ---- Item IDs ---------------------------------------------------------------------
namespace {

// The ANSI form of `wide` (NUL-terminated) into `out` (`size` bytes): the
// byte count with the NUL, or 0 when it does not fit or holds a character
// the code page cannot carry. The error flag makes a lone surrogate fail
// rather than become U+FFFD; the system honours it only for UTF-8, so for
// another ANSI code page the plain conversion stands in, and the callers
// check the result by converting it back.
int WideToAnsi(const WCHAR* wide, char* out, int size) {
  int written = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, wide, -1, out, size, nullptr, nullptr);
  if (written <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    written = WideCharToMultiByte(CP_ACP, 0, wide, -1, out, size, nullptr, nullptr);
  }
  return written > 0 ? written : 0;
}

// The UTF-16 form of the ANSI `text` into `out` (`size` units): the unit
// count with the NUL, or 0 when it does not fit or is not valid in the code
// page.
int AnsiToWide(const char* text, WCHAR* out, int size) {
  const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, out, size);
  return units > 0 ? units : 0;
}

bool SameWide(const WCHAR* a, const WCHAR* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

void ToAnsi(const WCHAR* itemId, AnsiItemName* out) {
  out->buffer[0] = '\0';
  if (itemId == nullptr) {
    out->name = nullptr;
    return;
  }
  out->name = out->buffer;
  // An ID whose ANSI form does not fit a path cannot name a file: it fails
  // to convert into the path-sized buffer and stays empty. So does one that
  // does not convert exactly: "D" and a lone surrogate must not become the
  // name of item "D\uFFFD", nor a best-fit character that of another item.
  if (WideToAnsi(itemId, out->buffer, MAX_PATH) == 0) {
    out->buffer[0] = '\0';
    return;
  }
  WCHAR back[MAX_PATH];
  if (AnsiToWide(out->buffer, back, MAX_PATH) == 0 || !SameWide(back, itemId)) out->buffer[0] = '\0';
}

bool IsSafeItemName(const char* name) { return QRVSIsSafeFileName(name); }

size_t ItemIdOfFileName(const char* fileName, WCHAR id[MAX_PATH]) {
  if (!IsSafeItemName(fileName)) return 0;
  // Every ANSI code page holds ASCII as itself, so an ASCII name (most are)
  // is its own ID both ways and needs no conversion call.
  size_t length = 0;
  while (fileName[length] != '\0' && static_cast<unsigned char>(fileName[length]) < 0x80) {
    id[length] = static_cast<WCHAR>(fileName[length]);
    ++length;
  }
  if (fileName[length] == '\0') {
    id[length] = 0;
    return length;
  }
  const int units = AnsiToWide(fileName, id, MAX_PATH);
  if (units <= 1) return 0;
  // The ID must convert back to this very name, or no call could reach it.
  char back[MAX_PATH];
  if (WideToAnsi(id, back, MAX_PATH) == 0 || std::strcmp(back, fileName) != 0) return 0;
  return static_cast<size_t>(units) - 1;
}

bool IsItemFileEntry(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                    FILE_ATTRIBUTE_DEVICE)) == 0;
}

// ---- Where the store's paths lead -------------------------------------------------
int StoreEntryType(const char* path, int level) {
  if (path == nullptr || path[0] == '\0') return -1;
  char part[MAX_PATH];
  const size_t length = std::strlen(path);
  if (length >= MAX_PATH) return -1;
  std::memcpy(part, path, length + 1);
  for (int i = 0; i < level; ++i) {
    char* cut = std::strrchr(part, '/');
    char* backslash = std::strrchr(part, '\\');
    if (cut == nullptr || (backslash != nullptr && backslash > cut)) cut = backslash;
    if (cut == nullptr || cut == part) return -1;
    *cut = '\0';
  }
  int type = -1;
  if (QRKFileStatusNoFollow(part, &type) != 0) return -1;
  return type;
}

bool InStoreDirectories(const char* path, int levels) {
  for (int level = 1; level <= levels; ++level) {
    if (StoreEntryType(path, level) != QRK_FILE_TYPE_DIRECTORY) return false;
  }
  return true;
}

// ---- Item resolution -----------------------------------------------------------------
namespace {

// Builds the path of the item's file and tells whether it is an item's file:
// a plain file (no directory, link or device), in a period directory and a
// storage root that are directories of their own, not links out of the
// store. `checkedDirectories` is how many of those two the caller has seen
// to already (a period directory found by the search is one). A name that
// could leave its period directory never reaches the file system.
bool ItemFileExists(const char* basePath, DWORD period, DWORD kind, const char* itemName,
                    char path[MAX_PATH], int checkedDirectories) {
  if (!IsSafeItemName(itemName)) {
    path[0] = '\0';
    return false;
  }
  if (QRVSGetTrFilePath(basePath, period, kind, itemName, path) != 0) return false;
  if (StoreEntryType(path, 0) != QRK_FILE_TYPE_REGULAR) return false;
  for (int level = checkedDirectories + 1; level <= 2; ++level) {
    if (StoreEntryType(path, level) != QRK_FILE_TYPE_DIRECTORY) return false;
  }
  return true;
}

}  // namespace

DWORD PeriodOfDirectoryEntry(const WIN32_FIND_DATAA& entry) {
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return 0;
  // A link to a directory elsewhere is no period directory of this store.
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return 0;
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
    if (ItemFileExists(basePath, *period, kind, itemName, path, 0)) return S_OK;
    // A period directory, or a trend root, that is a link is no directory of
    // the store: that period is not there.
    if (QRVSGetTrFilePath(basePath, *period, kKindDirectory, nullptr, path) == 0 &&
        StoreEntryType(path, 0) == QRK_FILE_TYPE_DIRECTORY && InStoreDirectories(path, 1)) {
      return kItemNotFound;
    }
    return kPeriodNotFound;
  }

  HRESULT result = kItemNotFound;
  char pattern[MAX_PATH];
  if (QRVSGetTrFilePath(basePath, 0, kKindDirectory, "Period*", pattern) != 0) return result;
  // A trend root that is a link holds no period directory of this store.
  if (!InStoreDirectories(pattern, 1)) return result;
  // The search vouches for the trend period directories it reports; an
  // annotation file's directories are checked on the way to it.
  const int checked = kind == kKindTrend ? 2 : 0;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(pattern, &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const DWORD n = PeriodOfDirectoryEntry(entry);
      if (n == 0) continue;
      if (*period != 0 && n >= *period) continue;
      if (ItemFileExists(basePath, n, kind, itemName, path, checked)) {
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
  return ResolveItemFile(g_basePath.load(std::memory_order_acquire), kind, name->name, period, path);
}

HRESULT OpenTrendFile(const WCHAR* itemId, DWORD period, DWORD access, CQRVSTrendFileAccess* file, DWORD flags) {
  AnsiItemName name;
  char path[MAX_PATH];
  const HRESULT hr = ResolveItemId(itemId, kKindTrend, &period, &name, path);
  if (hr != S_OK) return hr;
  QRKHDACacheFlush(period, itemId);
  return file->Open(path, 0, access, kQRVSOpenExisting, flags);
}

}  // namespace qrkhda
