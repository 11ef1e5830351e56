// Message file: the path, creation, and the changes (append, replace,
// deletes). Layout and the order of writes that keeps a file whole when a
// process dies part way: doc/file-formats.md#message-file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QRVSMsgFile.h"

using qrvs::Load32;
using qrvs::MsgEntryState;

namespace {

// Stores a 32-bit field as one aligned word, after every store before it, so
// a process killed at any point leaves the old or the new value.
void StoreWord(uint8_t* p, uint32_t value) noexcept { qrvs::StoreWhole32(p, value); }

void StoreStatus(uint8_t* entry, uint8_t status) noexcept {
  qrvs::StoreWholeByte(entry + kQRVSMsgEntStatus, status);
}

}  // namespace

QRVSVRCMN_API HRESULT QRVSGetMsgFilePath(const char* basePath, char* path) {
  if (path == nullptr) return kQRVSBadArgument;
  path[0] = '\0';
  if (basePath == nullptr || basePath[0] == '\0') return kQRVSBadArgument;
  size_t baseLength = std::strlen(basePath);
  while (baseLength > 0 && basePath[baseLength - 1] == '/') --baseLength;
  if (baseLength >= MAX_PATH) return kQRVSNameTooLong;
  char built[MAX_PATH];
  const int n = std::snprintf(built, sizeof built, "%.*s/%s/%s", static_cast<int>(baseLength), basePath,
                              qrvs::kMessageArea, qrvs::kMessageFileName);
  if (n < 0) return kQRVSBadArgument;
  if (static_cast<size_t>(n) >= sizeof built) return kQRVSNameTooLong;  // never cut short
  std::memcpy(path, built, static_cast<size_t>(n) + 1);
  return S_OK;
}

QRVSVRCMN_API HRESULT QRVSCreateMsgFile(const char* path, DWORD entryCount, DWORD textAreaSize) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;
  if (!QRVSMsgShapeIsValid(entryCount, textAreaSize)) return kQRVSBadArgument;
  QRVSMsgHead fields;
  fields.entryCount = entryCount;
  fields.textAreaSize = textAreaSize;
  uint8_t head[kQRVSMsgHeadSize];
  QRVSEncodeMsgHead(fields, head);
  return QRVSCreateFileWithHead(path, head, sizeof head, QRVSMsgFileSize(entryCount, textAreaSize));
}

// ---- Append ------------------------------------------------------------------------

HRESULT CQRVSMsgFileAccess::AppendText(const tagQRVSMsgFileDataRec& record, const WCHAR* text,
                                       DWORD length, uint32_t* written) {
  if (impl_ == nullptr || impl_->image == nullptr) return kQRVSInvalidHandle;
  Impl& m = *impl_;
  if (!m.writable) return kQRVSAccessDenied;
  if (length > kQRVSMsgMaxTextLength || (text == nullptr && length > 0)) return kQRVSBadArgument;
  const HRESULT intact = CheckUnchanged();
  if (intact != S_OK) return intact;

  const uint32_t bytes = 2 * length;
  const uint64_t textPos = m.textEnd;
  const uint64_t newEnd = textPos + bytes;
  const uint32_t n = m.nextEntry;
  uint8_t* entry = m.Entry(n);

  // The append goes in four steps, each checked before the next. A store the
  // file system refuses (a full disk has no block for a hole of a sparse
  // copy, a full copy-on-write file system none for any page) lands nowhere
  // and the steps before it stay; so a failed append leaves the file as a
  // process killed at that step would, publishes no message, and answers
  // kQRVSWriteFault.
  m.dirty = true;
  // 1. Room, so that a process killed part way leaves no message whose text
  //    is half overwritten: the entry this message takes, then the oldest
  //    messages whose texts the new text overwrites, get status 0.
  StoreStatus(entry, 0);
  HRESULT hr = m.file.FaultCode();
  if (hr != S_OK) return hr;
  uint32_t emptyAfter = m.emptyAhead > 1 ? m.emptyAhead - 1 : 0;  // known empty after n
  if (newEnd > m.textAreaSize) {
    const uint64_t keepFrom = newEnd - m.textAreaSize;
    // Texts lie in the stream in write order, so the messages to drop are
    // the oldest ones, from n + 1 on round the ring. The text area holds two
    // texts of the longest length, so the newest message is never among them.
    uint32_t j = emptyAfter + 1;
    while (j < m.entryCount) {
      uint8_t* old = m.Entry(static_cast<uint32_t>((static_cast<uint64_t>(n) + j) % m.entryCount));
      const QRVSMsgEntry held = QRVSDecodeMsgEntry(old);
      if (held.status != 0) {
        if (held.textPos >= keepFrom) break;
        StoreStatus(old, 0);
        if ((hr = m.file.FaultCode()) != S_OK) return hr;
      }
      ++j;
    }
    emptyAfter = j - 1;
  }
  // The entries known empty from the next append's entry on.
  m.emptyAhead = emptyAfter;

  // 2. The text and the entry's fields, under status 0.
  if (bytes > 0) m.PutText(textPos, bytes, text);
  QRVSMsgEntry fields;
  fields.textLength = length;
  fields.textPos = textPos;
  fields.time = record.msgTime;
  fields.category = record.msgCategory;
  fields.quality = record.msgQuality;
  QRVSEncodeMsgEntryFields(fields, entry);
  if ((hr = m.file.FaultCode()) != S_OK) return hr;
  // 3. The status: a complete entry at nextEntry whose text lies past the
  //    stream's end, the append cut short that readers pass over.
  StoreStatus(entry, static_cast<uint8_t>(kQRVSMsgStatusCurrent));
  if ((hr = m.file.FaultCode()) != S_OK) return hr;
  // 4. appendCount, then nextEntry, the store that publishes the message
  //    (last, so that a head that took one word and not the other never
  //    counts a message that is not there).
  const uint32_t after = n + 1 == m.entryCount ? 0 : n + 1;
  StoreWord(m.image + kQRVSMsgHeadAppendCount, Load32(m.image + kQRVSMsgHeadAppendCount) + 1u);
  StoreWord(m.image + kQRVSMsgHeadNextEntry, after);
  if ((hr = m.file.FaultCode()) != S_OK) {
    // nextEntry did not land: the entry is emptied again where its page
    // still takes stores.
    StoreStatus(entry, 0);
    return hr;
  }

  m.nextEntry = after;
  m.textEnd = newEnd;
  m.indexValid = false;
  if (m.rangeSet) m.rangeStale = true;
  if (written != nullptr) *written = n;
  return S_OK;
}

HRESULT CQRVSMsgFileAccess::AppendMessageText(const tagQRVSMsgFileDataRec& record, const WCHAR* text,
                                              DWORD length) {
  return AppendText(record, text, length, nullptr);
}

HRESULT CQRVSMsgFileAccess::AppendMessage(tagQRVSMsgFileDataRec record, const char* text) {
  if (impl_ == nullptr || impl_->image == nullptr) return kQRVSInvalidHandle;
  if (!impl_->writable) return kQRVSAccessDenied;
  if (text == nullptr) return kQRVSBadArgument;
  std::vector<WCHAR> wide;
  const size_t bytes = std::strlen(text);
  int units = 0;
  if (bytes > 0) {
    // A text of more bytes than UTF-8 needs for the longest text is too long.
    if (bytes > 3 * static_cast<size_t>(kQRVSMsgMaxTextLength)) return kQRVSBadArgument;
    units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, static_cast<int>(bytes), nullptr, 0);
    if (units <= 0) return kQRVSBadArgument;
    if (static_cast<DWORD>(units) > kQRVSMsgMaxTextLength) return kQRVSBadArgument;
    try {
      wide.resize(static_cast<size_t>(units));
    } catch (...) {
      return kQRVSOutOfMemory;
    }
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, static_cast<int>(bytes), wide.data(),
                            units) != units) {
      return kQRVSBadArgument;
    }
  }
  const HRESULT hr = AppendText(record, wide.data(), static_cast<DWORD>(units), nullptr);
  if (hr != S_OK) return hr;
  return Flush();
}

// ---- Replace -----------------------------------------------------------------------

namespace {

// The 32-bit time a FILETIME names exactly (whole seconds only).
bool ExactTime(const FILETIME& ft, int32_t& t) {
  const uint64_t v = qrvs::FileTimeValue(ft);
  if (v % 10000000ULL != 0) return false;
  const int64_t seconds = static_cast<int64_t>(v / 10000000ULL) - static_cast<int64_t>(QRK_SECONDS_1601_TO_1970);
  if (seconds < INT32_MIN || seconds > INT32_MAX) return false;
  t = static_cast<int32_t>(seconds);
  return true;
}

}  // namespace

HRESULT CQRVSMsgFileAccess::ReplaceMessage(FILETIME time, DWORD quality, const VARIANT* value) {
  if (impl_ == nullptr || impl_->image == nullptr) return kQRVSInvalidHandle;
  Impl& m = *impl_;
  if (!m.writable) return kQRVSAccessDenied;
  if (value == nullptr || value->vt != VT_BSTR) return kQRVSBadArgument;
  const UINT length = value->bstrVal != nullptr ? SysStringLen(value->bstrVal) : 0;
  if (length > kQRVSMsgMaxTextLength) return kQRVSBadArgument;
  HRESULT hr = BuildIndex();
  if (hr != S_OK) return hr;
  int32_t t = 0;
  if (!ExactTime(time, t)) return kQRVSNoRecord;

  // The newest written current message at t: the last of its time in the
  // index.
  const uint64_t key = qrvs::MsgTimeKey(t);
  size_t k = std::partition_point(m.index.begin(), m.index.end(),
                                  [key](const qrvs::MsgIndexEntry& e) {
                                    return qrvs::MsgTimeKey(e.time) <= key;
                                  }) -
             m.index.begin();
  uint32_t old = 0;
  bool found = false;
  while (k > 0 && m.index[k - 1].time == t) {
    --k;
    const uint32_t n = m.index[k].entry;
    if (m.Check(n) != MsgEntryState::kMessage) return kQRVSBadFormat;
    if (m.Entry(n)[kQRVSMsgEntStatus] == kQRVSMsgStatusCurrent) {
      old = n;
      found = true;
      break;
    }
  }
  if (!found) return kQRVSNoRecord;

  const QRVSMsgEntry oldEntry = QRVSDecodeMsgEntry(m.Entry(old));
  const uint64_t oldTextPos = oldEntry.textPos;
  tagQRVSMsgFileDataRec record{};
  record.msgTime = t;
  record.msgCategory = oldEntry.category;
  record.msgQuality = quality;
  // The new version first: a process killed in between leaves both
  // current, never neither.
  uint32_t written = 0;
  hr = AppendText(record, value->bstrVal, length, &written);
  if (hr != S_OK) return hr;
  // The append may have made room by dropping the old version itself.
  uint8_t* still = m.Entry(old);
  if (old != written && still[kQRVSMsgEntStatus] == kQRVSMsgStatusCurrent &&
      QRVSDecodeMsgEntry(still).textPos == oldTextPos) {
    StoreStatus(still, static_cast<uint8_t>(kQRVSMsgStatusReplaced));
  }
  return Flush();
}

// ---- Deletes -------------------------------------------------------------------------

HRESULT CQRVSMsgFileAccess::ReopenForWrite() {
  Impl& m = *impl_;
  if (m.writable) return S_OK;
  std::string path;
  try {
    path = m.path;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
  const bool rangeSet = m.rangeSet;
  const FILETIME from = m.from;
  const FILETIME to = m.to;
  const bool forward = m.forward;
  // The shared lock is let go before the exclusive one is taken (a lock is
  // never converted in place, which could deadlock between two readers);
  // another writer may come between, so the file is opened and checked
  // afresh and the range selected again in it.
  const HRESULT closed = Close();
  if (closed != S_OK) return closed;
  HRESULT hr = OpenPath(path.c_str(), true);
  if (hr != S_OK) return hr;
  if (rangeSet) {
    m.from = from;
    m.to = to;
    m.forward = forward;
    hr = SelectRange();
  }
  return hr;
}

HRESULT CQRVSMsgFileAccess::MarkDeleted(size_t first, size_t last, DWORD* marked) {
  Impl& m = *impl_;
  for (size_t k = first; k < last; ++k) {
    const uint32_t n = m.index[k].entry;
    if (m.Check(n) != MsgEntryState::kMessage) return kQRVSBadFormat;
    uint8_t* entry = m.Entry(n);
    if (entry[kQRVSMsgEntStatus] == kQRVSMsgStatusCurrent) {
      StoreStatus(entry, static_cast<uint8_t>(kQRVSMsgStatusDeleted));
      m.dirty = true;
      ++*marked;
    }
  }
  return m.file.FaultCode();
}

HRESULT CQRVSMsgFileAccess::DeleteAtTimeRange() {
  if (impl_ == nullptr || impl_->image == nullptr || !impl_->rangeSet) return kQRVSBadArgument;
  HRESULT hr = ReopenForWrite();
  if (hr != S_OK) return hr;
  Impl& m = *impl_;
  if (m.rangeStale) {
    hr = SelectRange();
    if (hr != S_OK) return hr;
  }
  hr = CheckUnchanged();
  if (hr != S_OK) return hr;
  DWORD marked = 0;
  hr = MarkDeleted(m.lo, m.hi, &marked);
  const HRESULT flushed = Flush();
  if (hr != S_OK) return hr;
  if (flushed != S_OK) return flushed;
  return marked > 0 ? S_OK : kQRVSNoRecord;
}

HRESULT CQRVSMsgFileAccess::DeleteAtTime(FILETIME time) {
  if (impl_ == nullptr || impl_->image == nullptr) return kQRVSInvalidHandle;
  HRESULT hr = ReopenForWrite();
  if (hr != S_OK) return hr;
  hr = BuildIndex();
  if (hr != S_OK) return hr;
  hr = CheckUnchanged();
  if (hr != S_OK) return hr;
  Impl& m = *impl_;
  int32_t t = 0;
  if (!ExactTime(time, t)) return kQRVSNoRecord;
  const uint64_t key = qrvs::MsgTimeKey(t);
  const size_t first = std::partition_point(m.index.begin(), m.index.end(),
                                            [key](const qrvs::MsgIndexEntry& e) {
                                              return qrvs::MsgTimeKey(e.time) < key;
                                            }) -
                       m.index.begin();
  size_t last = first;
  while (last < m.index.size() && m.index[last].time == t) ++last;
  DWORD marked = 0;
  hr = MarkDeleted(first, last, &marked);
  const HRESULT flushed = Flush();
  if (hr != S_OK) return hr;
  if (flushed != S_OK) return flushed;
  return marked > 0 ? S_OK : kQRVSNoRecord;
}
