// One pass of the close engine (ClosePass.h).
//
// For an item and kind the pass reads the raw values after the newest close
// stored, in the raw read's pages, and writes one record for each completed
// period that holds values, as soon as a value of a later period (or the
// end of the values) shows that the period is complete. So its cost follows
// the raw values read and the records written, never the number of periods
// between them: a year of history imported from long ago is closed without
// a record for each empty period up to now, which would wrap the ring over
// the closes that hold values.
#include "ClosePass.h"

#include <sys/stat.h>

#include <optional>

#include "CloseRawRead.h"
#include "QRVSvrLog.h"

namespace qrkclose {
namespace {

constexpr DWORD kLayerTimer = 0x06000000;  // "Timmer Thread"
constexpr int kTraceLevel = 3;
constexpr HRESULT kAborted = QRKHDA_CLOSE_E_ABORTED;

// The aggregates of a record with COUNT > 0, all of which the engine writes.
constexpr uint32_t kFullRecord = kQRKCloseStoredAggregates;
constexpr uint32_t kTimeAggregates = (1u << kQRKAggTimeAverage) | (1u << kQRKAggTotal);

uint32_t HeldAggregates(const CQRKCloseDataRec& rec) {
  uint32_t held = 0;
  for (const QRKCloseAggregate& a : kQRKCloseAggregates) {
    if (!a.stored) continue;
    VARIANT v;
    VariantInit(&v);
    if (rec.GetDataByAgrID(a.id, &v) == S_OK) held |= 1u << a.id;
  }
  return held;
}

// Where a pass begins for one item and kind.
struct Resume {
  int64_t next = 0;      // start of the first period that may need a record
  uint32_t ringRecords = 0;
};

// The newest valid close stored at or before `now`. A record written later
// supersedes, from its time on, every record written before it, so the
// newest valid record in write order is that close whenever its time is not
// after `now`; only a file whose newest record lies ahead of `now` is asked
// back through the table (the library's read of the stored closes).
HRESULT NewestStoredClose(const PassContext& c, const CloseItem& item, CloseKind kind,
                          const ClosePath& file, std::optional<CQRKCloseDataRec>& newest,
                          uint32_t& ringRecords) {
  newest.reset();
  {
    CQRKHDACloseDataFile f;
    HRESULT hr = f.Open(file.path, kQRKCloseGenericRead, kQRKCloseOpenExisting, file.fileType);
    if (hr != S_OK) return hr;
    ringRecords = f.RecordCount();
    DWORD recordNo = 0;
    if (!f.GetBaseRecordNo(&recordNo, kQRKCloseStatusValid)) return f.Close();
    CQRKCloseDataRec rec{};
    hr = f.ReadRecord(recordNo, &rec);
    const HRESULT closed = f.Close();
    if (hr != S_OK) return hr;
    if (closed != S_OK) return closed;
    if (rec.closeTime >= 0 && rec.closeTime <= c.now) {
      newest = rec;
      return S_OK;
    }
  }
  CQRKCloseDataRec* records = nullptr;
  DWORD count = 0;
  const HRESULT hr = c.table->pfnReadProcessedCloseAll(
      ToFileTime(c.now), ToFileTime(0), item.wideId.c_str(), item.period,
      kCloseKindValues[static_cast<int>(kind)], kQRKCloseStatusValid, &records, &count);
  if (hr == kRawNoData) return S_OK;
  if (hr != S_OK) return hr;
  // A backward read: the newest first.
  if (records != nullptr && count > 0) newest = records[0];
  CoTaskMemFree(records);
  return S_OK;
}

HRESULT FindResume(const PassContext& c, const CloseItem& item, CloseKind kind,
                   const ClosePath& file, Resume& r) {
  std::optional<CQRKCloseDataRec> newest;
  HRESULT hr = NewestStoredClose(c, item, kind, file, newest, r.ringRecords);
  if (hr != S_OK) return hr;
  if (!newest) {
    r.next = 0;  // nothing closed yet: from the oldest raw value on
  } else if (IsUnfinishedClose(kind, *newest)) {
    r.next = newest->closeTime;  // its period again
  } else {
    r.next = NextPeriodStart(kind, PeriodStart(kind, newest->closeTime));
  }
  return S_OK;
}

// Writes the records of one item and kind. The close file stays open while
// the records of one page of raw values are written, so the write-back
// (and the lock that keeps readers out) is paid once a page.
class RecordWriter {
 public:
  RecordWriter(const ClosePath& file) : file_(file) {}
  ~RecordWriter() { Flush(); }

  HRESULT Write(int32_t time, const PeriodAggregates& a) {
    if (!open_) {
      const HRESULT hr =
          f_.Open(file_.path, kQRKCloseGenericReadWrite, kQRKCloseOpenExisting, file_.fileType);
      if (hr != S_OK) return hr;
      open_ = true;
    }
    CloseRecordValues r = RecordValuesOf(a);
    return f_.WriteRecord(time, a.quality, r.count, r.ids, r.values);
  }
  // Writes back what was written; 0, or the close's code.
  HRESULT Flush() {
    if (!open_) return S_OK;
    open_ = false;
    return f_.Close();
  }

 private:
  const ClosePath& file_;
  CQRKHDACloseDataFile f_;
  bool open_ = false;
};

struct KindRun {
  const PassContext& c;
  const CloseItem& item;
  CloseKind kind;
  tagQRKClosePassProgress progress{};
  DWORD* closed;
  bool begun = false;

  void Report(DWORD event) const {
    if (c.progress != nullptr) {
      tagQRKClosePassProgress copy = progress;
      copy.event = event;
      c.progress(c.progressContext, &copy);
    }
  }
};

// The plan, once the oldest value to close is known. The span reaches at
// most to the last completed period; only when that could be more than the
// ring holds is the newest value looked up, to say exactly.
HRESULT BeginPlan(KindRun& run, int64_t oldest, int64_t closeEnd) {
  run.begun = true;
  int64_t newest = closeEnd - 1;
  int64_t spanned = PeriodsFromTo(run.kind, oldest, newest);
  if (spanned > run.progress.ringRecords) {
    std::optional<int64_t> found;
    const HRESULT hr = NewestRawTime(*run.c.table, run.item, oldest, closeEnd - 1, found);
    if (hr != S_OK) return hr;
    if (found) newest = *found;
    spanned = PeriodsFromTo(run.kind, oldest, newest);
  }
  run.progress.firstPeriod = static_cast<int32_t>(PeriodStart(run.kind, oldest));
  run.progress.lastPeriod = static_cast<int32_t>(PeriodStart(run.kind, newest));
  run.progress.periodsSpanned = static_cast<DWORD>(spanned);
  run.Report(kQRKClosePassBegin);
  return S_OK;
}

// The period that starts at `start`, whose values are `samples`, with
// `previous` the value before it: computed, written, reported.
HRESULT ClosePeriod(KindRun& run, RecordWriter& writer, int64_t start,
                    const std::optional<Sample>& previous, const std::vector<Sample>& samples) {
  if (run.c.stopping->load()) return kAborted;
  const int64_t end = NextPeriodStart(run.kind, start);
  const PeriodAggregates a =
      ComputePeriodAggregates(start, end, previous ? &*previous : nullptr, samples);
  const HRESULT hr = writer.Write(static_cast<int32_t>(start), a);
  if (hr != S_OK) return hr;
  ++*run.closed;
  ++run.progress.recordsWritten;
  run.progress.closeTime = static_cast<int32_t>(start);
  run.Report(kQRKClosePassRecord);
  return S_OK;
}

// Reads the raw values of [next, closeEnd) page after page, the first page
// with the value before `next`, and closes each period that holds some, in
// time order.
HRESULT CloseValues(KindRun& run, RecordWriter& writer, int64_t next, int64_t closeEnd) {
  std::optional<Sample> previous;  // the last value before the pending period
  std::vector<Sample> pending;     // the values of the period not yet closed
  int64_t pendingStart = 0;
  int64_t cursor = next;
  bool bounds = true;
  while (true) {
    RawPage page;
    HRESULT hr = ReadRawPage(*run.c.table, run.item, cursor, closeEnd - 1, bounds, page);
    if (hr != S_OK) return hr;
    bool advanced = false;
    for (const Sample& s : page.samples) {
      if (s.time < next) {
        previous = s;
        continue;
      }
      if (s.time >= closeEnd) continue;
      if (!pending.empty() && s.time <= pending.back().time) continue;  // already taken
      if (!run.begun && (hr = BeginPlan(run, s.time, closeEnd)) != S_OK) return hr;
      const int64_t start = PeriodStart(run.kind, s.time);
      if (!pending.empty() && start != pendingStart) {
        // A value of a later period: the pending one is complete.
        hr = ClosePeriod(run, writer, pendingStart, previous, pending);
        if (hr != S_OK) return hr;
        previous = pending.back();
        pending.clear();
      }
      if (pending.empty()) pendingStart = start;
      pending.push_back(s);
      advanced = true;
    }
    // Each page's records are written back before the next is read.
    hr = writer.Flush();
    if (hr != S_OK) return hr;
    if (!page.more || !advanced) break;
    cursor = pending.back().time + 1;  // the next page after the last value taken
    bounds = false;
    if (cursor >= closeEnd) break;
    if (run.c.stopping->load()) return kAborted;
  }
  if (!pending.empty()) {
    const HRESULT hr = ClosePeriod(run, writer, pendingStart, previous, pending);
    if (hr != S_OK) return hr;
  }
  return writer.Flush();
}

HRESULT CloseItemKind(const PassContext& c, const CloseItem& item, DWORD itemIndex,
                      CloseKind kind, DWORD* closed) {
  ClosePath file;
  HRESULT hr = ClosePathOf(c.basePath, item, kind, file);
  if (hr != S_OK) return hr;
  hr = EnsureCloseFile(file, c.config->recordCounts[static_cast<int>(kind)]);
  if (hr != S_OK) return hr;

  Resume resume;
  hr = FindResume(c, item, kind, file, resume);
  if (hr != S_OK) return hr;
  // Periods that have ended by `now` start before the period that holds it.
  const int64_t closeEnd = PeriodStart(kind, c.now);
  if (resume.next >= closeEnd) return S_OK;

  KindRun run{c, item, kind, {}, closed};
  run.progress.itemId = item.ansiId.c_str();
  run.progress.itemIndex = itemIndex;
  run.progress.itemCount = static_cast<DWORD>(c.config->items.size());
  run.progress.closeKind = kCloseKindValues[static_cast<int>(kind)];
  run.progress.ringRecords = resume.ringRecords;
  RecordWriter writer(file);
  hr = CloseValues(run, writer, resume.next, closeEnd);
  const HRESULT flushed = writer.Flush();
  if (hr == S_OK) hr = flushed;
  if (run.begun) {
    run.progress.code = hr;
    run.Report(kQRKClosePassEnd);
  }
  return hr;
}

}  // namespace

HRESULT ClosePathOf(const std::string& basePath, const CloseItem& item, CloseKind kind,
                    ClosePath& out) {
  HRESULT hr = QRKHDACloseKindToCloseFileType(kCloseKindValues[static_cast<int>(kind)], &out.fileType);
  if (hr != S_OK) return hr;
  return QRKHDAGetCloseFilePath(basePath.c_str(), out.fileType, item.ansiId.c_str(), out.path);
}

HRESULT EnsureCloseFile(const ClosePath& file, uint32_t recordCount) {
  struct stat st;
  if (lstat(file.path, &st) == 0) return S_OK;
  return QRKHDACreateCloseFile(file.path, file.fileType, recordCount);
}

CloseRecordValues RecordValuesOf(const PeriodAggregates& a) {
  CloseRecordValues r;
  // Each in the aggregate's own type (kQRKCloseAggregates).
  auto put = [&r](DWORD id, double value) {
    VARIANT& v = r.values[r.count];
    VariantInit(&v);
    QRKCloseAggregateVariant(*QRKCloseFindStoredAggregate(id), value, &v);
    r.ids[r.count++] = id;
  };
  put(kQRKAggCount, a.count);
  if (a.count > 0) {
    put(kQRKAggAverage, a.average);
    put(kQRKAggMinimum, a.minimum);
    put(kQRKAggMaximum, a.maximum);
    put(kQRKAggStart, a.start);
    put(kQRKAggEnd, a.end);
    put(kQRKAggDelta, a.delta);
    put(kQRKAggMinimumActualTime, QRKCloseTimeToOleDate(static_cast<int32_t>(a.minimumTime)));
    put(kQRKAggMaximumActualTime, QRKCloseTimeToOleDate(static_cast<int32_t>(a.maximumTime)));
  }
  if (a.hasTimeAverage) {
    put(kQRKAggTimeAverage, a.timeAverage);
    put(kQRKAggTotal, a.total);
  }
  return r;
}

bool IsUnfinishedClose(CloseKind kind, const CQRKCloseDataRec& rec) {
  if (rec.closeTime < 0 || PeriodStart(kind, rec.closeTime) != rec.closeTime) return false;
  if (rec.quality != kCloseQualityGood && rec.quality != kCloseQualityUncertain &&
      rec.quality != kCloseQualityNoData) {
    return false;
  }
  const uint32_t held = HeldAggregates(rec);
  if ((held & (1u << kQRKAggCount)) == 0) return false;
  VARIANT count;
  VariantInit(&count);
  rec.GetDataByAgrID(kQRKAggCount, &count);
  if (count.lVal > 0) return held != kFullRecord;
  // COUNT 0: no value aggregates; the time average and total come together.
  const uint32_t time = held & kTimeAggregates;
  return time != 0 && time != kTimeAggregates;
}

HRESULT RunPass(const PassContext& c, std::vector<HRESULT>& reported, DWORD* closed) {
  reported.resize(c.config->items.size() * kCloseKindCount, S_OK);
  HRESULT first = S_OK;
  for (size_t i = 0; i < c.config->items.size(); ++i) {
    const CloseItem& item = c.config->items[i];
    for (int k = 0; k < kCloseKindCount; ++k) {
      if (!item.kinds[k]) continue;
      if (c.stopping->load()) return kAborted;
      const CloseKind kind = static_cast<CloseKind>(k);
      const HRESULT hr = CloseItemKind(c, item, static_cast<DWORD>(i), kind, closed);
      if (hr == kAborted) return hr;
      HRESULT& last = reported[i * kCloseKindCount + k];
      if (hr != S_OK && hr != last) {
        g_qrvsLogDefault.PutLogString(kTraceLevel, kLayerTimer,
                                      "Close Error Item=%s, Kind=%s, Code=0x%08X",
                                      item.ansiId.c_str(), CloseKindName(kind),
                                      static_cast<unsigned>(hr));
      }
      last = hr;
      if (hr != S_OK && first == S_OK) first = hr;
    }
  }
  return first;
}

}  // namespace qrkclose
