// Item browsing and item attributes: the list of stored item IDs, read from
// the directory tree of the trend storage, and one attribute of an item from
// the trend historian engine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QRKHDAResolve.h"
#include "QRKHDAResultLists.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"
#include "QRKHDAWildcard.h"

namespace qrkhda {
namespace {

using WideView = std::basic_string_view<WCHAR>;

// ---- The bounded, sorted, duplicate-free list of item IDs --------------------
// Keeps the `capacity` smallest distinct names offered, in ordinal UTF-16
// order, whatever the order they come in. Names are gathered into one text
// buffer and sorted in batches: when twice `capacity` are held, they are
// sorted, duplicates dropped and only the `capacity` smallest kept, and from
// then on a name that sorts after the last of those is refused at once (one
// comparison). So the list never holds more than twice `capacity` names,
// and the caller's blocks are allocated only for the names that are
// listed: one CoTaskMemAlloc block each, made by MoveTo.
class ItemIdList {
 public:
  explicit ItemIdList(DWORD capacity) : capacity_(capacity) {}

  // Offers one name: 0, also when it is a duplicate or does not fit; or
  // E_OUTOFMEMORY.
  HRESULT Insert(WideView id) {
    if (capacity_ == 0) return S_OK;
    if (pruned_ && !(id < cutoff_)) return S_OK;  // after the last kept, or the last itself
    try {
      if (names_.size() >= 2 * static_cast<size_t>(capacity_)) Prune();
      if (pruned_ && !(id < cutoff_)) return S_OK;
      names_.push_back(Name{0, text_.size(), id.size()});
      text_.append(id);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // Sorts what is held and keeps the `capacity` smallest distinct names:
  // 0 or E_OUTOFMEMORY. Call once all names are offered, before size().
  HRESULT Finish() {
    try {
      Prune();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  DWORD size() const { return static_cast<DWORD>(names_.size()); }

  // Puts the names, ascending, into `array` (room for size() entries), each
  // in a CoTaskMemAlloc block the array owns from then on: 0, or
  // E_OUTOFMEMORY with the blocks made so far freed and `array` untouched
  // past them.
  HRESULT MoveTo(WCHAR** array) const {
    for (DWORD i = 0; i < names_.size(); ++i) {
      const WideView id = View(names_[i]);
      auto* text = static_cast<WCHAR*>(AllocateArray(id.size() + 1, sizeof(WCHAR)));
      if (text == nullptr) {
        for (DWORD k = 0; k < i; ++k) CoTaskMemFree(array[k]);
        return E_OUTOFMEMORY;
      }
      std::memcpy(text, id.data(), id.size() * sizeof(WCHAR));
      text[id.size()] = 0;
      array[i] = text;
    }
    return S_OK;
  }

 private:
  struct Name {
    uint64_t key;   // four code units of the name, for the sort
    size_t offset;  // in text_
    size_t length;
  };
  WideView View(const Name& name) const { return WideView(text_.data() + name.offset, name.length); }

  // Code units 4 * depth to 4 * depth + 3 of a name, the first in the top
  // bits, units past its end 0 (no name holds a 0 unit): keys order as the
  // names' ordinal UTF-16 order does, four units at a time.
  uint64_t KeyAt(const Name& name, size_t depth) const {
    uint64_t key = 0;
    const size_t first = depth * 4;
    for (size_t i = 0; i < 4; ++i) {
      const size_t unit = first + i;
      const uint64_t value = unit < name.length ? static_cast<uint16_t>(text_[name.offset + unit]) : 0;
      key |= value << (48 - 16 * i);
    }
    return key;
  }

  // Sorts names [begin, end), equal in their first 4 * depth units, by the
  // next four (a plain integer sort, no reach into the text per comparison),
  // then each run that still ties, by the four after. Comparing whole names
  // instead costs a walk over their common prefix at every comparison.
  void SortFrom(size_t begin, size_t end, size_t depth) {
    if (end - begin < 2) return;
    for (size_t i = begin; i < end; ++i) names_[i].key = KeyAt(names_[i], depth);
    std::sort(names_.begin() + begin, names_.begin() + end,
              [](const Name& a, const Name& b) { return a.key < b.key; });
    const size_t reached = (depth + 1) * 4;
    for (size_t run = begin; run < end;) {
      size_t next = run + 1;
      bool longer = names_[run].length > reached;
      while (next < end && names_[next].key == names_[run].key) {
        longer = longer || names_[next].length > reached;
        ++next;
      }
      // A run whose names all end within these units is one name, repeated.
      if (longer) SortFrom(run, next, depth + 1);
      run = next;
    }
  }

  // Sorted, duplicate-free, at most `capacity` names, and the text buffer
  // holding only theirs. Throws std::bad_alloc.
  void Prune() {
    SortFrom(0, names_.size(), 0);
    names_.erase(std::unique(names_.begin(), names_.end(),
                             [this](const Name& a, const Name& b) { return View(a) == View(b); }),
                 names_.end());
    if (names_.size() > capacity_) names_.resize(capacity_);
    std::basic_string<WCHAR> kept;
    kept.reserve(text_.size());
    for (Name& name : names_) {
      const WideView id = View(name);
      name.offset = kept.size();
      kept.append(id);
    }
    text_.swap(kept);
    if (!names_.empty() && names_.size() == capacity_) {
      pruned_ = true;
      cutoffText_.assign(View(names_.back()));
      cutoff_ = cutoffText_;
    }
  }

  std::basic_string<WCHAR> text_;  // the names held, one after another
  std::vector<Name> names_;
  std::basic_string<WCHAR> cutoffText_;
  WideView cutoff_;     // the last kept name once the list is full
  bool pruned_ = false;  // full: a name must sort before cutoff_ to enter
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

// Inserts the names of the files of one period directory that pass the
// patterns (all names when there are none). 0 or E_OUTOFMEMORY; a directory
// that cannot be searched, or that is a link, contributes nothing.
HRESULT ScanPeriodItems(const char* basePath, DWORD period, const std::vector<Pattern>& patterns,
                        ItemIdList* list) {
  char path[MAX_PATH];
  if (QRVSGetTrFilePath(basePath, period, kKindDirectory, nullptr, path) != 0) return S_OK;
  // The entries with the types the directory read tells: a status query
  // per entry would cost more than the read itself. No link below the base
  // path is followed on the way.
  void* dir = QRVSOpenStoreDirectory(path);
  if (dir == nullptr) return S_OK;
  HRESULT hr = S_OK;
  QRKDirectoryEntry entry;
  while (QRKReadDirectory(dir, &entry) == 1) {
    // Only what the resolution accepts is listed: plain files (no
    // directory, link or device) whose names an item ID names exactly.
    if (entry.type != QRK_FILE_TYPE_REGULAR) continue;
    WCHAR wide[MAX_PATH];
    const size_t units = ItemIdOfFileName(entry.name, wide);
    if (units == 0) continue;
    const WideView id(wide, units);
    if (!patterns.empty() && !PassesPatterns(entry.name, id, patterns)) continue;
    hr = list->Insert(id);
    if (hr != S_OK) break;
  }
  QRKCloseDirectory(dir);
  return hr;
}

HRESULT ScanAllPeriods(const char* basePath, const std::vector<Pattern>& patterns, ItemIdList* list) {
  char root[MAX_PATH];
  if (QRVSGetTrFilePath(basePath, 0, kKindDirectory, nullptr, root) != 0) return S_OK;
  // A trend root that is a link is not opened.
  void* dir = QRVSOpenStoreDirectory(root);
  if (dir == nullptr) return S_OK;
  HRESULT hr = S_OK;
  QRKDirectoryEntry entry;
  while (QRKReadDirectory(dir, &entry) == 1) {
    const DWORD period = PeriodOfDirectoryEntry(entry);
    if (period == 0) continue;
    hr = ScanPeriodItems(basePath, period, patterns, list);
    if (hr != S_OK) break;
  }
  QRKCloseDirectory(dir);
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
      hr = ScanPeriodItems(basePath, period, patterns, &list);
      if (hr != S_OK) break;
    }
  }
  if (hr == S_OK) hr = list.Finish();
  if (hr != S_OK) return hr;

  WCHAR** ids = array.as<WCHAR*>();
  hr = list.MoveTo(ids);
  if (hr != S_OK) return hr;
  TaskMemOwner record;
  if (!record.Allocate(sizeof(ItemIDList))) {
    for (DWORD i = 0; i < list.size(); ++i) CoTaskMemFree(ids[i]);
    return E_OUTOFMEMORY;
  }
  ItemIDList* out = record.as<ItemIDList>();
  out->count = list.size();
  out->itemIds = ids;
  out->reserved1 = 0;
  out->reserved2 = 0;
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
  return RunEntryPoint(g_trendSession, kName, [&] { return ReadItemIDs(filter, result); });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadAttribute(FILETIME start, FILETIME end, const WCHAR* itemId,
                                                 DWORD period, DWORD attributeId,
                                                 AttributeValues** result) {
  static constexpr char kName[] = "QRKHDAReadAttribute";
  (void)start;  // attribute values carry no time
  (void)end;
  return RunEntryPoint(g_trendSession, kName, [&] {
    if (result != nullptr) *result = nullptr;
    return ReadAttribute(itemId, period, attributeId, result);
  });
}

}  // extern "C"
