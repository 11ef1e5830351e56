// Item IDs and update periods to the item's files: the ANSI conversion of a
// client's ID, the rules a name must meet before it reaches the file system,
// the checks that keep every path inside the store, and the search of the
// period directories.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QRKHDAResolve.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"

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

DWORD PeriodOfDirectoryEntry(const QRKDirectoryEntry& entry) {
  // A link to a directory elsewhere is no period directory of this store.
  if (entry.type != QRK_FILE_TYPE_DIRECTORY) return 0;
  if (std::strlen(entry.name) != 10 || std::strncmp(entry.name, "Period", 6) != 0) return 0;
  // "Period%d" as sscanf reads it (its %d is strtol's subject sequence), without
  // the scanf machinery, whose first use in a process costs some 5 us.
  const char* digits = entry.name + 6;
  char* end = nullptr;
  const long n = std::strtol(digits, &end, 10);
  if (end == digits || n < 1 || n > 3600) return 0;
  return static_cast<DWORD>(n);
}

namespace {

// The period directories of a trend root, in the order the search returned
// them, kept per base path while the root's times show that no directory
// was added, removed or renamed there since (an entry made or removed in a
// directory changes its modification time). Times too close to the listing
// are treated as unknown and the root is searched again; on Windows the
// root is always searched.
#ifndef _WIN32
struct PeriodListing {
  std::string basePath;
  uint64_t device = 0, inode = 0;
  int64_t modifiedNs = 0, changedNs = 0;
  std::vector<DWORD> periods;
};
constexpr size_t kMaxListings = 16;
std::mutex g_listingMutex;
std::vector<PeriodListing>* g_listings = nullptr;  // never freed: used until exit

struct RootStamp {
  uint64_t device, inode;
  int64_t modifiedNs, changedNs;
};
bool StampOfRoot(const char* root, RootStamp* out) {
  struct stat st;
  if (lstat(root, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}
#endif

// The periods of the directories of the trend root `root`, in the order
// the directory yields them: from the kept listing when the root is
// unchanged, else read. A root that is a link holds none of this store.
bool PeriodDirectories(const char* basePath, const char* root, std::vector<DWORD>* periods) {
#ifdef _WIN32
  (void)basePath;
#else
  RootStamp stamp{};
  const int64_t now = NowNs();
  const bool stamped = StampOfRoot(root, &stamp);
  if (stamped) {
    std::lock_guard<std::mutex> lock(g_listingMutex);
    if (g_listings != nullptr) {
      for (const PeriodListing& l : *g_listings) {
        if (l.basePath == basePath && l.device == stamp.device && l.inode == stamp.inode &&
            l.modifiedNs == stamp.modifiedNs && l.changedNs == stamp.changedNs) {
          *periods = l.periods;
          return true;
        }
      }
    }
  }
#endif
  void* dir = QRVSOpenStoreDirectory(root);
  if (dir != nullptr) {
    QRKDirectoryEntry entry;
    while (QRKReadDirectory(dir, &entry) == 1) {
      const DWORD n = PeriodOfDirectoryEntry(entry);
      if (n != 0) periods->push_back(n);
    }
    QRKCloseDirectory(dir);
  }
#ifndef _WIN32
  if (stamped && TimesSettled(stamp.modifiedNs, stamp.changedNs, now)) {
    std::lock_guard<std::mutex> lock(g_listingMutex);
    if (g_listings == nullptr) g_listings = new std::vector<PeriodListing>();
    for (auto it = g_listings->begin(); it != g_listings->end(); ++it) {
      if (it->basePath == basePath) {
        g_listings->erase(it);
        break;
      }
    }
    if (g_listings->size() >= kMaxListings) g_listings->erase(g_listings->begin());
    g_listings->push_back(PeriodListing{basePath, stamp.device, stamp.inode, stamp.modifiedNs, stamp.changedNs,
                                        *periods});
  }
#endif
  return true;
}

}  // namespace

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
  char root[MAX_PATH];
  if (QRVSGetTrFilePath(basePath, 0, kKindDirectory, nullptr, root) != 0) return result;
  // The listing vouches for the trend period directories it reports; an
  // annotation file's directories are checked on the way to it.
  const int checked = kind == kKindTrend ? 2 : 0;
  std::vector<DWORD> periods;
  try {
    periods.reserve(8);
    PeriodDirectories(basePath, root, &periods);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (const DWORD n : periods) {
    if (*period != 0 && n >= *period) continue;
    if (ItemFileExists(basePath, n, kind, itemName, path, checked)) {
      result = S_OK;
      *period = n;
    }
  }
  if (*period != 0) QRVSGetTrFilePath(basePath, *period, kind, itemName, path);
  return result;
}

HRESULT ResolveItemId(const WCHAR* itemId, DWORD kind, DWORD* period, AnsiItemName* name,
                      char path[MAX_PATH]) {
  ToAnsi(itemId, name);
  return ResolveItemFile(g_basePath.load(std::memory_order_acquire), kind, name->name, period, path);
}

namespace {

// Where OpenTrendFile found an item's trend file, kept so that a repeat
// open needs no search. The open of the kept path is the proof: it refuses
// anything but a regular file reached without a link below the base path
// (or, for a reader, the very file its kept descriptor is of), so a kept
// answer is used only while the file is still there; a period searched
// for (0) is kept only where no smaller period directory exists, which the
// trend root's listing shows (a period directory made there changes it).
// Any refusal drops the answer and the call searches as before.
struct KeptResolution {
  std::string basePath;
  std::basic_string<WCHAR> itemId;
  DWORD askedPeriod = 0;
  DWORD period = 0;  // the period found
  std::string path;
  uint64_t lastUse = 0;
};
constexpr size_t kMaxResolutions = 64;
std::mutex g_resolutionMutex;
std::vector<KeptResolution>* g_resolutions = nullptr;  // never freed: used until exit
uint64_t g_resolutionClock = 0;

bool SameQuestion(const KeptResolution& r, const char* basePath, const WCHAR* itemId, DWORD askedPeriod) {
  return r.askedPeriod == askedPeriod && r.basePath == basePath && r.itemId == itemId;
}

// The kept answer for the question, proven as far as it needs besides the
// open; false when there is none.
bool KeptAnswer(const char* basePath, const WCHAR* itemId, DWORD askedPeriod, DWORD* period, char path[MAX_PATH]) {
  {
    std::lock_guard<std::mutex> lock(g_resolutionMutex);
    if (g_resolutions == nullptr) return false;
    const KeptResolution* found = nullptr;
    for (KeptResolution& r : *g_resolutions) {
      if (SameQuestion(r, basePath, itemId, askedPeriod)) {
        r.lastUse = ++g_resolutionClock;
        found = &r;
        break;
      }
    }
    if (found == nullptr || found->path.size() >= MAX_PATH) return false;
    *period = found->period;
    std::memcpy(path, found->path.c_str(), found->path.size() + 1);
  }
  // Period 1 is the smallest there is; above it the listing must show no
  // smaller period directory. *period and `path` mean nothing on false.
  if (askedPeriod != 0 || *period == 1) return true;
  char root[MAX_PATH];
  std::vector<DWORD> periods;
  if (QRVSGetTrFilePath(basePath, 0, kKindDirectory, nullptr, root) != 0) return false;
  PeriodDirectories(basePath, root, &periods);
  for (const DWORD n : periods) {
    if (n < *period) return false;
  }
  return true;
}

void KeepAnswer(const char* basePath, const WCHAR* itemId, DWORD askedPeriod, DWORD period, const char* path) {
  std::lock_guard<std::mutex> lock(g_resolutionMutex);
  if (g_resolutions == nullptr) g_resolutions = new std::vector<KeptResolution>();
  KeptResolution* slot = nullptr;
  for (KeptResolution& r : *g_resolutions) {
    if (SameQuestion(r, basePath, itemId, askedPeriod)) slot = &r;
  }
  if (slot == nullptr) {
    if (g_resolutions->size() >= kMaxResolutions) {
      auto oldest = std::min_element(g_resolutions->begin(), g_resolutions->end(),
                                     [](const KeptResolution& a, const KeptResolution& b) {
                                       return a.lastUse < b.lastUse;
                                     });
      g_resolutions->erase(oldest);
    }
    g_resolutions->emplace_back();
    slot = &g_resolutions->back();
    slot->basePath = basePath;
    slot->itemId = itemId;
    slot->askedPeriod = askedPeriod;
  }
  slot->period = period;
  slot->path = path;
  slot->lastUse = ++g_resolutionClock;
}

void ForgetAnswer(const char* basePath, const WCHAR* itemId, DWORD askedPeriod) {
  std::lock_guard<std::mutex> lock(g_resolutionMutex);
  if (g_resolutions == nullptr) return;
  g_resolutions->erase(std::remove_if(g_resolutions->begin(), g_resolutions->end(),
                                      [&](const KeptResolution& r) {
                                        return SameQuestion(r, basePath, itemId, askedPeriod);
                                      }),
                       g_resolutions->end());
}

}  // namespace

HRESULT OpenTrendFile(const WCHAR* itemId, DWORD period, DWORD access, CQRVSTrendFileAccess* file, DWORD flags) {
  const char* basePath = g_basePath.load(std::memory_order_acquire);
  const DWORD askedPeriod = period;
  char path[MAX_PATH];
  const bool askable = basePath != nullptr && itemId != nullptr;
  try {
    DWORD keptPeriod = 0;
    if (askable && KeptAnswer(basePath, itemId, askedPeriod, &keptPeriod, path)) {
      QRKHDACacheFlush(keptPeriod, itemId);
      if (file->Open(path, 0, access, kQRVSOpenExisting, flags) == S_OK) return S_OK;
      ForgetAnswer(basePath, itemId, askedPeriod);
    }
  } catch (const std::bad_alloc&) {
    // Searched as if nothing were kept.
  }
  AnsiItemName name;
  ToAnsi(itemId, &name);
  HRESULT hr = ResolveItemFile(basePath, kKindTrend, name.name, &period, path);
  if (hr != S_OK) return hr;
  QRKHDACacheFlush(period, itemId);
  hr = file->Open(path, 0, access, kQRVSOpenExisting, flags);
  if (hr == S_OK && askable) {
    try {
      KeepAnswer(basePath, itemId, askedPeriod, period, path);
    } catch (const std::bad_alloc&) {
      // Not kept: the next open searches again.
    }
  }
  return hr;
}

}  // namespace qrkhda
