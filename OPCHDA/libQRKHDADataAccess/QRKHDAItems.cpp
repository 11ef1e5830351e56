// Item browsing and item attributes: the list of stored item IDs, read from
// the directory tree of the trend storage, and one attribute of an item from
// the trend historian engine.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QRKHDAShared.h"

namespace qrkhda {
namespace {

using WideView = std::basic_string_view<WCHAR>;

// ---- The bounded, sorted, duplicate-free list of item IDs --------------------
// Holds the `capacity` smallest distinct names offered so far, in ordinal
// UTF-16 order, whatever the order they come in. Each name is a
// CoTaskMemAlloc block that goes to the caller's array in the end; the tree
// never holds more than `capacity` names, and an insertion costs a
// logarithmic search (a name that sorts after a full list's last costs one
// comparison).
class ItemIdList {
 public:
  explicit ItemIdList(DWORD capacity) : capacity_(capacity) {}
  ~ItemIdList() {
    for (const Name& name : names_) CoTaskMemFree(name.text);
  }
  ItemIdList(const ItemIdList&) = delete;
  ItemIdList& operator=(const ItemIdList&) = delete;

  // Offers one name: 0, also when it is a duplicate or does not fit; or
  // E_OUTOFMEMORY.
  HRESULT Insert(WideView id) {
    if (capacity_ == 0) return S_OK;
    const bool full = names_.size() >= capacity_;
    if (full && !(id < View(*names_.rbegin()))) return S_OK;  // after the last, or the last itself
    auto place = names_.lower_bound(id);
    if (place != names_.end() && View(*place) == id) return S_OK;  // already listed

    auto* text = static_cast<WCHAR*>(AllocateArray(id.size() + 1, sizeof(WCHAR)));
    if (text == nullptr) return E_OUTOFMEMORY;
    std::memcpy(text, id.data(), id.size() * sizeof(WCHAR));
    text[id.size()] = 0;
    if (full) {
      // The last name leaves the list to make room.
      const auto last = std::prev(names_.end());
      CoTaskMemFree(last->text);
      if (place == last) place = names_.end();
      names_.erase(last);
    }
    try {
      names_.emplace_hint(place, Name{text, id.size()});
    } catch (...) {
      CoTaskMemFree(text);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  DWORD size() const { return static_cast<DWORD>(names_.size()); }

  // Puts the names, ascending, into `array` (room for size() entries); the
  // array owns them from then on.
  void MoveTo(WCHAR** array) {
    DWORD i = 0;
    for (const Name& name : names_) array[i++] = name.text;
    names_.clear();
  }

 private:
  struct Name {
    WCHAR* text;
    size_t length;
  };
  static WideView View(const Name& name) { return WideView(name.text, name.length); }
  struct Less {
    using is_transparent = void;
    bool operator()(const Name& a, const Name& b) const { return View(a) < View(b); }
    bool operator()(const Name& a, WideView b) const { return View(a) < b; }
    bool operator()(WideView a, const Name& b) const { return a < View(b); }
  };

  std::set<Name, Less> names_;
  DWORD capacity_;
};

// One item ID pattern of the filter: the caller's wide text for the equality
// test and its ANSI form for the wildcard match, converted once per call.
struct Pattern {
  WideView wide;
  std::string ansi;
};

// The ANSI form of a pattern; the empty string when it does not convert
// (the empty pattern matches no file name).
std::string PatternToAnsi(const WCHAR* pattern) {
  if (pattern == nullptr || pattern[0] == 0) return std::string();
  const int size = WideCharToMultiByte(CP_ACP, 0, pattern, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string ansi(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, pattern, -1, ansi.data(), size, nullptr, nullptr) != size) {
    return std::string();
  }
  ansi.resize(static_cast<size_t>(size) - 1);
  return ansi;
}

bool PassesPatterns(const char* fileName, WideView id, const std::vector<Pattern>& patterns) {
  for (const Pattern& pattern : patterns) {
    // Equality first: a pattern names a file holding '*', '?' or '#' itself.
    if (pattern.wide == id) return true;
    if (MatchWildcard(fileName, pattern.ansi.c_str(), TRUE)) return true;
  }
  return false;
}

// Whether the period directory to scan is known to be one of the store's:
// the search of the trend root found it (the root checked, the entry no
// link), or a filter named it and it is still to be checked.
enum class PeriodDirectory { kFoundBySearch, kNamedByFilter };

// Inserts the names of the files of one period directory that pass the
// patterns (all names when there are none). 0 or E_OUTOFMEMORY; a directory
// that cannot be searched, or that is a link, contributes nothing.
HRESULT ScanPeriodItems(const char* basePath, DWORD period, PeriodDirectory directory,
                        const std::vector<Pattern>& patterns, ItemIdList* list) {
  char search[MAX_PATH];
  if (QRVSGetTrFilePath(basePath, period, kKindTrend, "*.*", search) != 0) return S_OK;
  if (directory == PeriodDirectory::kNamedByFilter && !InStoreDirectories(search, 2)) return S_OK;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(search, &entry);
  if (find == INVALID_HANDLE_VALUE) return S_OK;
  HRESULT hr = S_OK;
  do {
    // Only what the resolution accepts is listed: plain files (the search
    // tells the entry's type, no status query is needed) whose names an
    // item ID names exactly.
    if (!IsItemFileEntry(entry)) continue;
    WCHAR wide[MAX_PATH];
    const size_t units = ItemIdOfFileName(entry.cFileName, wide);
    if (units == 0) continue;
    const WideView id(wide, units);
    if (!patterns.empty() && !PassesPatterns(entry.cFileName, id, patterns)) continue;
    hr = list->Insert(id);
    if (hr != S_OK) break;
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return hr;
}

HRESULT ScanAllPeriods(const char* basePath, const std::vector<Pattern>& patterns, ItemIdList* list) {
  char search[MAX_PATH];
  if (QRVSGetTrFilePath(basePath, 0, kKindDirectory, "Period*", search) != 0) return S_OK;
  if (!InStoreDirectories(search, 1)) return S_OK;  // a trend root that is a link
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(search, &entry);
  if (find == INVALID_HANDLE_VALUE) return S_OK;
  HRESULT hr = S_OK;
  do {
    const DWORD period = PeriodOfDirectoryEntry(entry);
    if (period == 0) continue;
    hr = ScanPeriodItems(basePath, period, PeriodDirectory::kFoundBySearch, patterns, list);
    if (hr != S_OK) break;
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return hr;
}

HRESULT ReadItemIDs(const BrowseFilter* filter, ItemIDList** result) {
  if (result == nullptr) return E_INVALIDARG;
  const DWORD entries = filter != nullptr ? filter->count : 0;
  if (entries != 0 && (filter->attributeIds == nullptr || filter->values == nullptr)) {
    return E_INVALIDARG;
  }

  // The filter: periods (VT_I4) and item ID patterns (VT_BSTR), in order;
  // every other entry is ignored.
  std::vector<DWORD> periods;
  std::vector<Pattern> patterns;
  for (DWORD i = 0; i < entries; ++i) {
    const VARIANT& value = filter->values[i];
    if (filter->attributeIds[i] == QRKHDA_BROWSE_ATTR_PERIOD && value.vt == VT_I4) {
      periods.push_back(static_cast<DWORD>(value.lVal));
    } else if (filter->attributeIds[i] == QRKHDA_BROWSE_ATTR_ITEMID && value.vt == VT_BSTR) {
      static const WCHAR kEmpty[1] = {0};
      const WCHAR* text = value.bstrVal != nullptr ? value.bstrVal : kEmpty;
      patterns.push_back(Pattern{WideView(text), PatternToAnsi(text)});
    }
  }

  const char* basePath = g_basePath.load(std::memory_order_acquire);
  const DWORD maxItems = g_maxItems.load(std::memory_order_relaxed);
  TaskMemOwner array;
  if (!ArrayFits(maxItems, sizeof(WCHAR*)) ||
      !array.Allocate(static_cast<size_t>(maxItems) * sizeof(WCHAR*))) {
    return E_OUTOFMEMORY;
  }
  ItemIdList list(maxItems);
  HRESULT hr = S_OK;
  if (periods.empty()) {
    hr = ScanAllPeriods(basePath, patterns, &list);
  } else {
    for (DWORD period : periods) {
      hr = ScanPeriodItems(basePath, period, PeriodDirectory::kNamedByFilter, patterns, &list);
      if (hr != S_OK) break;
    }
  }
  if (hr != S_OK) return hr;

  TaskMemOwner record;
  if (!record.Allocate(sizeof(ItemIDList))) return E_OUTOFMEMORY;
  ItemIDList* out = record.as<ItemIDList>();
  out->count = list.size();
  out->itemIds = array.as<WCHAR*>();
  out->reserved1 = 0;
  out->reserved2 = 0;
  list.MoveTo(out->itemIds);
  *result = out;
  array.HandOver();
  record.HandOver();
  return S_OK;
}

// ---- Item attributes -------------------------------------------------------------

HRESULT ReadAttribute(const WCHAR* itemId, DWORD period, DWORD attributeId,
                      AttributeValues** result) {
  if (result == nullptr) return E_INVALIDARG;
  AnsiItemName name;
  char path[MAX_PATH];
  HRESULT hr = ResolveItemId(itemId, kKindTrend, &period, &name, path);
  if (hr != S_OK) return hr;

  TaskMemOwner record;
  if (!record.Allocate(sizeof(AttributeValues))) return E_OUTOFMEMORY;
  AttributeValues* out = record.as<AttributeValues>();
  HRESULT* errors = nullptr;
  hr = QRKHDAGetItemProperties(period, itemId, 1, &attributeId, &out->values, &errors);
  if (FAILED(hr)) return hr;
  // The per-attribute code is not passed on; the value says what is known.
  CoTaskMemFree(errors);
  out->count = 1;
  out->timeStamps = nullptr;
  *result = out;
  record.HandOver();
  return S_OK;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadItemIDs(DWORD reserved, const BrowseFilter* filter,
                                               ItemIDList** result) {
  static constexpr char kName[] = "QRKHDAReadItemIDs";
  (void)reserved;
  TraceEntry(g_qrvsLogDefault, kName);
  const HRESULT hr = Guarded([&] { return ReadItemIDs(filter, result); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadAttribute(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                 DWORD period, DWORD attributeId,
                                                 AttributeValues** result) {
  static constexpr char kName[] = "QRKHDAReadAttribute";
  (void)start;  // attribute values carry no time
  (void)end;
  TraceEntry(g_qrvsLogDefault, kName);
  if (result != nullptr) *result = nullptr;
  const HRESULT hr = Guarded([&] { return ReadAttribute(itemId, period, attributeId, result); });
  return TraceExit(g_qrvsLogDefault, kName, hr);
}

}  // extern "C"
