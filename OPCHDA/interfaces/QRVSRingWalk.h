// The ring of a mapped record file and the one walk over it, for every file
// kind whose records form a ring in write order (trend files, close files):
// the file classes' GetBaseRecordNo and GetRecordNoforDir, and the
// data-access library's reads, deletes and readable views, all step with it.
//
// Words:
//  - slot: one fixed-size record place, 0 to count - 1, at first + slot *
//    recordSize in the image;
//  - nextRecord: the slot the next new record takes; the newest record is
//    the slot before it (round the ring) and, once the ring has wrapped, the
//    oldest is nextRecord itself. Before the wrap the slots from nextRecord
//    on were never written (status 0), so the same order holds for them;
//  - age: a slot's distance forward from nextRecord, 0 the oldest slot and
//    count - 1 the newest;
//  - status: the byte at statusOffset of a record; a walk selects one
//    status and passes over the others. Status 0 (never written) belongs to
//    no walk;
//  - time: the record's 32-bit signed seconds since 1970 at timeOffset.
#ifndef OPCHDA_INTERFACES_QRVSRINGWALK_H_
#define OPCHDA_INTERFACES_QRVSRINGWALK_H_

#include <cstddef>
#include <cstdint>

#include "QRKLittleEndian.h"

namespace qrvs {

// Which way a walk goes through the ring.
enum class RingDirection : bool {
  kBackward = false,  // towards older records (and, normally, descending times)
  kForward = true,    // towards newer records and ascending times
};

// Where the records of an open file lie and how they are ordered. `first`
// is null when nothing is open; then no walk finds anything.
struct RingGeometry {
  uint8_t* first = nullptr;  // slot 0 in the image
  uint32_t recordSize = 0;
  uint32_t count = 0;        // slots
  uint32_t next = 0;         // nextRecord, as the open object holds it
  uint32_t statusOffset = 0;
  uint32_t timeOffset = 0;

  // Something is open and nextRecord names a slot.
  bool Walkable() const noexcept { return first != nullptr && next < count; }
  uint8_t* RecordAt(uint32_t slot) const noexcept {
    return first + static_cast<uint64_t>(slot) * recordSize;
  }
  uint8_t StatusOf(const uint8_t* record) const noexcept { return record[statusOffset]; }
  int32_t TimeOf(const uint8_t* record) const noexcept {
    return static_cast<int32_t>(qrkle::Load32(record + timeOffset));
  }
  int32_t TimeAt(uint32_t slot) const noexcept { return TimeOf(RecordAt(slot)); }
  uint32_t AgeOf(uint32_t slot) const noexcept { return slot >= next ? slot - next : slot + (count - next); }
  uint32_t SlotOfAge(uint32_t age) const noexcept {
    const uint64_t slot = static_cast<uint64_t>(next) + age;
    return static_cast<uint32_t>(slot >= count ? slot - count : slot);
  }
  uint32_t NewestSlot() const noexcept { return next == 0 ? count - 1 : next - 1; }
};

// Steps through the records of one status in write order from a slot of a
// walkable ring, towards older records down to the oldest slot or towards
// newer ones up to the newest; it never comes round to where it began. The
// ring position is worked out once: the slots form at most two contiguous
// ranges of the image, so a step is a pointer move and a look at the status
// byte, inlined into the walk.
class RingCursor {
 public:
  RingCursor(const RingGeometry& ring, uint32_t start, uint8_t status, RingDirection direction) noexcept
      : slot_(start), record_(ring.RecordAt(start)), statusOffset_(ring.statusOffset), status_(status) {
    const bool newer = direction == RingDirection::kForward;
    const uint32_t count = ring.count;
    const uint32_t oldest = ring.next;
    const auto size = static_cast<std::ptrdiff_t>(ring.recordSize);
    if (newer) {
      step_ = 1;
      stride_ = size;
      // Up to the last slot and on from 0, or, before the wrap, up to the newest.
      last_ = start >= oldest ? count - 1 : oldest - 1;
      wrapped_ = start >= oldest && oldest > 0 ? ring.RecordAt(0) : nullptr;
      wrappedSlot_ = 0;
      wrappedLast_ = oldest - 1;
    } else {
      step_ = ~uint32_t{0};  // minus one
      stride_ = -size;
      // Down to the oldest slot, or, past the wrap, down to 0 and on from the last.
      last_ = start >= oldest ? oldest : 0;
      wrapped_ = start < oldest ? ring.RecordAt(count - 1) : nullptr;
      wrappedSlot_ = count - 1;
      wrappedLast_ = oldest;
    }
    ahead_ = static_cast<uintptr_t>(newer ? kPrefetchBytes : -kPrefetchBytes);
  }

  uint32_t Slot() const noexcept { return slot_; }
  const uint8_t* Record() const noexcept { return record_; }
  // Whether the record the cursor stands on has the walk's status.
  bool OnStatus() const noexcept { return record_[statusOffset_] == status_; }

  // Moves to the next record of the status; false at the end of the ring.
  bool Step() noexcept {
    for (;;) {
      while (slot_ != last_) [[likely]] {
        slot_ += step_;
        record_ += stride_;
        Prefetch();
        if (record_[statusOffset_] == status_) [[likely]] return true;
      }
      if (wrapped_ == nullptr) return false;
      // On into the second range, whose first slot is a step like any other.
      slot_ = wrappedSlot_;
      record_ = wrapped_;
      last_ = wrappedLast_;
      wrapped_ = nullptr;
      if (record_[statusOffset_] == status_) return true;
    }
  }

  // Stays on the record it stands on when that has the status, else steps.
  bool Settle() noexcept { return OnStatus() || Step(); }

 private:
  // A long walk waits on memory: asking for the records a little ahead of
  // the step keeps more of them on their way. A prefetch never faults, also
  // where the address lies past the image.
  static constexpr std::ptrdiff_t kPrefetchBytes = 4096;
  void Prefetch() const noexcept {
#if defined(__GNUC__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(record_) + ahead_));
#endif
  }

  uint32_t slot_;
  const uint8_t* record_;
  uint32_t last_;           // the last slot of the current range
  uint32_t step_;           // +1 or -1 (mod 2^32)
  std::ptrdiff_t stride_;   // bytes between neighbouring slots, signed like step_
  uintptr_t ahead_;         // the distance prefetched ahead, signed like step_ (mod 2^n)
  const uint8_t* wrapped_;  // the first record of the second range; null when none is left
  uint32_t wrappedSlot_;
  uint32_t wrappedLast_;
  uint32_t statusOffset_;
  uint8_t status_;
};

// The newest record of `status`: true and its slot, false when the ring
// holds none (status 0 finds nothing).
inline bool NewestOfStatus(const RingGeometry& ring, uint8_t status, uint32_t* slot) noexcept {
  if (!ring.Walkable() || status == 0) return false;
  RingCursor older(ring, ring.NewestSlot(), status, RingDirection::kBackward);
  if (!older.Settle()) return false;
  *slot = older.Slot();
  return true;
}

// The oldest record of `status`, in the same way.
inline bool OldestOfStatus(const RingGeometry& ring, uint8_t status, uint32_t* slot) noexcept {
  if (!ring.Walkable() || status == 0) return false;
  RingCursor newer(ring, ring.next, status, RingDirection::kForward);
  if (!newer.Settle()) return false;
  *slot = newer.Slot();
  return true;
}

// The record of `status` after `slot` in `direction`, for a walk begun at
// `walkStart`: true and its slot; false at the end of the ring, and when the
// step would reach `walkStart`, so that a walk never comes back round.
inline bool NextOfStatus(const RingGeometry& ring, uint32_t slot, uint32_t walkStart, RingDirection direction,
                         uint8_t status, uint32_t* next) noexcept {
  if (!ring.Walkable() || status == 0 || slot >= ring.count) return false;
  RingCursor cursor(ring, slot, status, direction);
  if (!cursor.Step()) return false;
  if (walkStart < ring.count) {
    const uint32_t from = ring.AgeOf(slot), to = ring.AgeOf(cursor.Slot()), start = ring.AgeOf(walkStart);
    const bool passed = direction == RingDirection::kForward ? start > from && start <= to
                                                              : start < from && start >= to;
    if (passed) return false;
  }
  *next = cursor.Slot();
  return true;
}

// The step of the file classes' GetRecordNoforDir: with `fromEnd` the
// oldest record of `status` (slot, walkStart and forward unused), else
// NextOfStatus.
inline bool StepOfStatus(const RingGeometry& ring, uint32_t slot, uint32_t walkStart, bool forward, bool fromEnd,
                         uint8_t status, uint32_t* next) noexcept {
  if (fromEnd) return OldestOfStatus(ring, status, next);
  return NextOfStatus(ring, slot, walkStart, forward ? RingDirection::kForward : RingDirection::kBackward, status,
                      next);
}

}  // namespace qrvs

#endif  // OPCHDA_INTERFACES_QRVSRINGWALK_H_
