// Raw reads of the close engine (CloseRawRead.h).
#include "CloseRawRead.h"

#include "QRKHDADataAccess.h"

namespace qrkclose {
namespace {

// Fetches raw values through the callback table and reduces them to whole seconds since 1970.
// ReadPeriodValues pages through one period, sorting each value into the bounding one before it or
// the samples inside it, while OldestRawTime asks for a single value to find where an item's
// history begins. Both hand the returned list to a ValueListOwner, which frees it on every return
// path.
constexpr uint64_t kEpochFileTime = 116444736000000000ull;

// Releases a raw read's result as its caller must: the VARIANTs, the three
// arrays and the record.
struct ValueListOwner {
  ValueList* list = nullptr;
  ~ValueListOwner() {
    if (list == nullptr) return;
    if (list->values != nullptr) {
      for (DWORD i = 0; i < list->count; ++i) VariantClear(&list->values[i]);
    }
    CoTaskMemFree(list->timeStamps);
    CoTaskMemFree(list->qualities);
    CoTaskMemFree(list->values);
    CoTaskMemFree(list);
  }
};

// A placeholder needs both the quality and a zero time stamp; it marks a bound that does not exist
// and must not become a sample.
bool IsNoBound(const ValueList& list, DWORD i) {
  return list.qualities[i] == QRKHDA_QUALITY_NOBOUND && list.timeStamps[i].dwLowDateTime == 0 &&
         list.timeStamps[i].dwHighDateTime == 0;
}

}  // namespace

FILETIME ToFileTime(int64_t t) {
  const uint64_t v = static_cast<uint64_t>(t) * 10000000ull + kEpochFileTime;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

int64_t FileTimeToSeconds(const FILETIME& ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (v >= kEpochFileTime) return static_cast<int64_t>((v - kEpochFileTime) / 10000000ull);
  // Rounds down, not toward zero: half a second before 1970 gives -1, so such a value still counts
  // as before a period starting at 0.
  return -static_cast<int64_t>((kEpochFileTime - v + 9999999ull) / 10000000ull);
}

HRESULT ReadPeriodValues(const tagQRKCloseCallback& table, const CloseItem& item, int64_t start,
                         int64_t end, PeriodValues& out) {
  out = PeriodValues{};
  int64_t cursor = start;
  BOOL bounds = TRUE;  // the first page brings the value before the period
  while (true) {
    ValueListOwner result;
    const HRESULT hr = table.pfnReadRaw(ToFileTime(cursor), ToFileTime(end), 0, bounds,
                                        item.wideId.c_str(), item.period, &result.list);
    if (FAILED(hr)) return hr;
    // The listed codes are positive, so FAILED does not catch them; a list that comes with one is
    // still scanned below.
    if (hr != S_OK && hr != kRawMoreData && hr != kRawNoData && hr != kRawItemNotFound &&
        hr != kRawPeriodNotFound) {
      return hr;
    }
    if (result.list == nullptr) return S_OK;
    const ValueList& list = *result.list;
    bool advanced = false;
    for (DWORD i = 0; i < list.count; ++i) {
      if (IsNoBound(list, i)) continue;
      Sample s;
      s.time = FileTimeToSeconds(list.timeStamps[i]);
      s.quality = list.qualities[i];
      s.numeric = VariantToDouble(list.values[i], &s.value);
      if (s.time < start) {
        out.previous = s;
      } else if (s.time < end && (out.samples.empty() || s.time > out.samples.back().time)) {
        out.samples.push_back(s);
        advanced = true;
      }
    }
    // A page that adds no sample must end the loop, as the cursor could not move and the same page
    // would be read again.
    if (hr != kRawMoreData || !advanced) return S_OK;
    // The next page after the last value taken, without bounds.
    cursor = out.samples.back().time + 1;
    bounds = FALSE;
    if (cursor >= end) return S_OK;
  }
}

HRESULT OldestRawTime(const tagQRKCloseCallback& table, const CloseItem& item, FILETIME from,
                      FILETIME to, std::optional<int64_t>& oldest) {
  oldest.reset();
  ValueListOwner result;
  const HRESULT hr =
      table.pfnReadRaw(from, to, 1, FALSE, item.wideId.c_str(), item.period, &result.list);
  if (hr == kRawNoData || hr == kRawItemNotFound || hr == kRawPeriodNotFound) return S_OK;
  // With a limit of one value, more data is an ordinary success here.
  if (hr != S_OK && hr != kRawMoreData) return hr;
  if (result.list != nullptr && result.list->count > 0 && !IsNoBound(*result.list, 0)) {
    oldest = FileTimeToSeconds(result.list->timeStamps[0]);
  }
  return S_OK;
}

}  // namespace qrkclose
