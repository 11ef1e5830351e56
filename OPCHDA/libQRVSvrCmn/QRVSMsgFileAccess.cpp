// Message file access: opening, the time-ordered index and the reads.
// Layout: doc/file-formats.md#message-file. The whole file is mapped and the
// mapping guarded by the mapped ring file (QRVSMappedRingFile.h), as with
// trend files: a file shortened under the object reads as zeros, which every
// check below takes for a file that changed.
//
// The head's shape, nextEntry and the end of the text stream are taken from
// the file once, at the open; every entry number and text position the
// object uses is checked against them, so no entry can send a read outside
// the mapping, whatever the file holds.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "QRVSMsgFile.h"

using qrvs::MsgEntryState;

// The reads and writes copy text between the mapping and WCHAR buffers with memcpy and never swap
// bytes, so the machine's own byte order has to be the file's.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "texts are stored as UTF-16LE");
static_assert(sizeof(WCHAR) == 2, "a text code unit is two bytes");

namespace {

// The head's fields as the rule read them at the open, under the lock.
struct MsgHead {
  uint32_t entryCount;
  uint32_t textAreaSize;
  uint32_t nextEntry;
};

// The message format's rule for its head (doc/file-formats.md#message-file).
HRESULT CheckMsgHead(const uint8_t* head, void* context, qrvs::RingFileShape* shape) {
  MsgHead& h = *static_cast<MsgHead*>(context);
  const QRVSMsgHead fields = QRVSDecodeMsgHead(head);
  if (!QRVSIsMsgMagic(head) || fields.version != kQRVSMsgVersion) return kQRVSBadFormat;
  h.entryCount = fields.entryCount;
  h.textAreaSize = fields.textAreaSize;
  h.nextEntry = fields.nextEntry;
  if (!QRVSMsgShapeIsValid(h.entryCount, h.textAreaSize) || h.nextEntry >= h.entryCount) {
    return kQRVSBadFormat;
  }
  shape->size = QRVSMsgFileSize(h.entryCount, h.textAreaSize);
  shape->shape = h.entryCount | (static_cast<uint64_t>(h.textAreaSize) << 32);
  return S_OK;
}

// Replaced and deleted messages both count as modified. Any kind other than current lands in the
// second test, so callers check the kind with KindIsValid first.
bool KindMatches(BYTE kind, uint8_t status) noexcept {
  if (kind == kQRVSMsgKindCurrent) return status == kQRVSMsgStatusCurrent;
  return status == kQRVSMsgStatusReplaced || status == kQRVSMsgStatusDeleted;
}

bool KindIsValid(BYTE kind) noexcept {
  return kind == kQRVSMsgKindCurrent || kind == kQRVSMsgKindModified;
}

// Splits the 64-bit time key into halves: t = 0 (the start of 1970) gives 116444736000000000,
// which is high 0x019DB1DE and low 0xD53E8000.
FILETIME ToFileTime(int32_t t) noexcept {
  const uint64_t v = qrvs::MsgTimeKey(t);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

}  // namespace

// ---- Impl ----------------------------------------------------------------------

void CQRVSMsgFileAccess::Impl::CopyText(uint64_t textPos, uint32_t bytes, void* out) const noexcept {
  // The stream position grows without wrapping; only its remainder is a place in the area. With an
  // area of 1000 bytes, position 2990 and 30 bytes, 10 bytes come from offset 990 and 20 from
  // offset 0. `bytes` must not exceed the area, which Check ensures for every entry it calls a
  // message.
  const uint32_t at = static_cast<uint32_t>(textPos % textAreaSize);
  const uint32_t first = std::min(bytes, textAreaSize - at);
  const uint8_t* area = TextArea();
  std::memcpy(out, area + at, first);
  if (first < bytes) std::memcpy(static_cast<uint8_t*>(out) + first, area, bytes - first);
}

// The same split as in CopyText, in the other direction. The mapping must be writable, and `dirty`
// and `textEnd` are left to the caller.
void CQRVSMsgFileAccess::Impl::PutText(uint64_t textPos, uint32_t bytes, const void* in) noexcept {
  const uint32_t at = static_cast<uint32_t>(textPos % textAreaSize);
  const uint32_t first = std::min(bytes, textAreaSize - at);
  uint8_t* area = TextArea();
  std::memcpy(area + at, in, first);
  if (first < bytes) std::memcpy(area, static_cast<const uint8_t*>(in) + first, bytes - first);
}

// ---- Life --------------------------------------------------------------------------

CQRVSMsgFileAccess::CQRVSMsgFileAccess() noexcept : impl_(nullptr), layer_(0) {}

CQRVSMsgFileAccess::CQRVSMsgFileAccess(DWORD layer) noexcept : impl_(nullptr), layer_(layer) {}

// The result of Close is lost here; a caller that must learn of a failed write-back calls Flush or
// Close itself.
CQRVSMsgFileAccess::~CQRVSMsgFileAccess() {
  Close();
  delete impl_;
}

HRESULT CQRVSMsgFileAccess::CreateOpen(const char* basePath, DWORD access, DWORD disposition) {
  if (basePath == nullptr || basePath[0] == '\0') return kQRVSBadArgument;
  constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;
  if (access != kQRVSGenericRead && access != kReadWrite) return kQRVSBadArgument;
  const bool writable = access == kReadWrite;
  if (disposition != kQRVSOpenExisting && !(disposition == kQRVSOpenAlways && writable)) {
    return kQRVSBadArgument;
  }
  char path[MAX_PATH];
  const HRESULT hr = QRVSGetMsgFilePath(basePath, path);
  if (hr != S_OK) return hr;
  Close();
  if (disposition == kQRVSOpenAlways) {
    // Missing below the base path, not only through a link: the creation
    // would refuse a link on the way all the same.
    qrvs::StorePath split;
    if (qrvs::SplitStorePath(path, false, &split) &&
        qrvs::Sys().statusBelow(split.base, split.relative, nullptr) != 0 &&
        errno == ENOENT) {
      const HRESULT made = QRVSCreateMsgFile(path, kQRVSMsgDefaultEntries, kQRVSMsgDefaultTextAreaSize);
      // Another writer may have made it in the meantime.
      if (made != S_OK && made != kQRVSFileExists) return made;
    }
  }
  return OpenPath(path, writable);
}

HRESULT CQRVSMsgFileAccess::OpenPath(const char* path, bool writable) {
  if (impl_ == nullptr) {
    impl_ = new (std::nothrow) Impl;
    if (impl_ == nullptr) return kQRVSOutOfMemory;
  }
  Impl& m = *impl_;
  try {
    m.path = path;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
  // No link below the base path is followed, so none leads outside the
  // store.
  MsgHead head{};
  const qrvs::RingFileFormat format{kQRVSMsgHeadSize, CheckMsgHead, &head, nullptr};
  const HRESULT opened = m.file.Open(path, writable ? qrvs::RingFileAccess::kWrite : qrvs::RingFileAccess::kRead, format);
  if (opened != S_OK) {
    m.path.clear();
    return opened;
  }
  // The newest entry gives the end of the text stream; it must hold
  // together on its own terms.
  const uint32_t newest = head.nextEntry == 0 ? head.entryCount - 1 : head.nextEntry - 1;
  const QRVSMsgEntry last = QRVSDecodeMsgEntry(m.file.Image() + QRVSMsgEntryOffset(newest));
  uint64_t textEnd = 0;
  if (last.status != 0) {
    if (!QRVSMsgStatusIsKnown(last.status) || last.textLength > kQRVSMsgMaxTextLength ||
        last.textPos > kQRVSMsgMaxTextPos) {
      m.file.Release();
      m.path.clear();
      return kQRVSBadFormat;
    }
    textEnd = last.textPos + 2ull * last.textLength;
  }
  m.image = m.file.Image();
  m.entryCount = head.entryCount;
  m.textAreaSize = head.textAreaSize;
  m.nextEntry = head.nextEntry;
  m.textEnd = textEnd;
  m.writable = writable;
  m.dirty = false;
  m.emptyAhead = 0;
  m.indexValid = false;
  m.rangeSet = false;
  m.rangeStale = false;
  return S_OK;
}

HRESULT CQRVSMsgFileAccess::Close() {
  if (impl_ == nullptr) return S_OK;
  Impl& m = *impl_;
  HRESULT hr = S_OK;
  if (m.image != nullptr) {
    hr = CheckUnchanged();
    // Written back in any case: what went into pages that are still the
    // file's belongs on the disk all the same.
    if (m.writable && m.dirty) {
      const HRESULT written = m.file.WriteBack();
      if (hr == S_OK) hr = written;
    }
  }
  m.file.Release();
  m.image = nullptr;
  m.entryCount = 0;
  m.textAreaSize = 0;
  m.nextEntry = 0;
  m.textEnd = 0;
  m.writable = false;
  m.dirty = false;
  m.path.clear();
  m.index.clear();
  m.index.shrink_to_fit();
  m.indexValid = false;
  m.rangeSet = false;
  m.rangeStale = false;
  m.lo = m.hi = m.pos = 0;
  return hr;
}

HRESULT CQRVSMsgFileAccess::CheckUnchanged() const {
  if (impl_ == nullptr || impl_->image == nullptr) return kQRVSInvalidHandle;
  const Impl& m = *impl_;
  const HRESULT checked = m.file.CheckFile();
  if (checked != S_OK) return checked;
  const QRVSMsgHead head = QRVSDecodeMsgHead(m.image);
  if (!QRVSIsMsgMagic(m.image) || head.version != kQRVSMsgVersion || head.entryCount != m.entryCount ||
      head.textAreaSize != m.textAreaSize || head.nextEntry != m.nextEntry) {
    return kQRVSBadFormat;
  }
  // A page the loads above touched has been looked at now.
  return m.file.FaultCode();
}

HRESULT CQRVSMsgFileAccess::Flush() {
  if (impl_ == nullptr || impl_->image == nullptr) return kQRVSInvalidHandle;
  Impl& m = *impl_;
  HRESULT hr = CheckUnchanged();
  if (m.writable && m.dirty) {
    const HRESULT written = m.file.WriteBack();
    if (hr == S_OK) hr = written;
    m.dirty = false;
  }
  return hr;
}

DWORD CQRVSMsgFileAccess::EntryCount() const noexcept {
  return impl_ != nullptr ? impl_->entryCount : 0;
}
DWORD CQRVSMsgFileAccess::TextAreaSize() const noexcept {
  return impl_ != nullptr ? impl_->textAreaSize : 0;
}
// Counts messages of both kinds, so a read of one kind may find fewer. While the range is stale
// this is still the old size.
DWORD CQRVSMsgFileAccess::RangeSize() const noexcept {
  return impl_ != nullptr && impl_->rangeSet ? static_cast<DWORD>(impl_->RangeSize()) : 0;
}
// The pointer holds only until the next open or close, or the end of the object.
const char* CQRVSMsgFileAccess::FileName() const noexcept {
  return impl_ != nullptr ? impl_->path.c_str() : "";
}

// ---- Index and range ---------------------------------------------------------------

HRESULT CQRVSMsgFileAccess::BuildIndex() {
  Impl& m = *impl_;
  if (m.indexValid) return S_OK;
  try {
    m.index.clear();
    m.index.reserve(m.entryCount);
    bool sorted = true;
    uint32_t n = m.nextEntry;  // the oldest, once the ring has wrapped
    for (uint32_t i = 0; i < m.entryCount; ++i) {
      switch (m.Check(n)) {
        case MsgEntryState::kMessage: {
          const int32_t t = QRVSDecodeMsgEntry(m.Entry(n)).time;
          if (!m.index.empty() && m.index.back().time > t) sorted = false;
          m.index.push_back({t, n});
          break;
        }
        case MsgEntryState::kBroken:
          m.index.clear();
          return kQRVSBadFormat;
        case MsgEntryState::kEmpty:
        case MsgEntryState::kCutShort:
          break;
      }
      n = n + 1 == m.entryCount ? 0 : n + 1;
    }
    // Collected in write order: a stable sort keeps equal times in it.
    if (!sorted) {
      std::stable_sort(m.index.begin(), m.index.end(),
                       [](const qrvs::MsgIndexEntry& a, const qrvs::MsgIndexEntry& b) {
                         return a.time < b.time;
                       });
    }
  } catch (...) {
    m.index.clear();
    return kQRVSOutOfMemory;
  }
  const HRESULT faulted = m.file.FaultCode();
  if (faulted != S_OK) {
    m.index.clear();
    return faulted;
  }
  m.indexValid = true;
  return S_OK;
}

namespace {

// First index position whose time key is not below `key`.
size_t LowerBound(const std::vector<qrvs::MsgIndexEntry>& index, uint64_t key) {
  // For times 10, 20, 20, 30 and the key of time 20, this gives 1 and UpperBound gives 3. A key
  // half a second later gives 3 from both.
  return static_cast<size_t>(
      std::partition_point(index.begin(), index.end(),
                           [key](const qrvs::MsgIndexEntry& e) { return qrvs::MsgTimeKey(e.time) < key; }) -
      index.begin());
}
// First index position whose time key is above `key`.
size_t UpperBound(const std::vector<qrvs::MsgIndexEntry>& index, uint64_t key) {
  return static_cast<size_t>(
      std::partition_point(index.begin(), index.end(),
                           [key](const qrvs::MsgIndexEntry& e) { return qrvs::MsgTimeKey(e.time) <= key; }) -
      index.begin());
}

}  // namespace

// Turns the two bounds, both inclusive, into index positions. Walking backward, `from` is the
// later bound: with times 10, 20, 20, 30, from 30 to 20 gives lo 1 and hi 4, read as positions 3,
// 2, 1, so equal times come last written first.
HRESULT CQRVSMsgFileAccess::SelectRange() {
  Impl& m = *impl_;
  const HRESULT hr = BuildIndex();
  if (hr != S_OK) {
    // Without a usable index there is no range, and reads answer kQRVSBadArgument until one is set
    // again.
    m.rangeSet = false;
    return hr;
  }
  const uint64_t from = qrvs::FileTimeValue(m.from);
  const uint64_t to = qrvs::FileTimeValue(m.to);
  const uint64_t low = m.forward ? from : to;
  const uint64_t high = m.forward ? to : from;
  m.lo = LowerBound(m.index, low);
  // Bounds in the wrong order for the direction select an empty range; that is not an error.
  m.hi = low <= high ? UpperBound(m.index, high) : m.lo;
  if (m.hi < m.lo) m.hi = m.lo;
  // Every selection starts the walk afresh, including the one a read makes by itself after a
  // message was added.
  m.pos = 0;
  m.rangeSet = true;
  m.rangeStale = false;
  return S_OK;
}

HRESULT CQRVSMsgFileAccess::SetTimeRange(FILETIME from, FILETIME to, BOOL forward) {
  if (impl_ == nullptr || impl_->image == nullptr) return kQRVSInvalidHandle;
  // A file replaced or shortened since the open is refused here, before any
  // entry is looked at.
  const HRESULT intact = CheckUnchanged();
  // An earlier range stays set in this case; only a failure inside SelectRange drops it.
  if (intact != S_OK) return intact;
  Impl& m = *impl_;
  m.from = from;
  m.to = to;
  m.forward = forward != 0;
  return SelectRange();
}

// The index is kept, so selecting another range needs no new pass over the entries.
HRESULT CQRVSMsgFileAccess::ReleaseTimeRange() {
  if (impl_ != nullptr) {
    impl_->rangeSet = false;
    impl_->rangeStale = false;
    impl_->lo = impl_->hi = impl_->pos = 0;
  }
  return S_OK;
}

HRESULT CQRVSMsgFileAccess::ReadyToRead() {
  if (impl_ == nullptr || impl_->image == nullptr || !impl_->rangeSet) return kQRVSBadArgument;
  if (impl_->rangeStale) return SelectRange();
  return S_OK;
}

// Steps over one message of either kind. In a range of 3 it returns TRUE twice, then FALSE with
// the position past the end, where ReadMessage finds nothing. A stale range gives FALSE until a
// read has selected it again.
BOOL CQRVSMsgFileAccess::NextReadRecNo() {
  if (impl_ == nullptr || !impl_->rangeSet || impl_->rangeStale) return FALSE;
  Impl& m = *impl_;
  const size_t size = m.RangeSize();
  if (m.pos + 1 < size) {
    ++m.pos;
    return TRUE;
  }
  m.pos = size;
  return FALSE;
}

// ---- Reads ---------------------------------------------------------------------------

HRESULT CQRVSMsgFileAccess::FindFrom(BYTE kind, size_t& k) const {
  const Impl& m = *impl_;
  const size_t size = m.RangeSize();
  for (; k < size; ++k) {
    const uint32_t n = m.EntryAt(k);
    // The index was checked when it was built; an entry that no longer is a
    // message was changed by someone who ignored the lock.
    if (m.Check(n) != MsgEntryState::kMessage) return kQRVSBadFormat;
    if (KindMatches(kind, m.Entry(n)[kQRVSMsgEntStatus])) return S_OK;
  }
  return kQRVSNoRecord;
}

HRESULT CQRVSMsgFileAccess::ReadEntry(uint32_t n, tagQRVSMsgFileDataRec* record, BSTR* text) const {
  const Impl& m = *impl_;
  const QRVSMsgEntry e = QRVSDecodeMsgEntry(m.Entry(n));
  const uint32_t length = e.textLength;
  BSTR copy = SysAllocStringLen(nullptr, length);
  if (copy == nullptr) return kQRVSOutOfMemory;
  m.CopyText(e.textPos, 2 * length, copy);
  copy[length] = u'\0';
  const HRESULT faulted = m.file.FaultCode();
  if (faulted != S_OK) {
    SysFreeString(copy);
    return faulted;
  }
  record->msgStatus = e.status;
  record->msgEntry = n;
  record->msgTextLength = length;
  record->msgTime = e.time;
  record->msgCategory = e.category;
  record->msgQuality = e.quality;
  *text = copy;
  return S_OK;
}

// Returns the first message of the kind at or after the position and stays on it, so a second call
// reads the same one; NextReadRecNo moves on.
HRESULT CQRVSMsgFileAccess::ReadMessage(BYTE recordKind, tagQRVSMsgFileDataRec* record, BSTR* text) {
  if (record == nullptr || text == nullptr || !KindIsValid(recordKind)) return kQRVSBadArgument;
  HRESULT hr = ReadyToRead();
  if (hr != S_OK) return hr;
  Impl& m = *impl_;
  size_t k = m.pos;
  hr = FindFrom(recordKind, k);
  // The position moves even when nothing is found. It is then at the end, and a read of the other
  // kind finds nothing either until the range is set again.
  m.pos = k;
  if (hr != S_OK) return hr;
  tagQRVSMsgFileDataRec read{};
  BSTR copy = nullptr;
  hr = ReadEntry(m.EntryAt(k), &read, &copy);
  if (hr != S_OK) return hr;
  // The caller's previous text is freed and replaced, so *text must be null or a valid BSTR on
  // entry. It happens only after a complete read; a failure leaves both outputs as they were.
  SysFreeString(*text);
  *text = copy;
  *record = read;
  return S_OK;
}

HRESULT CQRVSMsgFileAccess::ReadAtTimeRange(DWORD maxCount, BYTE recordKind, DWORD readMode,
                                            DWORD* count, FILETIME* timeStamps, DWORD* qualities,
                                            VARIANT* values) {
  if (count == nullptr) return kQRVSBadArgument;
  *count = 0;
  if (!KindIsValid(recordKind) || readMode > static_cast<DWORD>(QRVSMsgReadMode::kBothBoundsCount)) {
    return kQRVSBadArgument;
  }
  // With maxCount 0 the arrays may be null: the call then only tells whether a message of the kind
  // is left.
  if (maxCount > 0 && (timeStamps == nullptr || qualities == nullptr || values == nullptr)) {
    return kQRVSBadArgument;
  }
  HRESULT hr = ReadyToRead();
  if (hr != S_OK) return hr;
  Impl& m = *impl_;
  DWORD n = 0;
  size_t k = m.pos;
  // Frees the texts handed out so far and empties their variants. As *count is still 0 and m.pos
  // has not moved, a failed call consumes nothing.
  auto undo = [&](HRESULT failure) {
    for (DWORD i = 0; i < n; ++i) {
      SysFreeString(values[i].bstrVal);
      VariantInit(&values[i]);
    }
    return failure;
  };
  while (n < maxCount) {
    hr = FindFrom(recordKind, k);
    if (hr == kQRVSNoRecord) break;
    if (hr != S_OK) return undo(hr);
    tagQRVSMsgFileDataRec rec{};
    BSTR text = nullptr;
    hr = ReadEntry(m.EntryAt(k), &rec, &text);
    if (hr != S_OK) return undo(hr);
    timeStamps[n] = ToFileTime(rec.msgTime);
    qualities[n] = rec.msgQuality;
    // Whatever the variant held before is overwritten, not freed. The text then belongs to the
    // caller.
    VariantInit(&values[n]);
    values[n].vt = VT_BSTR;
    values[n].bstrVal = text;
    ++n;
    ++k;
  }
  // Is there one more of the kind beyond what was read?
  HRESULT more = kQRVSNoRecord;
  if (n == maxCount) {
    // Searches with a copy, so that the next call starts right after the last message returned.
    // With 5 matching messages and maxCount 2, successive calls return 2, 2, 1 and 0 of them.
    size_t probe = k;
    more = FindFrom(recordKind, probe);
    if (more != S_OK && more != kQRVSNoRecord) return undo(more);
  }
  m.pos = k;
  *count = n;
  // In kOneBound mode a remainder is not reported, and the call answers S_OK.
  if (more == S_OK && readMode != static_cast<DWORD>(QRVSMsgReadMode::kOneBound)) {
    return kQRVSMoreRecords;
  }
  // kQRVSNoRecord means nothing was read and nothing is left. With maxCount 0 in kOneBound mode,
  // S_OK and a count of 0 mean that a message is there.
  return n == 0 && more != S_OK ? kQRVSNoRecord : S_OK;
}
