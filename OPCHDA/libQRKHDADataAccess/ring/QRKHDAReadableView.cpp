// The readable valid records of a trend or close file, kept across calls so
// that a read finds its range by binary search instead of a walk over every
// newer record.
//
// Readable records (no valid record written after them has a time not later
// than theirs) have strictly increasing times in write order, so they are
// kept as runs of consecutive ring ages (age 0 the oldest slot, the one at
// nextRecord); the times inside a run are read from the file's image, which
// is the file the view was taken of.
//
// A view is used only while it is proven to describe the file the call has
// open under its shared lock (the README of the storage library has the
// whole rule; close files keep it in the same way):
//  - the same device, inode, size and shape as when it was taken, and
//  - the same change counter in the head (every writer of this system adds
//    one under the exclusive lock before it changes anything), together
//    with the same nextRecord, appendCount and times; or a counter moved
//    only by append-only objects of this process since (the stamp's
//    ownAppendsFrom), whose records are then taken from the head.
// The file's times are never the proof (a write through a mapping does not
// stamp them on tmpfs, nor while its pages are still dirty elsewhere); they
// can only refuse a view, so that a program outside these rules that
// rewrites the file with write() is still seen: a view is taken only once
// the times are old enough to show such a write, or were set by this
// process's last append at the fine clock.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "QRKHDAReadable.h"

namespace qrkhda {

struct ReadableRun {
  uint32_t firstAge;    // age of its oldest record
  uint32_t count;       // records, consecutive ages
  uint32_t firstIndex;  // index of its first record among all readable ones
  int32_t firstTime;    // times of its first and last records
  int32_t lastTime;
};

// A view may cover only the newer part of the ring: the ages from
// `coveredFrom` on were looked at, and it holds exactly the readable ones
// among them. Every readable record of an older age has a time below
// `smallest` (it would be superseded otherwise), so the view answers every
// read that needs no record earlier than its oldest one; a read that does
// extends it first. Indexes count from the oldest readable record covered.
struct ReadableView {
  std::vector<ReadableRun> runs;  // oldest first: ages and times rise
  uint32_t size = 0;              // readable records
  uint32_t coveredFrom = 0;       // the oldest age looked at; 0: the whole ring
  bool anyValid = false;          // a valid record was met
  int32_t smallest = INT32_MAX;   // the smallest time among them (the oldest readable one's)
};

ReadableFile ReadableOf(const CQRVSTrendFileAccess& file) {
  ReadableFile f;
  f.ring = file.Ring();
  f.path = file.fileName;
  f.kind = RingKind::kTrend;
  f.shape = file.RecordCount() | (static_cast<uint64_t>(file.DataType()) << 32) |
            (static_cast<uint64_t>(file.ValueSize()) << 48);
  tagQRVSTrFileHead head;
  f.stamped = file.ReadFileHead(&head) == S_OK && file.GetChangeStamp(&f.stamp) == S_OK;
  f.appendCount = f.stamped ? head.appendCount : 0;
  return f;
}

ReadableFile ReadableOf(const CQRKHDACloseDataFile& file) {
  ReadableFile f;
  f.ring = file.Ring();
  f.path = file.fileName;
  f.kind = RingKind::kClose;
  f.shape = file.RecordCount() | (static_cast<uint64_t>(file.FileType()) << 32);
  f.stamped = file.fileImage != nullptr && file.GetChangeStamp(&f.stamp) == S_OK;
  f.appendCount = f.stamped ? QRKCloseDecodeHead(file.fileImage).appendCount : 0;
  return f;
}

namespace {

// The most readable runs one file's view may hold, and the views one table
// (of trend files, of close files) holds: a file whose records break into
// more is read by walking.
constexpr size_t kMaxRunsPerFile = size_t{1} << 20;
constexpr size_t kMaxViews = 8;
// A read whose start lies this close to the newest record (and within the
// newest eighth of the ring) walks there rather than take the view again.
constexpr uint32_t kWalkIsCheaper = 1u << 16;

void NumberRuns(ReadableView& view) {
  uint32_t index = 0;
  for (ReadableRun& r : view.runs) {
    r.firstIndex = index;
    index += r.count;
  }
  view.size = index;
}

// The records a view must hold for a read that needs the newest readable
// record earlier than the FILETIME `lowest` (0: every record): the stored
// time that record must not be later than, or -1 for the whole ring.
int64_t NeededRecordTime(uint64_t lowest) { return lowest == 0 ? -1 : LatestRecordTimeNotAfter(lowest - 1); }

bool Covers(const ReadableView& view, int64_t needed) {
  return view.coveredFrom == 0 || (needed >= 0 && view.anyValid && view.smallest <= needed);
}

// The ages a first look covers at least: enough for any read near the
// newest record in a few pages.
constexpr uint32_t kFirstLook = 1u << 12;

// `old` (null: nothing yet) with older ages looked at, newest first, until
// it covers `needed`: at least as many ages again as it covers, so that a
// read going further back each time costs in all what its farthest read
// costs. Null when a valid record's time does not convert (a walk reports
// that) or the runs are too many.
std::shared_ptr<ReadableView> ExtendView(const ReadableView* old, const qrvs::RingGeometry& ring, int64_t needed) {
  auto view = std::make_shared<ReadableView>();
  const uint32_t count = ring.count;
  uint32_t age = count;  // the next age to look at lies below
  if (old != nullptr) {
    view->runs.assign(old->runs.rbegin(), old->runs.rend());  // newest first while scanning
    view->anyValid = old->anyValid;
    view->smallest = old->smallest;
    age = old->coveredFrom;
  }
  const uint32_t least = std::max(kFirstLook, count - age);
  const uint32_t size = ring.recordSize;
  const uint32_t statusOffset = ring.statusOffset;
  const uint32_t wrapAge = count - ring.next;  // ages below it lie in slots next .. count - 1
  // The scan keeps its state in locals: the records are read through a byte
  // pointer, which may alias anything, so fields of the view would be loaded
  // again at every record. The newest run (the one growing at its older
  // end) stays out of the list until a gap closes it.
  bool anyValid = view->anyValid;
  int32_t smallest = view->smallest;
  ReadableRun open{};
  bool haveOpen = false;
  if (!view->runs.empty()) {
    open = view->runs.back();
    view->runs.pop_back();
    haveOpen = true;
  }
  // Far enough: as far again as before, and the needed record is in.
  auto farEnough = [&](uint32_t lookedAt) {
    return lookedAt >= least && needed >= 0 && anyValid && smallest <= needed;
  };
  uint32_t lookedAt = 0;
  while (age > 0 && !farEnough(lookedAt)) {
    // One contiguous stretch of slots, newest first.
    const uint32_t lowAge = age > wrapAge ? wrapAge : 0;
    const uint8_t* p = ring.RecordAt(ring.SlotOfAge(age - 1));
    for (; age > lowAge; --age, p -= size, ++lookedAt) {
      if ((lookedAt & 1023) == 0 && farEnough(lookedAt)) break;
      if (haveOpen && open.firstAge == age) {
        // Most records extend the open run: valid, each earlier than the
        // one after it. Those go in one tight loop, up to the next look at
        // whether the view is far enough.
        const uint32_t limit = std::min(age - lowAge, 1024 - (lookedAt & 1023));
        uint32_t n = 0;
        int32_t earliest = smallest;
        for (; n < limit && p[statusOffset] == kQRVSStatusValid; ++n, p -= size) {
          const int32_t t = ring.TimeOf(p);
          if (t < 0 || t >= earliest) break;
          earliest = t;
        }
        if (n != 0) {
          open.firstAge -= n;
          open.firstTime = earliest;
          open.count += n;
          smallest = earliest;
          // The loop's step below counts the last of them.
          age -= n - 1;
          lookedAt += n - 1;
          p += size;
          continue;
        }
      }
      if (p[statusOffset] != kQRVSStatusValid) continue;
      const int32_t t = ring.TimeOf(p);
      if (t < 0) return nullptr;
      if (anyValid && t >= smallest) continue;
      anyValid = true;
      smallest = t;
      if (haveOpen && open.firstAge == age) {
        open.firstAge = age - 1;
        open.firstTime = t;
        ++open.count;
        continue;
      }
      if (haveOpen) {
        view->runs.push_back(open);
        if (view->runs.size() >= kMaxRunsPerFile) return nullptr;
      }
      open = ReadableRun{age - 1, 1, 0, t, t};
      haveOpen = true;
    }
  }
  if (haveOpen) view->runs.push_back(open);
  view->anyValid = anyValid;
  view->smallest = smallest;
  view->coveredFrom = age;
  std::reverse(view->runs.begin(), view->runs.end());
  NumberRuns(*view);
  return view;
}

// The view after `added` appends by this process: the oldest `added` ages
// were overwritten, the newest `added` slots hold the new records, each of
// which supersedes the readable records not earlier than itself.
std::shared_ptr<ReadableView> AppendToView(const ReadableView& old, const qrvs::RingGeometry& ring, uint32_t added) {
  auto view = std::make_shared<ReadableView>();
  const uint32_t count = ring.count;
  view->runs.reserve(old.runs.size() + 1);
  for (const ReadableRun& r : old.runs) {
    if (r.firstAge + r.count <= added) continue;  // overwritten
    ReadableRun kept = r;
    if (kept.firstAge < added) {  // only the oldest run kept can lose its start
      kept.count -= added - kept.firstAge;
      kept.firstAge = added;
    }
    kept.firstAge -= added;
    view->runs.push_back(kept);
  }
  // Ages not covered that were overwritten are gone; once every uncovered
  // one is, the view covers the whole ring.
  view->coveredFrom = old.coveredFrom > added ? old.coveredFrom - added : 0;
  view->anyValid = old.anyValid;
  view->smallest = old.smallest;
  auto timeOfAge = [&](uint32_t age) { return ring.TimeAt(ring.SlotOfAge(age)); };
  if (!view->runs.empty()) {
    ReadableRun& r = view->runs.front();
    r.firstTime = timeOfAge(r.firstAge);
  }
  for (uint32_t age = count - added; age < count; ++age) {
    const uint8_t* p = ring.RecordAt(ring.SlotOfAge(age));
    if (ring.StatusOf(p) != kQRVSStatusValid) continue;
    const int32_t t = ring.TimeOf(p);
    if (t < 0) return nullptr;
    if (!view->anyValid || t < view->smallest) view->smallest = t;
    view->anyValid = true;
    // Drop what the new record supersedes: whole runs, then the tail of one.
    while (!view->runs.empty() && view->runs.back().firstTime >= t) view->runs.pop_back();
    if (!view->runs.empty() && view->runs.back().lastTime >= t) {
      ReadableRun& r = view->runs.back();
      uint32_t lo = 0, hi = r.count - 1;  // the first record of the run not earlier than t
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (timeOfAge(r.firstAge + mid) >= t) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      r.count = lo;  // lo >= 1: the first time is earlier than t
      r.lastTime = timeOfAge(r.firstAge + lo - 1);
    }
    if (!view->runs.empty() && view->runs.back().firstAge + view->runs.back().count == age) {
      ++view->runs.back().count;
      view->runs.back().lastTime = t;
    } else {
      view->runs.push_back(ReadableRun{age, 1, 0, t, t});
      if (view->runs.size() > kMaxRunsPerFile) return nullptr;
    }
  }
  NumberRuns(*view);
  return view;
}

struct CachedView {
  std::string path;
  tagQRVSTrChangeStamp stamp{};  // as the file was when the view was taken or brought up to date
  uint64_t shape = 0;
  uint32_t nextRecord = 0;
  uint32_t appendCount = 0;
  std::shared_ptr<const ReadableView> view;  // null: the file is walked
  uint64_t lastUse = 0;
};

// The views of one file kind, so that reads of one kind never push out
// the views of the other.
struct ViewTable {
  std::vector<CachedView>* views = nullptr;  // never freed: used until exit
  uint64_t useClock = 0;
};

std::mutex g_viewMutex;
ViewTable g_tables[2];  // trend, close

ViewTable& TableOf(RingKind kind) { return g_tables[kind == RingKind::kTrend ? 0 : 1]; }

CachedView* FindView(ViewTable& table, const char* path) {
  if (table.views == nullptr) return nullptr;
  for (CachedView& c : *table.views) {
    if (c.path == path) return &c;
  }
  return nullptr;
}

bool SameFile(const CachedView& c, const ReadableFile& file) {
  const tagQRVSTrChangeStamp& s = file.stamp;
  return c.stamp.device == s.device && c.stamp.inode == s.inode && c.stamp.size == s.size && c.shape == file.shape;
}

// How far (in records) the readable record at or before `from` lies behind
// the newest slot, by an old view: a guess, only to choose between a walk
// and taking the view again.
uint32_t DistanceFromNewest(const ReadableView& view, uint32_t recordCount, uint64_t from) {
  uint32_t age = 0;
  for (const ReadableRun& r : view.runs) {
    uint64_t t;
    if (!RecordTimeToFileTime(r.firstTime, &t) || t > from) break;
    age = r.firstAge;
  }
  return recordCount - age;
}

// Keeps a view of the file as its stamp describes it.
void Remember(ViewTable& table, const ReadableFile& file, std::shared_ptr<const ReadableView> view) {
  if (table.views == nullptr) table.views = new std::vector<CachedView>();
  CachedView* c = FindView(table, file.path);
  if (c == nullptr) {
    if (table.views->size() >= kMaxViews) {
      auto oldest = std::min_element(table.views->begin(), table.views->end(),
                                     [](const CachedView& a, const CachedView& b) { return a.lastUse < b.lastUse; });
      table.views->erase(oldest);
    }
    table.views->emplace_back();
    c = &table.views->back();
    c->path = file.path;
  }
  c->stamp = file.stamp;
  c->shape = file.shape;
  c->nextRecord = file.ring.next;
  c->appendCount = file.appendCount;
  c->view = std::move(view);
  c->lastUse = ++table.useClock;
}

}  // namespace

std::shared_ptr<const ReadableView> CurrentReadableView(const ReadableFile& file, uint64_t from, uint64_t lowest) {
  if (!file.stamped || !file.ring.Walkable()) return nullptr;
  const tagQRVSTrChangeStamp& s = file.stamp;
  const uint32_t recordCount = file.ring.count;
  const int64_t now = NowNs();
  const int64_t needed = NeededRecordTime(lowest);
  ViewTable& table = TableOf(file.kind);
  try {
    std::shared_ptr<const ReadableView> proven;  // a view proven to describe the file as it is
    bool haveProven = false;
    {
      std::lock_guard<std::mutex> lock(g_viewMutex);
      CachedView* c = FindView(table, file.path);
      if (c != nullptr && SameFile(*c, file)) {
        c->lastUse = ++table.useClock;
        const bool sameTimes = c->stamp.modifiedNs == s.modifiedNs && c->stamp.changedNs == s.changedNs;
        const bool sameHead = c->nextRecord == file.ring.next && c->appendCount == file.appendCount;
        // Changed since only by this process's appends: the new records are
        // the appendCount difference, with nextRecord moved by as much.
        const bool onlyOurAppends = s.ownAppendsFrom <= c->stamp.changeCount && c->stamp.changeCount < s.changeCount;
        const uint32_t added = file.appendCount - c->appendCount;
        const uint64_t moved = (static_cast<uint64_t>(c->nextRecord) + added) % recordCount;
        if (c->stamp.changeCount == s.changeCount && sameTimes && sameHead) {
          proven = c->view;
          haveProven = true;
        } else if (onlyOurAppends && c->view != nullptr && added < recordCount && moved == file.ring.next) {
          proven = added == 0 ? c->view : AppendToView(*c->view, file.ring, added);
          Remember(table, file, proven);
          haveProven = true;
        } else if (c->view != nullptr) {
          // Changed, or not yet provably unchanged: near the newest record a
          // walk costs less than taking the view again.
          const uint32_t distance = DistanceFromNewest(*c->view, recordCount, from);
          if (distance < kWalkIsCheaper && distance < recordCount / 8) return nullptr;
        }
      }
    }
    if (haveProven) {
      // A null view: the file is walked. A view that covers too little of
      // the ring for this read looks further back first.
      if (proven == nullptr || Covers(*proven, needed)) return proven;
    } else {
      // Times so recent that a rewrite by a program outside the rules might
      // not show in them: walk, and take the view once they have settled.
      // Times this process's last append set at the fine clock show such a
      // rewrite at once.
      const bool lastChangeOurAppend = s.ownAppendsFrom < s.changeCount;
      if (!lastChangeOurAppend && !TimesSettled(s.modifiedNs, s.changedNs, now)) return nullptr;
    }
    std::shared_ptr<const ReadableView> view = ExtendView(proven.get(), file.ring, needed);
    std::lock_guard<std::mutex> lock(g_viewMutex);
    Remember(table, file, view);
    return view;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<const ReadableView> CurrentReadableView(const CQRVSTrendFileAccess& file, uint64_t from,
                                                        uint64_t lowest) {
  return CurrentReadableView(ReadableOf(file), from, lowest);
}

std::shared_ptr<const ReadableView> CurrentReadableView(const CQRKHDACloseDataFile& file, uint64_t from,
                                                        uint64_t lowest) {
  return CurrentReadableView(ReadableOf(file), from, lowest);
}

void ForgetReadableView(const char* path) {
  std::lock_guard<std::mutex> lock(g_viewMutex);
  for (ViewTable& table : g_tables) {
    if (table.views == nullptr) continue;
    table.views->erase(std::remove_if(table.views->begin(), table.views->end(),
                                      [&](const CachedView& c) { return c.path == path; }),
                       table.views->end());
  }
}

uint32_t ReadableCount(const ReadableView& view) { return view.size; }

namespace {

size_t RunOf(const ReadableView& view, uint32_t index) {
  auto it = std::upper_bound(view.runs.begin(), view.runs.end(), index,
                             [](uint32_t i, const ReadableRun& r) { return i < r.firstIndex; });
  return static_cast<size_t>(it - view.runs.begin()) - 1;
}

ReadableRecord RecordOfRun(const ReadableRun& r, const qrvs::RingGeometry& ring, uint32_t index) {
  const uint32_t slot = ring.SlotOfAge(r.firstAge + (index - r.firstIndex));
  uint64_t t = 0;
  RecordTimeToFileTime(ring.TimeAt(slot), &t);
  return ReadableRecord{slot, t};
}

}  // namespace

ReadableRecord ReadableAt(const ReadableView& view, const qrvs::RingGeometry& ring, uint32_t index) {
  return RecordOfRun(view.runs[RunOf(view, index)], ring, index);
}

ReadableRecord ReadableAt(ReadableCursor& cursor, uint32_t index) {
  const ReadableView& view = *cursor.view;
  if (cursor.run >= view.runs.size() || index < view.runs[cursor.run].firstIndex ||
      index - view.runs[cursor.run].firstIndex >= view.runs[cursor.run].count) {
    cursor.run = RunOf(view, index);
  }
  return RecordOfRun(view.runs[cursor.run], *cursor.ring, index);
}

ReadableSpan ReadableSpanAt(ReadableCursor& cursor, uint32_t index, uint32_t lo, uint32_t hi) {
  ReadableAt(cursor, index);  // moves the cursor to the run of `index`
  const ReadableRun& r = cursor.view->runs[cursor.run];
  const qrvs::RingGeometry& ring = *cursor.ring;
  // Ages below `wrapAge` lie in slots next .. count - 1, the rest from 0 on.
  const uint32_t wrapAge = ring.count - ring.next;
  const uint32_t age = r.firstAge + (index - r.firstIndex);
  uint32_t firstAge = r.firstAge;
  uint32_t endAge = r.firstAge + r.count;
  if (age < wrapAge) {
    endAge = std::min(endAge, wrapAge);
  } else {
    firstAge = std::max(firstAge, wrapAge);
  }
  const uint32_t first = std::max(lo, r.firstIndex + (firstAge - r.firstAge));
  const uint32_t end = std::min(hi, r.firstIndex + (endAge - r.firstAge));
  return ReadableSpan{first, end, ring.SlotOfAge(r.firstAge + (first - r.firstIndex))};
}

uint32_t ReadableUpperBound(const ReadableView& view, const qrvs::RingGeometry& ring, uint64_t time) {
  auto fileTime = [](int32_t t) {
    uint64_t v = 0;
    RecordTimeToFileTime(t, &v);
    return v;
  };
  // The first run whose first time is later than `time`; the answer lies in
  // the run before it, or is its first index.
  auto it = std::upper_bound(view.runs.begin(), view.runs.end(), time,
                             [&](uint64_t x, const ReadableRun& r) { return x < fileTime(r.firstTime); });
  if (it == view.runs.begin()) return 0;
  const ReadableRun& r = *(it - 1);
  if (fileTime(r.lastTime) <= time) return r.firstIndex + r.count;
  auto laterAt = [&](uint32_t offset) { return fileTime(ring.TimeAt(ring.SlotOfAge(r.firstAge + offset))) > time; };
  // The first record of the run later than `time` lies in 1 .. count - 1.
  // Galloping from the run's newer end first keeps a read near the newest
  // record on the pages it reads anyway (each page a probe touches costs a
  // fault in a fresh mapping).
  uint32_t lo = 1, hi = r.count - 1;
  for (uint32_t step = 1; hi - lo >= step;) {
    const uint32_t probe = hi - step;
    if (!laterAt(probe)) {
      lo = probe + 1;
      break;
    }
    hi = probe;
    step *= 2;
  }
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (laterAt(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return r.firstIndex + lo;
}

}  // namespace qrkhda
