// Item IDs and update periods to the item's files: the ANSI conversion of a
// client's ID, the rules a name must meet before it reaches the file system,
// the checks that keep every path inside the store, and the search of the
// period directories of the trend historian's base path.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_ITEMS_QRKHDARESOLVE_H_
#define OPCHDA_LIBQRKHDADATAACCESS_ITEMS_QRKHDARESOLVE_H_

#include <cstddef>

#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "QRKHDAResultCodes.h"
#include "QRVSvrCmn.h"

namespace qrkhda {

// The ANSI copy of an item ID, in the caller's frame. It holds a name that
// can form a path (at most MAX_PATH - 1 bytes); an ID too long for that, or
// one that does not convert exactly (a lone surrogate, a character the code
// page lacks or maps to a look-alike), becomes the empty name, which
// resolves as "item not found". A null ID stays null.
struct AnsiItemName {
  char buffer[MAX_PATH];
  const char* name;  // null for a null ID, else `buffer`
};
void ToAnsi(const WCHAR* itemId, AnsiItemName* out);

// True when `name` can be a file name inside a period directory on every
// platform: not empty, not "." or "..", no path separator, drive colon,
// control byte, trailing dot or space, and no Windows device name.
bool IsSafeItemName(const char* name);

// The item ID under which the file `fileName` of a period directory is
// listed, into `id`: its length in UTF-16 units, or 0 when no call could
// name the file (it is not valid in the ANSI code page, its ID would not
// convert back to it, or it is no safe item name), so the listing offers
// only IDs that resolve.
size_t ItemIdOfFileName(const char* fileName, WCHAR id[MAX_PATH]);

// True when a search entry of a period directory can be an item's file: a
// plain file, not a directory, a link (dangling or not) or a device.
bool IsItemFileEntry(const WIN32_FIND_DATAA& entry);

// The no-follow type (QRK_FILE_TYPE_...) of the entry `level` components
// above the last one of `path` (0: the last itself), or -1 when it is not
// there.
int StoreEntryType(const char* path, int level);

// True when the `levels` entries above the last component of `path` are
// directories of their own, none a link: below the base path (which may be a
// link the operator chose) the storage roots and period directories must
// not lead out of the store.
bool InStoreDirectories(const char* path, int levels);

// File kinds of the trend storage.
inline constexpr DWORD kKindDirectory = 0;
inline constexpr DWORD kKindTrend = 1;
inline constexpr DWORD kKindAnnotation = 2;

// The period a directory entry of the trend root names, or 0 when it is no
// period directory: a directory, not a link to one, whose name is exactly
// ten characters and reads "Period%d" with a value from 1 to 3600.
DWORD PeriodOfDirectoryEntry(const QRKDirectoryEntry& entry);

// Item ID and update period to the path of the item's file of `kind`.
// *period 0 searches every period directory and sets *period to the smallest
// that holds the file. Only a plain file reached through directories of the
// store (no link below the base path) counts; a period directory that is a
// link is no period directory. Returns 0, kItemNotFound or kPeriodNotFound.
HRESULT ResolveItemFile(const char* basePath, DWORD kind, const char* itemName, DWORD* period,
                        char path[MAX_PATH]);

// ResolveItemFile for a client's item ID under the base path: converts the ID
// into `name` (kept for the caller, e.g. to build the path of another kind).
HRESULT ResolveItemId(const WCHAR* itemId, DWORD kind, DWORD* period, AnsiItemName* name,
                      char path[MAX_PATH]);

// Resolves the item's trend file, lets the engine write out what it holds
// for the item, and opens the file with `access` (a writer waits for
// another writer of the file). The resolution's or the open's code.
HRESULT OpenTrendFile(const WCHAR* itemId, DWORD period, DWORD access, CQRVSTrendFileAccess* file,
                      DWORD flags = 0);

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_ITEMS_QRKHDARESOLVE_H_
