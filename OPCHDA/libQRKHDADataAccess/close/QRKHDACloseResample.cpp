// Processed reads from trend data: values at fixed intervals, each grid time
// holding the latest raw value at or before it (stepped resampling), and the
// general processed read, which is not provided.
#include <ctime>

#include "QRKHDACloseShared.h"
#include "QRVValueTypes.h"

namespace qrkhda {
namespace {

// Quality bit of a bounding value that does not exist.
constexpr DWORD kNoBoundBit = 0x00100000u;

// Seconds of a FILETIME; false when it does not convert (before 1970, past
// the largest 32-bit time).
bool ToSeconds(const FILETIME& t, int64_t* seconds) {
  QRVSTime32 s;
  if (!QRVSFileTimeToTimeT(&t, &s)) return false;
  *seconds = static_cast<int64_t>(s);
  return true;
}

bool FromSeconds(int64_t seconds, FILETIME* t) {
  if (seconds < 0 || seconds > INT32_MAX) return false;
  const QRVSTime32 s = static_cast<QRVSTime32>(seconds);
  return QRVSTimeTToFileTime(&s, t) != FALSE;
}

// A value held in the VARIANT itself: copied by assignment, nothing to
// release.
bool IsPlainValue(VARTYPE vt) {
  const QRVValueType* t = QRVFindValueType(vt);
  return t != nullptr && t->valueClass != QRVValueClass::kText;
}

// Owns the record of a raw read until the resampling is done with it.
struct RawResult {
  ValueList* list = nullptr;
  ~RawResult() { QRKHDAFreeValueList(list); }
};

// The grid: `count` times from `first` on, `interval` seconds apart, written
// into `times` in the caller's direction (entry 0 is the earliest time when
// `forward`, the latest otherwise). E_FAIL when a time does not convert.
HRESULT BuildTimeGrid(int64_t first, DWORD interval, DWORD count, bool forward, FILETIME* times) {
  FILETIME t0, tLast;
  if (!FromSeconds(first, &t0) || !FromSeconds(first + static_cast<int64_t>(count - 1) * interval, &tLast)) {
    return E_FAIL;
  }
  // Whole seconds convert linearly: each step adds the interval in 100 ns.
  const uint64_t base = FileTimeValue(t0);
  const uint64_t step = static_cast<uint64_t>(interval) * 10000000u;
  for (DWORD k = 0; k < count; ++k) times[forward ? k : count - 1 - k] = MakeFileTime(base + k * step);
  return S_OK;
}

// Gives each grid time the quality and value of the latest raw value at or
// before it, the earliest raw value when none is. The raw values are in
// ascending time order; a missing end bound stands for "no data from here
// on" and is stamped one second after the later of now and the last value
// read, so no grid time at or after a value that was read loses it. A value that
// cannot be copied (out of memory) fails the read: an empty value with the
// raw quality would pass for data. 0 or E_OUTOFMEMORY.
HRESULT HoldRawValues(bool forward, ValueList* raw, DWORD n, const FILETIME* grid, DWORD* qualities,
                   VARIANT* values) {
  const DWORD m = raw->count;
  if ((raw->qualities[m - 1] & kNoBoundBit) != 0) {
    int64_t latest = static_cast<int64_t>(std::time(nullptr));
    int64_t seconds;
    if (m >= 2 && ToSeconds(raw->timeStamps[m - 2], &seconds) && seconds > latest) latest = seconds;
    FILETIME stamp;
    if (FromSeconds(latest + 1, &stamp)) raw->timeStamps[m - 1] = stamp;
    raw->qualities[m - 1] = QRKHDA_QUALITY_NODATA;
  }
  DWORD i = m - 1;
  for (DWORD visited = 0; visited < n; ++visited) {
    const DWORD j = forward ? n - 1 - visited : visited;
    const uint64_t t = FileTimeValue(grid[j]);
    while (i > 0 && t < FileTimeValue(raw->timeStamps[i])) --i;
    qualities[j] = raw->qualities[i];
    if (IsPlainValue(raw->values[i].vt)) {
      values[j] = raw->values[i];
    } else if (FAILED(VariantCopy(&values[j], &raw->values[i]))) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedTrend(FILETIME start, FILETIME end, DWORD interval,
                                                      const WCHAR* itemId, DWORD period, ValueList** result) {
  static constexpr char kName[] = "QRKHDAReadProcessedTrend";
  return RunEntryPoint(g_closeSession, kName, [&]() -> HRESULT {
    if (result == nullptr) return E_INVALIDARG;
    if (!IsTimeGiven(start) && !IsTimeGiven(end)) return E_INVALIDARG;
    const DWORD limit = g_numRecClose.load(std::memory_order_relaxed);
    ValueListBlocks blocks;
    if (blocks.Allocate(limit) != S_OK) return E_OUTOFMEMORY;
    const bool forward = CompareFileTime(&start, &end) <= 0;
    FILETIME lo = forward ? start : end;
    FILETIME hi = forward ? end : start;
    int64_t loSeconds, hiSeconds;
    if (interval == 0 || !ToSeconds(lo, &loSeconds) || !ToSeconds(hi, &hiSeconds)) return E_INVALIDARG;
    const uint32_t d = static_cast<uint32_t>(hiSeconds - loSeconds);
    const uint32_t n = d / interval + 1;
    const uint32_t r = d % interval;
    // A backward grid starts at the caller's start and steps down, so its
    // earliest time lies the remainder above the earlier end.
    int64_t first = loSeconds;
    if (!forward) {
      first += r;
      if (!FromSeconds(first, &lo)) return E_FAIL;
    }
    // A grid larger than the arrays keeps its first `limit` times in the
    // caller's direction, and the raw read covers only those.
    const bool cut = n > limit;
    const DWORD kept = cut ? limit : n;
    const auto handOver = [&](DWORD count) {
      blocks.HandOver(count, result);
      return cut ? kMoreData : S_OK;
    };
    if (kept == 0) return handOver(0);
    if (cut) {
      if (forward) {
        if (!FromSeconds(first + static_cast<int64_t>(kept - 1) * interval, &hi)) return E_FAIL;
      } else {
        first += static_cast<int64_t>(n - kept) * interval;
        if (!FromSeconds(first, &lo)) return E_FAIL;
      }
    }
    FILETIME* grid = blocks.Times();
    HRESULT code = BuildTimeGrid(first, interval, kept, forward, grid);
    if (code != S_OK) return code;

    RawResult raw;
    code = QRKHDAReadRaw(lo, hi, 0, TRUE, itemId, period, &raw.list);
    if (code != S_OK) return code;
    // A read that succeeds with nothing to hold leaves the grid without data.
    if (raw.list == nullptr || raw.list->count == 0) return kNoData;
    code = HoldRawValues(forward, raw.list, kept, grid, blocks.Qualities(), blocks.Values());
    if (code != S_OK) return code;

    return handOver(kept);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessed(void) {
  static constexpr char kName[] = "QRKHDAReadProcessed";
  return RunEntryPoint(g_closeSession, kName, [] { return E_NOTIMPL; });
}

}  // extern "C"
