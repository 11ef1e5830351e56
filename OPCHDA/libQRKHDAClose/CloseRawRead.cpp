// Raw reads of the close engine (CloseRawRead.h).
#include "CloseRawRead.h"

#include "QRKHDADataAccess.h"
#include "QRVValueTypes.h"

namespace qrkclose {
namespace {


// Releases a raw read's result as its caller must.
struct ValueListOwner {
  ValueList* list = nullptr;
  // Runs on each way out of Read, so the samples must hold copies and never point into the list.
  ~ValueListOwner() { QRKHDAFreeValueList(list); }
};

// Both marks are needed: an entry with this quality but a nonzero time stays a sample.
bool IsNoBound(const ValueList& list, DWORD i) {
  return list.qualities[i] == QRKHDA_QUALITY_NOBOUND && list.timeStamps[i].dwLowDateTime == 0 &&
         list.timeStamps[i].dwHighDateTime == 0;
}

// One raw read from `start` towards `end` (backward when start is later).
HRESULT Read(const tagQRKCloseCallback& table, const CloseItem& item, int64_t start, int64_t end,
             DWORD numValues, bool bounds, RawPage& page) {
  // Cleared before the call, so a failed or empty read leaves no samples of an earlier page.
  page = RawPage{};
  ValueListOwner result;
  const HRESULT hr = table.pfnReadRaw(ToFileTime(start), ToFileTime(end), numValues,
                                      bounds ? TRUE : FALSE, item.wideId.c_str(), item.period,
                                      &result.list);
  if (hr == kRawNoData) return S_OK;
  // Codes are compared exactly because "more data" and "no data" are positive HRESULTs, which
  // SUCCEEDED would accept just like S_OK.
  if (hr != S_OK && hr != kRawMoreData) return hr;
  page.more = hr == kRawMoreData;
  if (result.list == nullptr) return S_OK;
  const ValueList& list = *result.list;
  page.samples.reserve(list.count);
  for (DWORD i = 0; i < list.count; ++i) {
    if (IsNoBound(list, i)) continue;
    Sample s;
    s.time = FileTimeToSeconds(list.timeStamps[i]);
    s.quality = list.qualities[i];
    // Strings and other types that are no number take no part in the aggregates.
    s.numeric = QRVValueAsDouble(list.values[i], &s.value);
    // A value that is no number is still kept, so its time can be the one NewestRawTime answers.
    page.samples.push_back(s);
  }
  return S_OK;
}

}  // namespace

FILETIME ToFileTime(int64_t t) {
  const uint64_t v = static_cast<uint64_t>(t) * 10000000ull + QRK_FILETIME_OF_1970;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

int64_t FileTimeToSeconds(const FILETIME& ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (v >= QRK_FILETIME_OF_1970) return static_cast<int64_t>((v - QRK_FILETIME_OF_1970) / 10000000ull);
  // Rounds down to the earlier second, as plain division would cut towards zero: one tick before
  // 1970 gives (1 + 9999999) / 10000000 = 1, so -1 and not 0.
  return -static_cast<int64_t>((QRK_FILETIME_OF_1970 - v + 9999999ull) / 10000000ull);
}

HRESULT ReadRawPage(const tagQRKCloseCallback& table, const CloseItem& item, int64_t from,
                    int64_t to, bool bounds, RawPage& page) {
  return Read(table, item, from, to, 0, bounds, page);
}

HRESULT NewestRawTime(const tagQRKCloseCallback& table, const CloseItem& item, int64_t from,
                      int64_t to, std::optional<int64_t>& newest) {
  newest.reset();
  RawPage page;
  // The later end goes first, so the read runs backward and its single value is the newest; Read
  // turns the "more data" answer this limit can bring into S_OK.
  const HRESULT hr = Read(table, item, to, from, 1, false, page);
  if (hr == S_OK && !page.samples.empty()) newest = page.samples.front().time;
  return hr;
}

}  // namespace qrkclose
