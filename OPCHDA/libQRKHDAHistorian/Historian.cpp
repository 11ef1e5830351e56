// The trend historian engine: item configuration, the value cache and its
// write-out into the items' trend files.
//
// All state sits behind one mutex. Values handed in are encoded into their
// record form at once and cached per item; an item's cache is written out
// when it reaches kWriteOutCount values, when it is flushed, and at stop. A
// value that cannot be written stays cached (up to kCacheLimit values per
// item), so a file that is briefly unavailable loses nothing.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "HistorianConfig.h"
#include "QRKHDAHistorian.h"
#include "QRVCommon.h"
#include "QRVConfigText.h"
#include "QRVSTrendValue.h"
#include "QRVSvrCmn.h"

namespace {

constexpr HRESULT kItemNotFound = static_cast<HRESULT>(0x27216001);
constexpr size_t kWriteOutCount = 1024;
constexpr size_t kCacheLimit = 64 * 1024;
constexpr DWORD kReadWrite = 0xC0000000u;
constexpr const char* kConfigName = "Historian.conf";

// Ids of the error reports of the engine.
constexpr DWORD kReportConfigLine = 0x00480001;  // a configuration line was skipped
constexpr DWORD kReportWriteOut = 0x00480002;    // cached values could not be written

struct CachedRecord {
  int32_t time;
  DWORD quality;
};

struct Item {
  qrkh::ItemConfig config;
  std::string path;                  // the trend file
  std::vector<CachedRecord> records;
  std::vector<uint8_t> values;       // config.valueSize bytes per cached record
};

using PeriodItems = std::map<std::basic_string<WCHAR>, Item, std::less<>>;

std::mutex g_mutex;
bool g_started = false;
std::string g_basePath;
std::string g_configPath;
std::map<DWORD, PeriodItems> g_items;

void Report(DWORD id, const std::string& source, int line, HRESULT code, const std::string& text) {
  _QRVSetError(id, source.c_str(), line, code, text.c_str());
}

Item* FindItem(DWORD period, const WCHAR* itemId) {
  const auto periodIt = g_items.find(period);
  if (periodIt == g_items.end()) return nullptr;
  const auto it = periodIt->second.find(std::basic_string_view<WCHAR>(itemId));
  return it == periodIt->second.end() ? nullptr : &it->second;
}

// Writes the item's cached values into its trend file and drops those that
// were written. 0, or the code of what failed (the unwritten values stay).
HRESULT WriteOut(Item& item) {
  const size_t count = item.records.size();
  if (count == 0) return S_OK;
  CQRVSTrendFileAccess file;
  // Append-only: readers that keep what they read take the new records from
  // the head.
  HRESULT hr = file.Open(item.path.c_str(), 0, kReadWrite, kQRVSOpenExisting, kQRVSOpenAppendOnly);
  if (hr != S_OK) return hr;
  tagQRVSTrFileHead head;
  hr = file.ReadFileHead(&head);
  if (hr != S_OK) return hr;
  // The file may have been replaced by one of another shape since start.
  if (head.dataType != item.config.dataType || head.valueSize != item.config.valueSize) {
    return kQRVSBadFormat;
  }
  const uint16_t size = item.config.valueSize;
  tagQRVSTrFileDataRecVal rec{};
  rec.status = kQRVSStatusValid;
  size_t written = 0;
  for (; written < count; ++written) {
    rec.quality = item.records[written].quality;
    rec.recordTime = item.records[written].time;
    std::memcpy(rec.value, item.values.data() + written * size, size);
    hr = file.AppendRecord(&rec);
    if (hr != S_OK) break;
  }
  const HRESULT closed = file.Close();
  item.records.erase(item.records.begin(), item.records.begin() + static_cast<ptrdiff_t>(written));
  item.values.erase(item.values.begin(),
                    item.values.begin() + static_cast<ptrdiff_t>(written * size));
  return hr != S_OK ? hr : closed;
}

HRESULT StopLocked() {
  HRESULT first = S_OK;
  for (auto& [period, items] : g_items) {
    for (auto& [id, item] : items) {
      const size_t cached = item.records.size();
      const HRESULT hr = WriteOut(item);
      if (hr != S_OK) {
        Report(kReportWriteOut, item.path, 0, hr,
               "stop: " + std::to_string(item.records.size()) + " of " + std::to_string(cached) +
                   " cached values of item \"" + item.config.ansiId + "\" could not be written");
        if (first == S_OK) first = hr;
      }
    }
  }
  g_items.clear();
  g_basePath.clear();
  g_configPath.clear();
  g_started = false;
  return first;
}

// Makes sure the item's trend file exists with the configured value shape.
// An existing file is kept as it is; its record count may differ.
HRESULT PrepareFile(const Item& item, std::string& problem) {
  const qrkh::ItemConfig& c = item.config;
  struct stat st;
  if (stat(item.path.c_str(), &st) != 0) {
    const HRESULT created = QRVSCreateTrendFile(item.path.c_str(), c.dataType, c.valueSize,
                                                c.recordCount);
    if (created == S_OK) return S_OK;
    if (created != kQRVSFileExists) {
      problem = "trend file could not be created";
      return created;
    }
  }
  CQRVSTrendFileAccess file;
  HRESULT hr = file.Open(item.path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
  tagQRVSTrFileHead head{};
  if (hr == S_OK) hr = file.ReadFileHead(&head);
  if (hr != S_OK) {
    problem = "existing trend file cannot be used";
    return hr;
  }
  if (head.dataType != c.dataType || head.valueSize != c.valueSize) {
    problem = "existing trend file holds type " + std::to_string(head.dataType) + " size " +
              std::to_string(head.valueSize) + ", the configuration says type " +
              std::to_string(c.dataType) + " size " + std::to_string(c.valueSize);
    return kQRVSBadFormat;
  }
  return S_OK;
}

HRESULT StartLocked(const char* basePath) {
  std::string base(basePath);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string configPath = (base == "/" ? std::string() : base) + "/" + kConfigName;

  std::string text;
  const HRESULT read = qrvconfig::ReadConfigFile(configPath, text);
  if (FAILED(read)) return read;

  std::map<DWORD, PeriodItems> items;
  bool skipped = false;
  auto skip = [&](int line, HRESULT code, const std::string& why) {
    Report(kReportConfigLine, configPath, line, code, why);
    skipped = true;
  };

  qrvconfig::ForEachConfigLine(text, [&](const std::string& line, int lineNo) {
    qrkh::ItemConfig config;
    std::string error;
    if (!qrkh::ParseConfigLine(line, config, error)) {
      skip(lineNo, E_INVALIDARG, error);
      return;
    }
    if (config.period == 0) return;  // blank or comment
    config.line = lineNo;

    PeriodItems& period = items[config.period];
    const auto known = period.find(config.wideId);
    if (known != period.end()) {
      skip(lineNo, E_INVALIDARG,
           "item \"" + config.ansiId + "\" of period " + std::to_string(config.period) +
               " is already configured on line " + std::to_string(known->second.config.line));
      return;
    }

    Item item;
    char path[MAX_PATH];
    HRESULT hr = QRVSGetTrFilePath(base.c_str(), config.period, 2, config.ansiId.c_str(), path);
    if (hr == S_OK) hr = QRVSGetTrFilePath(base.c_str(), config.period, 1, config.ansiId.c_str(), path);
    if (hr != S_OK) {
      skip(lineNo, hr, "item \"" + config.ansiId + "\" gives no usable file path");
      return;
    }
    item.path = path;
    item.config = std::move(config);
    std::string problem;
    hr = PrepareFile(item, problem);
    if (hr != S_OK) {
      skip(lineNo, hr, "item \"" + item.config.ansiId + "\": " + problem);
      return;
    }
    std::basic_string<WCHAR> key = item.config.wideId;
    period.emplace(std::move(key), std::move(item));
  });
  for (auto it = items.begin(); it != items.end();) {
    it = it->second.empty() ? items.erase(it) : std::next(it);
  }

  g_items = std::move(items);
  g_basePath = base;
  g_configPath = configPath;
  g_started = true;
  return skipped ? S_FALSE : S_OK;
}

// A CoTaskMemAlloc copy of a wide string.
WCHAR* TaskMemCopy(const std::basic_string<WCHAR>& text) {
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = u'\0';
  return copy;
}

}  // namespace

extern "C" {

QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStart(const char* basePath) {
  if (basePath == nullptr || basePath[0] == '\0') return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    if (g_started) StopLocked();  // a restart: write out what is cached first
    return StartLocked(basePath);
  } catch (const std::bad_alloc&) {
    g_items.clear();
    g_started = false;
    return E_OUTOFMEMORY;
  }
}

QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStop(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    return g_started ? StopLocked() : S_OK;
  } catch (const std::bad_alloc&) {
    g_items.clear();
    g_started = false;
    return E_OUTOFMEMORY;
  }
}

QRKHDAHISTORIAN_API HRESULT QRKHDACacheFlush(DWORD period, const WCHAR* itemId) {
  if (itemId == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_started) return S_OK;
  HRESULT first = S_OK;
  for (auto& [p, items] : g_items) {
    if (period != 0 && p != period) continue;
    const auto it = items.find(std::basic_string_view<WCHAR>(itemId));
    if (it == items.end()) continue;
    const HRESULT hr = WriteOut(it->second);
    if (hr != S_OK && first == S_OK) first = hr;
  }
  return first;
}

QRKHDAHISTORIAN_API HRESULT QRKHDAPutValue(DWORD period, const WCHAR* itemId, int32_t time,
                                           DWORD quality, const VARIANT* value) {
  if (itemId == nullptr || value == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  Item* item = g_started ? FindItem(period, itemId) : nullptr;
  if (item == nullptr) return kItemNotFound;
  if (value->vt != item->config.dataType) return E_INVALIDARG;

  const uint16_t size = item->config.valueSize;
  uint8_t encoded[kQRVSTrMaxValueSize];
  try {
    // The record form, as every writer of trend records makes it.
    const HRESULT hr = QRVSEncodeTrendValue(value, size, encoded);
    if (hr != S_OK) return hr;
    if (item->records.size() >= kCacheLimit) {
      // Full of values that could not be written: try once more, else refuse.
      const HRESULT written = WriteOut(*item);
      if (written != S_OK) return written;
    }
    item->records.reserve(item->records.size() + 1);
    item->values.reserve(item->values.size() + size);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  item->records.push_back({time, quality});
  item->values.insert(item->values.end(), encoded, encoded + size);

  if (item->records.size() >= kWriteOutCount) {
    const size_t cached = item->records.size();
    const HRESULT written = WriteOut(*item);
    if (written != S_OK) {
      // The value is taken and stays cached; the next value retries.
      if (cached == kWriteOutCount) {
        try {
          Report(kReportWriteOut, item->path, 0, written,
                 "cached values of item \"" + item->config.ansiId + "\" could not be written");
        } catch (const std::bad_alloc&) {
          // the report is lost, the values are not
        }
      }
      return S_FALSE;
    }
  }
  return S_OK;
}

QRKHDAHISTORIAN_API HRESULT QRKOQueryTrendUpdateRates(DWORD* count, DWORD** rates) {
  if (count == nullptr || rates == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  const size_t n = g_items.size();  // periods with at least one item, ascending
  DWORD* array = nullptr;
  if (n > 0) {
    array = static_cast<DWORD*>(CoTaskMemAlloc(n * sizeof(DWORD)));
    if (array == nullptr) return E_OUTOFMEMORY;
    size_t i = 0;
    for (const auto& entry : g_items) array[i++] = entry.first;
  }
  *count = static_cast<DWORD>(n);
  *rates = array;
  return S_OK;
}

QRKHDAHISTORIAN_API HRESULT QRKOQueryTrendItems(DWORD period, DWORD* count, WCHAR*** itemIds) {
  if (count == nullptr || itemIds == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto periodIt = g_items.find(period);
  if (periodIt == g_items.end()) {
    *count = 0;
    *itemIds = nullptr;
    return S_OK;
  }
  const PeriodItems& items = periodIt->second;
  auto** array = static_cast<WCHAR**>(CoTaskMemAlloc(items.size() * sizeof(WCHAR*)));
  if (array == nullptr) return E_OUTOFMEMORY;
  size_t i = 0;
  for (const auto& entry : items) {
    array[i] = TaskMemCopy(entry.first);
    if (array[i] == nullptr) {
      while (i > 0) CoTaskMemFree(array[--i]);
      CoTaskMemFree(array);
      return E_OUTOFMEMORY;
    }
    ++i;
  }
  *count = static_cast<DWORD>(items.size());
  *itemIds = array;
  return S_OK;
}

}  // extern "C"

// ---- Item properties ---------------------------------------------------------

namespace {

// A BSTR of UTF-8 text; null when it cannot be made.
BSTR BstrFromUtf8(const std::string& text) {
  static const OLECHAR kEmpty[1] = {0};
  if (text.empty()) return SysAllocString(kEmpty);
  if (text.size() > 0x3FFFFFFFu) return nullptr;
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(units));
  if (out == nullptr) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out, units) != units) {
    SysFreeString(out);
    return nullptr;
  }
  return out;
}

// The configured item of `period` (0: the smallest period it is configured
// for); null when there is none. Sets *period to the one found.
Item* FindConfigured(DWORD* period, const WCHAR* itemId) {
  if (*period != 0) return FindItem(*period, itemId);
  for (auto& [p, items] : g_items) {  // ascending periods
    const auto it = items.find(std::basic_string_view<WCHAR>(itemId));
    if (it != items.end()) {
      *period = p;
      return &it->second;
    }
  }
  return nullptr;
}

// Fills value and code of one attribute. False when an allocation failed.
bool AnswerAttribute(DWORD attributeId, const WCHAR* itemId, const Item* item, HRESULT headResult,
                     const tagQRVSTrFileHead& head, VARIANT* value, HRESULT* code) {
  *code = S_OK;
  switch (attributeId) {
    case QRKHDA_ATTR_DATA_TYPE:
      if (headResult != S_OK) {
        *code = headResult;
        return true;
      }
      value->vt = VT_I2;
      value->iVal = static_cast<int16_t>(head.dataType);
      return true;
    case QRKHDA_ATTR_VALUE_SIZE:
      if (headResult != S_OK) {
        *code = headResult;
        return true;
      }
      value->vt = VT_I4;
      value->lVal = head.valueSize;
      return true;
    case QRKHDA_ATTR_DESCRIPTION:
    case QRKHDA_ATTR_ENG_UNITS:
      if (item == nullptr) {
        *code = QRKHDA_OPC_S_NODATA;  // recorded once, no longer configured
        return true;
      }
      value->bstrVal = BstrFromUtf8(attributeId == QRKHDA_ATTR_DESCRIPTION ? item->config.description
                                                                           : item->config.units);
      if (value->bstrVal == nullptr) return false;
      value->vt = VT_BSTR;
      return true;
    case QRKHDA_ATTR_ARCHIVING:
      value->vt = VT_BOOL;
      value->boolVal = item != nullptr ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case QRKHDA_ATTR_ITEMID:
      value->bstrVal = SysAllocString(itemId);
      if (value->bstrVal == nullptr) return false;
      value->vt = VT_BSTR;
      return true;
    default:
      *code = QRKHDA_OPC_E_UNKNOWNATTRID;
      return true;
  }
}

}  // namespace

extern "C" {

QRKHDAHISTORIAN_API HRESULT QRKHDAGetItemProperties(DWORD period, const WCHAR* itemId, DWORD count,
                                                    const DWORD* attributeIds, VARIANT** values,
                                                    HRESULT** errors) {
  if (itemId == nullptr || count == 0 || attributeIds == nullptr || values == nullptr ||
      errors == nullptr) {
    return E_INVALIDARG;
  }
  if (static_cast<uint64_t>(count) > SIZE_MAX / sizeof(VARIANT)) return E_OUTOFMEMORY;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_started) return QRKHDA_OPC_E_UNKNOWNITEMID;

  // The item: configured for the period, or at least a trend file there.
  const Item* item = FindConfigured(&period, itemId);
  if (period == 0) return QRKHDA_OPC_E_UNKNOWNITEMID;
  char path[MAX_PATH];
  if (item != nullptr) {
    std::snprintf(path, sizeof path, "%s", item->path.c_str());
  } else {
    char ansi[MAX_PATH];
    if (WideCharToMultiByte(CP_ACP, 0, itemId, -1, ansi, sizeof ansi, nullptr, nullptr) <= 0 ||
        QRVSGetTrFilePath(g_basePath.c_str(), period, 1, ansi, path) != S_OK) {
      return QRKHDA_OPC_E_UNKNOWNITEMID;
    }
    struct stat st;
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return QRKHDA_OPC_E_UNKNOWNITEMID;
  }

  // The data type and value size as the trend file records them.
  tagQRVSTrFileHead head{};
  HRESULT headResult;
  {
    CQRVSTrendFileAccess file;
    headResult = file.Open(path, 0, kQRVSGenericRead, kQRVSOpenExisting, 0);
    if (headResult == S_OK) headResult = file.ReadFileHead(&head);
  }

  auto* outValues = static_cast<VARIANT*>(CoTaskMemAlloc(count * sizeof(VARIANT)));
  auto* outErrors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
  if (outValues == nullptr || outErrors == nullptr) {
    CoTaskMemFree(outValues);
    CoTaskMemFree(outErrors);
    return E_OUTOFMEMORY;
  }
  for (DWORD i = 0; i < count; ++i) VariantInit(&outValues[i]);
  HRESULT result = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    if (!AnswerAttribute(attributeIds[i], itemId, item, headResult, head, &outValues[i],
                         &outErrors[i])) {
      for (DWORD k = 0; k < count; ++k) VariantClear(&outValues[k]);
      CoTaskMemFree(outValues);
      CoTaskMemFree(outErrors);
      return E_OUTOFMEMORY;
    }
    if (outErrors[i] != S_OK) result = S_FALSE;
  }
  *values = outValues;
  *errors = outErrors;
  return result;
}

}  // extern "C"
