// The state of an open message file, shared by the units of
// CQRVSMsgFileAccess; not exported. Layout: QRVSMsgFormat.h.
#ifndef OPCHDA_LIBQRVSVRCMN_QRVSMSGFILE_H_
#define OPCHDA_LIBQRVSVRCMN_QRVSMSGFILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "QRVSInternal.h"
#include "QRVSMappedRingFile.h"
#include "QRVSMsgFileAccess.h"

namespace qrvs {

// A message's time as a FILETIME value (100-ns units since 1601); every
// 32-bit time has one.
inline uint64_t MsgTimeKey(int32_t t) noexcept {
  return static_cast<uint64_t>(static_cast<int64_t>(t) + static_cast<int64_t>(QRK_SECONDS_1601_TO_1970)) *
         QRK_FILETIME_TICKS_PER_SECOND;
}
inline uint64_t FileTimeValue(const FILETIME& ft) noexcept {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// What an entry is, checked against the shape read at the open.
enum class MsgEntryState {
  kEmpty,       // status 0: no message
  kMessage,     // a message that holds together
  kCutShort,    // the append at nextEntry that was cut short: passed over
  kBroken,      // breaks the file's rules: the call answers kQRVSBadFormat
};

// One message of the time-ordered index: its time and entry number.
struct MsgIndexEntry {
  int32_t time;
  uint32_t entry;
};

}  // namespace qrvs

struct CQRVSMsgFileAccess::Impl {
  // The open file, its lock and its mapping; `image` is its image.
  qrvs::MappedRingFile file;
  uint8_t* image = nullptr;
  // The shape and the ring's state, read and checked once at the open; the
  // object's own appends advance nextEntry and textEnd.
  uint32_t entryCount = 0;
  uint32_t textAreaSize = 0;
  uint32_t nextEntry = 0;
  uint64_t textEnd = 0;
  bool writable = false;
  bool dirty = false;  // written since the last write-back
  std::string path;
  // How many entries from nextEntry on (round the ring) are known to be
  // empty, so that appends do not look at them again. Valid while the
  // object holds the file's exclusive lock; 0 (nothing known) at every open.
  uint32_t emptyAhead = 0;

  // Every message of the file, by time, equal times in write order; built at
  // the first range selection and after each change that adds a message.
  std::vector<qrvs::MsgIndexEntry> index;
  bool indexValid = false;

  // The selected range: index positions [lo, hi) walked from lo up
  // (forward) or from hi - 1 down; `pos` counts the steps taken.
  bool rangeSet = false;
  bool rangeStale = false;  // a message was added: select again before reading
  FILETIME from{};
  FILETIME to{};
  bool forward = true;
  size_t lo = 0;
  size_t hi = 0;
  size_t pos = 0;

  uint8_t* Entry(uint32_t n) const noexcept { return image + QRVSMsgEntryOffset(n); }
  uint8_t* TextArea() const noexcept { return image + QRVSMsgTextAreaOffset(entryCount); }
  size_t RangeSize() const noexcept { return hi > lo ? hi - lo : 0; }
  // Entry number of range position k (below RangeSize()).
  uint32_t EntryAt(size_t k) const noexcept {
    return index[forward ? lo + k : hi - 1 - k].entry;
  }
  qrvs::MsgEntryState Check(uint32_t n) const noexcept;
  // Copies `bytes` bytes of the text stream from `textPos` on, round the
  // text area.
  void CopyText(uint64_t textPos, uint32_t bytes, void* out) const noexcept;
  void PutText(uint64_t textPos, uint32_t bytes, const void* in) noexcept;
};

// Defined here so that the pass over every entry costs no call per entry.
inline qrvs::MsgEntryState CQRVSMsgFileAccess::Impl::Check(uint32_t n) const noexcept {
  using qrvs::MsgEntryState;
  const QRVSMsgEntry e = QRVSDecodeMsgEntry(Entry(n));
  if (e.status == 0) return MsgEntryState::kEmpty;
  if (!QRVSMsgStatusIsKnown(e.status)) return MsgEntryState::kBroken;
  if (e.textLength > kQRVSMsgMaxTextLength) return MsgEntryState::kBroken;
  const uint64_t textPos = e.textPos;
  const uint64_t bytes = 2ull * e.textLength;
  if (textPos > textEnd || bytes > textEnd - textPos) {
    // Past the end of the stream: only the append that was cut short, at
    // the entry the next append takes, may be there.
    return n == nextEntry && entryCount > 1 ? MsgEntryState::kCutShort : MsgEntryState::kBroken;
  }
  if (textEnd > textAreaSize && textPos < textEnd - textAreaSize) return MsgEntryState::kBroken;
  return MsgEntryState::kMessage;
}

#endif  // OPCHDA_LIBQRVSVRCMN_QRVSMSGFILE_H_

