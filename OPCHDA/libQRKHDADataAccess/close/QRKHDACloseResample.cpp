// Processed reads from trend data: values at fixed intervals, each grid time
// holding the latest raw value at or before it (stepped resampling), and the
// general processed read, which is not provided.
#include <ctime>

#include "QRKHDACloseShared.h"
#include "QRKHDARawData.h"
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

// Gives each grid time the quality and value of the latest raw entry at or
// before it, the earliest entry when none is: `runs` are the entries of the
// raw read with bounds of the grid's range (ReadBoundedEntries), in
// ascending time order, their records in `file`. A missing end bound
// stands for "no data from here on" and is stamped one second after the
// later of now and the last value read, so no grid time at or after a value
// that was read loses it. Only the entries a grid time holds are decoded. A
// value that cannot be made (out of memory) fails the read: an empty value
// with the raw quality would pass for data. 0, E_FAIL (a data type no
// value can have, as the raw read answers) or E_OUTOFMEMORY.
HRESULT HoldRawValues(bool forward, const CQRVSTrendFileAccess& file, const std::vector<EntryRun>& runs, DWORD n,
                      const FILETIME* grid, DWORD* qualities, VARIANT* values) {
  const uint16_t dataType = file.DataType();
  const uint16_t valueSize = file.ValueSize();
  if (!QRVSIsTrendValueType(dataType)) {
    for (const EntryRun& r : runs) {
      if (r.kind == Entry::kRecord) return E_FAIL;
    }
  }
  // The entry at run r, offset o: its record (null for a no-bound entry).
  auto recordAt = [&](size_t r, DWORD o) -> const uint8_t* {
    return runs[r].kind == Entry::kRecord ? file.RecordAt(runs[r].SlotAt(o)) : nullptr;
  };
  auto timeOf = [&](const uint8_t* record) {
    uint64_t t = 0;
    if (record != nullptr) RecordTimeToFileTime(RecordTimeAt(record), &t);
    return t;
  };
  auto qualityOf = [](const uint8_t* record) { return record != nullptr ? RecordQualityAt(record) : kQualityNoBound; };
  // The last entry counts as a missing end bound by its quality bit.
  const size_t lastRun = runs.size() - 1;
  const DWORD lastOffset = runs[lastRun].count - 1;
  const bool stamped = (qualityOf(recordAt(lastRun, lastOffset)) & kNoBoundBit) != 0;
  uint64_t stampTime = timeOf(recordAt(lastRun, lastOffset));
  if (stamped) {
    int64_t latest = static_cast<int64_t>(std::time(nullptr));
    int64_t seconds;
    const bool beforeLast = lastOffset > 0 || lastRun > 0;
    const uint8_t* before = lastOffset > 0 ? recordAt(lastRun, lastOffset - 1)
                            : lastRun > 0  ? recordAt(lastRun - 1, runs[lastRun - 1].count - 1)
                                           : nullptr;
    if (beforeLast && ToSeconds(MakeFileTime(timeOf(before)), &seconds) && seconds > latest) latest = seconds;
    FILETIME stamp;
    if (FromSeconds(latest + 1, &stamp)) stampTime = FileTimeValue(stamp);
  }
  // From the last entry back, as the grid times fall.
  size_t r = lastRun;
  DWORD o = lastOffset;
  const uint8_t* record = recordAt(r, o);
  uint64_t time = stampTime;
  bool atLast = true;
  DWORD lastStep = 1;
  for (DWORD visited = 0; visited < n; ++visited) {
    const DWORD j = forward ? n - 1 - visited : visited;
    const uint64_t t = FileTimeValue(grid[j]);
    while ((r > 0 || o > 0) && t < time) {
      const EntryRun& run = runs[r];
      if (!atLast && run.kind == Entry::kRecord && !run.newestFirst && o > 0) {
        // Times rise along the run: a search back from o for the last
        // record not later than t (stored times compare as their FILETIMEs
        // do), or its first record when none is. It tries first as far back
        // as the step before went (a grid over evenly spaced values finds
        // it in two looks), then gallops.
        const int64_t latest = LatestRecordTimeNotAfter(t);
        auto later = [&](DWORD k) { return RecordTimeAt(file.RecordAt(run.SlotAt(k))) > latest; };
        const DWORD from = o;
        DWORD lo = 0, hi = o;  // later(hi); !later(lo) once found
        const DWORD guess = hi - std::min(lastStep, hi);
        if (!later(guess)) {
          lo = guess;
          for (DWORD step = 1; lo + step < hi; step *= 2) {
            if (later(lo + step)) {
              hi = lo + step;
              break;
            }
            lo += step;
          }
        } else if (later(0)) {
          hi = 0;
        } else {
          hi = guess;
          for (DWORD step = 1; step <= hi; step *= 2) {
            if (!later(hi - step)) {
              lo = hi - step;
              break;
            }
            hi -= step;
          }
        }
        if (hi == 0) {
          o = 0;
        } else {
          while (hi - lo > 1) {
            const DWORD mid = lo + (hi - lo) / 2;
            if (later(mid)) {
              hi = mid;
            } else {
              lo = mid;
            }
          }
          o = lo;
        }
        lastStep = std::max<DWORD>(1, from - o);
        record = recordAt(r, o);
        time = timeOf(record);
        continue;
      }
      if (o > 0) {
        --o;
      } else {
        --r;
        o = runs[r].count - 1;
      }
      record = recordAt(r, o);
      time = timeOf(record);
      atLast = false;
    }
    qualities[j] = stamped && atLast ? QRKHDA_QUALITY_NODATA : qualityOf(record);
    if (record == nullptr) continue;  // an empty value
    if (TrendValueToVariant(dataType, record + kQRVSTrRecValue, valueSize, &values[j]) == E_OUTOFMEMORY) {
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
    // The arrays have room for the limit, as every value list of the close
    // historian has (their untouched entries stay zero and empty).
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

    // The raw read's entries, their values taken from the file only for
    // the grid times that hold them.
    CQRVSTrendFileAccess file;
    std::vector<EntryRun> runs;
    // The raw read with bounds, traced as the raw read it is on the trend
    // historian's log.
    code = RunEntryPoint(g_trendSession, "QRKHDAReadRaw",
                         [&] { return ReadBoundedEntries(lo, hi, itemId, period, &file, &runs); });
    if (code == S_OK && !runs.empty()) {
      code = HoldRawValues(forward, file, runs, kept, grid, blocks.Qualities(), blocks.Values());
    }
    if (file.fileImage != nullptr) code = CloseAfter(file, code);
    if (code != S_OK) return code;
    // A read that succeeds with nothing to hold leaves the grid without data.
    if (runs.empty()) return kNoData;

    return handOver(kept);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessed(void) {
  static constexpr char kName[] = "QRKHDAReadProcessed";
  return RunEntryPoint(g_closeSession, kName, [] { return E_NOTIMPL; });
}

}  // extern "C"
