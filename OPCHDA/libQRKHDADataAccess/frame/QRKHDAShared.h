// What the subsystems of the data-access library share: module state of the
// trend historian, trace records, scoped owners of result blocks, the
// wide-to-ANSI conversion of item IDs, item resolution and time ordering.
//
// Nothing here is exported; the entry points are declared in
// include/QRKHDADataAccess.h.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_QRKHDASHARED_H_
#define OPCHDA_LIBQRKHDADATAACCESS_QRKHDASHARED_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "QRVCommon.h"
#include "QRVSvrCmn.h"
#include "QRVSvrLog.h"

namespace qrkhda {

// ---- Result codes -------------------------------------------------------------
inline constexpr HRESULT kItemNotFound = QRKHDA_S_ITEM_NOT_FOUND;
inline constexpr HRESULT kPeriodNotFound = QRKHDA_S_PERIOD_NOT_FOUND;
inline constexpr HRESULT kTooManyValues = QRKHDA_S_TOO_MANY_VALUES;
inline constexpr HRESULT kMoreData = QRKHDA_S_MORE_DATA;
inline constexpr HRESULT kNoData = QRKHDA_S_NO_DATA;
inline constexpr HRESULT kNoCloseData = QRKHDA_S_NO_CLOSE_DATA;
inline constexpr HRESULT kOutOfWorkMemory = QRKHDA_S_OUT_OF_WORK_MEMORY;

inline constexpr DWORD kQualityNoBound = QRKHDA_QUALITY_NOBOUND;
inline constexpr DWORD kQualityNoData = QRKHDA_QUALITY_NODATA;

// ---- Log layers -------------------------------------------------------------
inline constexpr DWORD kLayerOpcIf = 0x01000000;      // "HDA OPC I/F": the front end's side
inline constexpr DWORD kLayerAccessLib = 0x02000000;  // "Access Lib": this library
inline constexpr int kTraceLevel = 3;

extern const _QRVSLogLayerInf g_historianLayerTable[11];
extern const _QRVSLogLayerInf g_closeLayerTable[5];
extern const _QRVSLogLayerInf g_messageLayerTable[7];

// ---- Trend historian module state (written by start/stop only) --------------
// Read without a lock by every call, which loads each value once. A base
// path a call has loaded stays readable for the life of the library (the
// saved copies are never freed), so a stop racing with the call is harmless.
extern std::atomic<const char*> g_basePath;  // saved by the first start after a stop; may be null
extern std::atomic<DWORD> g_maxItems;        // capacity of the item list
extern std::atomic<DWORD> g_numRecTrend;     // most values of one raw read
extern DWORD g_histStarted;  // 1 once a start created the log (or a stop ran); start/stop only

// The saved copy of a base path, never freed while the library is loaded
// (equal paths share one copy), so a call that loaded it before a stop may
// go on using it; null when it cannot be allocated. Starts only.
const char* SavePath(const char* text);

// ---- Trace records ------------------------------------------------------------
// Entry record: from the front end's layer to this library's.
void TraceEntry(CQRVSLogEx& log, const char* name);
// Exit record carrying `result`; returns `result` so a body can end with
// `return TraceExit(log, name, hr);`.
HRESULT TraceExit(CQRVSLogEx& log, const char* name, HRESULT result);

// ---- Scoped owners of result blocks ----------------------------------------------
// Each block that may end up in a result record is held from its allocation
// until the record is handed over; every other way out releases it.
class TaskMemOwner {
 public:
  TaskMemOwner() = default;
  ~TaskMemOwner() { Release(); }
  TaskMemOwner(const TaskMemOwner&) = delete;
  TaskMemOwner& operator=(const TaskMemOwner&) = delete;

  // Allocates `size` zero-filled bytes; false when the allocator fails.
  bool Allocate(size_t size);
  void* get() const { return block_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(block_);
  }
  void HandOver() { handedOver_ = true; }
  void Release();

 private:
  void* block_ = nullptr;
  bool handedOver_ = false;
};

class VariantArrayOwner {
 public:
  VariantArrayOwner() = default;
  ~VariantArrayOwner() { Release(); }
  VariantArrayOwner(const VariantArrayOwner&) = delete;
  VariantArrayOwner& operator=(const VariantArrayOwner&) = delete;

  // Allocates `count` VARIANTs, each initialised empty; false on failure.
  bool Allocate(size_t count);
  VARIANT* get() const { return array_; }
  size_t count() const { return count_; }
  void HandOver() { handedOver_ = true; }
  // Clears every element, then frees the array.
  void Release();

 private:
  VARIANT* array_ = nullptr;
  size_t count_ = 0;
  bool handedOver_ = false;
};

// Whether `count` elements of `elementSize` bytes can be addressed at all
// (on 32-bit builds a 32-bit count times 16 bytes can overflow).
inline bool ArrayFits(uint64_t count, size_t elementSize) { return count <= SIZE_MAX / elementSize; }

// Allocates `count` elements of `elementSize` bytes, refusing products that
// overflow; null on failure.
void* AllocateArray(size_t count, size_t elementSize);

// ---- Item IDs -------------------------------------------------------------------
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

// ---- Times ------------------------------------------------------------------------
inline bool IsTimeGiven(const FILETIME& t) { return t.dwLowDateTime != 0 || t.dwHighDateTime != 0; }
inline uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME MakeFileTime(uint64_t v) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}
inline constexpr FILETIME kZeroTime = {0, 0};

// Turns a start and an end time into the walk's `from`, `to` and direction.
void OrderTimeRange(FILETIME start, FILETIME end, FILETIME* from, FILETIME* to, BOOL* forward);

// ---- Wildcard patterns ----------------------------------------------------------
// TRUE when the byte string `text` matches `pattern` as a whole: "*" any run
// of characters (empty included), "?" one character, "#" one digit '0'-'9',
// every other byte itself (folded to upper case on both sides when
// `caseSensitive` is 0). Both strings must be non-null. Time proportional to
// the product of the lengths at worst; allocates nothing.
BOOL MatchWildcard(const char* text, const char* pattern, BOOL caseSensitive);

// Runs `body`, turning an escaping exception into a result code: no
// exception leaves an entry point.
template <typename Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_QRKHDASHARED_H_
