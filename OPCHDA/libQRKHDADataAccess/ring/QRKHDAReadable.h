// Which records of a ring a read returns, for every ring of timed records
// (trend files and close files alike): the one readable rule, the readable
// view kept per file across calls, the walks, and which records a delete
// marks.
//
// The rule: records of one status form a sequence in write order. When the
// clock went back, records written after it supersede, from their time on,
// the records written before them: a record is *readable* when no record of
// its status written after it has a time not later than its own. Readable
// records have strictly increasing times in write order; every read returns
// readable records only.
//
// A read finds them in one of two ways that give the same answer: from the
// file's readable view (QRKHDAReadableView.cpp: the readable valid records
// as runs of ring ages, kept per file while it is proven current; a binary
// search finds the range), or by walking the ring from the newest record
// (QRKHDAReadableWalk.cpp). How a view is proven current is in the storage
// library's README.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_RING_QRKHDAREADABLE_H_
#define OPCHDA_LIBQRKHDADATAACCESS_RING_QRKHDAREADABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "QRKHDACloseCmn.h"
#include "QRKHDAResultCodes.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"
#include "QRVSRingWalk.h"
#include "QRVSvrCmn.h"

namespace qrkhda {

// Both kinds select and mark records with the same status bytes.
static_assert(kQRVSStatusValid == kQRKCloseStatusValid && kQRVSStatusDeleted == kQRKCloseStatusDeleted &&
                  kQRKCloseDeleteMark == kQRVSStatusDeleted,
              "trend and close records share their status bytes");

// ---- An open file as the rule sees it ---------------------------------------------

// The kinds of file whose views are kept, each in a table of its own.
enum class RingKind { kTrend, kClose };

// An open file's ring and what proves that a view kept of it still
// describes it (the change stamp, the head's shape and appendCount).
struct ReadableFile {
  qrvs::RingGeometry ring;
  const char* path = "";  // the open file's path: the view's key, and the name in a text record
  RingKind kind = RingKind::kTrend;
  uint64_t shape = 0;     // the head's shape (recordCount and what else fixes the records)
  uint32_t appendCount = 0;
  bool stamped = false;   // `stamp` holds the file's change stamp; false where the system gives
                          // no file identity (Windows): every read walks
  tagQRVSTrChangeStamp stamp{};
};
ReadableFile ReadableOf(const CQRVSTrendFileAccess& file);
ReadableFile ReadableOf(const CQRKHDACloseDataFile& file);

// ---- The readable view ------------------------------------------------------------

struct ReadableView;
struct ReadableRecord {
  DWORD slot;
  uint64_t time;  // FILETIME value
};
// The view of `file` as it is now, or null when none can be proven current
// at a cost below a walk's (the caller then walks): `from` is where the
// read starts, for that choice only. The view holds the readable records
// from the newest back to the newest one earlier than `lowest` (a FILETIME
// value; 0: every readable record), built from the newest end as far as a
// read needs, so a read near the newest record never looks at the whole
// ring; its indexes count from its oldest record. Never fails otherwise.
std::shared_ptr<const ReadableView> CurrentReadableView(const ReadableFile& file, uint64_t from,
                                                        uint64_t lowest = 0);
std::shared_ptr<const ReadableView> CurrentReadableView(const CQRVSTrendFileAccess& file, uint64_t from,
                                                        uint64_t lowest = 0);
std::shared_ptr<const ReadableView> CurrentReadableView(const CQRKHDACloseDataFile& file, uint64_t from,
                                                        uint64_t lowest = 0);
// Drops what is kept of the file at `path` (of either kind).
void ForgetReadableView(const char* path);
uint32_t ReadableCount(const ReadableView& view);
// Record `index` (below ReadableCount) of the view, read from `ring`, the
// ring of the object the view was proven current for.
ReadableRecord ReadableAt(const ReadableView& view, const qrvs::RingGeometry& ring, uint32_t index);
// ReadableAt for many indexes of one view: the run of the index asked for
// last is tried first, so a pass over consecutive indexes (a read's pass
// through its range) searches the runs only where it crosses into another.
struct ReadableCursor {
  const ReadableView* view;
  const qrvs::RingGeometry* ring;
  size_t run = SIZE_MAX;  // the run of the last index; SIZE_MAX: none yet
};
ReadableRecord ReadableAt(ReadableCursor& cursor, uint32_t index);
// The readable records around `index` (within lo .. hi - 1) that lie in
// consecutive slots of the image, times rising: indexes first .. end - 1,
// the first at `firstSlot`. A run of the view is at most two such spans
// (it may cross the end of the ring), so a read fills its range from a few
// spans instead of a look-up per record.
struct ReadableSpan {
  uint32_t first;
  uint32_t end;
  DWORD firstSlot;
};
ReadableSpan ReadableSpanAt(ReadableCursor& cursor, uint32_t index, uint32_t lo, uint32_t hi);
// The number of readable records whose time is not later than `time`.
uint32_t ReadableUpperBound(const ReadableView& view, const qrvs::RingGeometry& ring, uint64_t time);

// ---- Range walks ------------------------------------------------------------------

// How a range read ends at its count.
enum class ReadMode {
  kBothTimes = 0,       // both times, no count: more data is reported
  kOneTime = 1,         // one time and a count: the read stops quietly at the count
  kBothTimesCount = 2,  // both times and a count: more data is reported
};

// What a range walk is asked for.
struct WalkRequest {
  uint64_t from;   // where the walk starts (FILETIME value)
  uint64_t to;     // where it ends
  bool forward;    // towards newer records, ascending times
  bool bounds;     // also the bounding values (or no-bound entries)
  ReadMode readMode;
  uint8_t status;  // 0x80 valid records, 1 deleted records
};

// An entry of a read: nothing, a no-bound entry, or a record of the file.
struct Entry {
  enum Kind { kNone, kNoBound, kRecord } kind = kNone;
  DWORD record = 0;
  uint64_t time = 0;
};

// Where the entries of a read go, by index: each kind of read stores them
// its own way (values into result arrays, records into a list).
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // Stores a record or no-bound entry at `index`: 0, or the code that ends
  // the read (a value that cannot be converted or allocated).
  virtual HRESULT Store(DWORD index, const Entry& entry) = 0;
  // Stores the `count` records in consecutive slots from `firstSlot` of
  // `ring` (readable records, times rising) at indexes `index` on: in slot
  // order, or with `newestFirst` the last slot first. The first code that
  // ends the read stops it; *stored receives the entries stored (the one
  // that failed included). One Store a record unless the sink does better.
  virtual HRESULT StoreSlots(DWORD index, const qrvs::RingGeometry& ring, DWORD firstSlot, DWORD count,
                             bool newestFirst, DWORD* stored);
  // Empties entry `index` again (a later record superseded it).
  virtual void Clear(DWORD index) = 0;
  // The time (FILETIME value) of stored entry `index`.
  virtual uint64_t TimeAt(DWORD index) const = 0;
};

// What a walk found, before the entries are laid out.
struct WalkOutcome {
  Entry startSide;       // the bounding entry before the range (walk order)
  DWORD stored = 0;      // entries in the sink: the start side, then values
  bool overflow = false; // more readable values in the range than were stored
  bool anyValue = false; // the range holds a readable value
  bool severalValues = false;  // it holds more than one (known where the walk
                               // went on to the closing entry)
  Entry lastValue;       // the last readable value of the range (walk order)
  Entry endSide;         // the bounding entry after the range
  bool located = false;  // a readable record at or before `from` exists
};

// The readable records of the request's status between `from` and `to` in
// walk order, with the bounding entries when asked for, stored into `sink`
// (at most `capacity`): from the view where one is proven current, else by
// a walk. E_FAIL when a record time that the answer depends on does not
// convert (reported with a text record once the walk has passed the start),
// or the sink's code.
HRESULT FindReadableEntries(const ReadableFile& file, const WalkRequest& request, EntrySink& sink, DWORD capacity,
                            WalkOutcome* out);

// Where a walk from `from` begins, found walking back from the newest
// record of `status` to the newest one not later than `from`.
struct WalkStart {
  bool haveStart = false;  // a record not later than `from`
  Entry atOrBefore;        // the newest one (a backward walk begins there)
  bool haveNewer = false;  // records later than `from` (all newer than atOrBefore)
  Entry justLater;         // among them the readable one with the smallest time
  // Where a walk in the asked direction begins: backward atOrBefore;
  // forward the record exactly at `from`, else the oldest record later
  // than `from` that no step-back follows directly (the ones before it are
  // all superseded). `stepBacks`: the step-backs a forward walk from there
  // passes; 0 backward.
  DWORD walkStart = 0;
  DWORD stepBacks = 0;
};
// 0; kNoData when the ring holds no record of `status`; E_FAIL (no text
// record) when the time of the record not later than `from` does not
// convert.
HRESULT LocateWalkStart(const qrvs::RingGeometry& ring, uint64_t from, Direction direction, uint8_t status,
                        WalkStart* out);

// ---- Deletes ----------------------------------------------------------------------

// What a delete covers.
enum class DeleteScope {
  kRange,      // every time from `from` to `to`
  kExactTime,  // the time `from` (= `to`) only
};

// Marks deleted (status 1) the valid records of `ring` (a writer's) that a
// delete of the range from `from` to `to` must mark, so that afterwards no
// value of the range reads and every value outside it reads as before. A
// delete of DeleteScope::kExactTime needs a record exactly at that time.
// *marked receives the number of records marked. Returns 0 when it marked a
// record, kNoData when it marked none, E_FAIL (nothing marked) when a record
// time does not convert (with a text record naming `path` once the delete
// walk has begun).
HRESULT MarkRecordsDeleted(const qrvs::RingGeometry& ring, const char* path, uint64_t from, uint64_t to,
                           Direction direction, DeleteScope scope, DWORD* marked);

// One record of the region a delete plans its marks over: the records of a
// ring from the newest down to the first readable one below the range, in
// write order (oldest first).
struct DeleteRegionRecord {
  DWORD slot;
  uint64_t time;
  bool readable = false;  // no newer record supersedes it
  bool walked = false;    // passed by the delete walk (set by the plan)
  bool mark = false;      // the plan: mark it deleted
};
// Sets `mark` on the records a delete of `from`..`to` in `direction` (of
// `scope`) must mark so that afterwards no value of the range reads and
// every value outside it reads as before; returns how many. Pure: touches
// no file.
DWORD PlanDeleteMarks(std::vector<DeleteRegionRecord>& region, uint64_t from, uint64_t to, Direction direction,
                      DeleteScope scope);

// The text record of a record time that does not convert.
void ReportTimeConvertError(const char* path, DWORD slot);

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_RING_QRKHDAREADABLE_H_
