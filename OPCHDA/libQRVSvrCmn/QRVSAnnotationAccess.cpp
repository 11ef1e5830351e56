// Annotation file access (layout in doc/file-formats.md).
//
// The file holds its records in write order after a 32-byte head; the head's
// record count and data size say how far the file is complete, so an append
// writes its record first and the head last: an append cut short leaves
// bytes past the data size, which are passed over and cut off by the next
// append. Open reads the whole record area into memory, checks it record by
// record and sorts the record numbers by time; searches and walks work on
// that copy, and writes go to the file and the copy alike.
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QRVSInternal.h"

using qrvs::Load16;
using qrvs::Store16;

namespace {

constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;

uint64_t TimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
FILETIME MakeTime(uint64_t v) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}

using qrvs::ReadExactly;
using qrvs::Sys;
using qrvs::WriteExactly;

HRESULT WriteError(int error) {
  const HRESULT hr = QRKHResultFromErrno(error);
  return hr == E_FAIL ? kQRVSWriteFault : hr;
}

// Length of a wide string, or kQRVSAnnMaxTextLength + 1 when it is longer.
size_t BoundedLength(const WCHAR* text) {
  size_t n = 0;
  while (n <= kQRVSAnnMaxTextLength && text[n] != 0) ++n;
  return n;
}

// A CoTaskMemAlloc copy of `length` UTF-16LE code units, NUL-terminated.
WCHAR* CopyText(const uint8_t* units, uint32_t length) {
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((static_cast<size_t>(length) + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  for (uint32_t i = 0; i < length; ++i) copy[i] = static_cast<WCHAR>(Load16(units + 2 * i));
  copy[length] = 0;
  return copy;
}

}  // namespace

struct CQRVSAnnotationAccess::Impl {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool writeThrough = false;
  // Written since the last fsync that succeeded: a write-through Close then
  // makes it durable, and only then.
  bool unsynced = false;
  uint64_t fileSize = 0;        // bytes of the file as last seen or written
  std::vector<uint8_t> data;    // the record area: the file from kQRVSAnnHeadSize on
  std::vector<uint64_t> offset;  // per record number: where it starts in `data`
  std::vector<uint64_t> time;    // per record number: its first time
  std::vector<uint32_t> order;   // record numbers in time order, equal times in write order
  std::vector<uint32_t> rank;    // per record number: its place in `order`

  bool Live(uint32_t record) const { return data[offset[record] + kQRVSAnnRecStatus] == kQRVSAnnStatusLive; }

  // Checks the record area and builds the index. kQRVSBadFormat when the
  // records do not hold together, kQRVSOutOfMemory.
  HRESULT Index(uint32_t recordCount) {
    try {
      offset.resize(recordCount);
      time.resize(recordCount);
      const uint64_t size = data.size();
      uint64_t at = 0;
      for (uint32_t r = 0; r < recordCount; ++r) {
        if (size - at < kQRVSAnnRecordFixedSize) return kQRVSBadFormat;
        const QRVSAnnotationFixed fixed = QRVSDecodeAnnotationFixed(data.data() + at);
        if (fixed.status != kQRVSAnnStatusLive && fixed.status != kQRVSAnnStatusDeleted) return kQRVSBadFormat;
        if (fixed.textLength > kQRVSAnnMaxTextLength || fixed.userLength > kQRVSAnnMaxTextLength) {
          return kQRVSBadFormat;
        }
        const uint64_t recordSize = QRVSAnnotationRecordSize(fixed.textLength, fixed.userLength);
        if (size - at < recordSize) return kQRVSBadFormat;
        offset[r] = at;
        time[r] = fixed.time;
        at += recordSize;
      }
      if (at != size) return kQRVSBadFormat;
      order.resize(recordCount);
      for (uint32_t r = 0; r < recordCount; ++r) order[r] = r;
      std::stable_sort(order.begin(), order.end(),
                       [this](uint32_t a, uint32_t b) { return time[a] < time[b]; });
      rank.resize(recordCount);
      for (uint32_t i = 0; i < recordCount; ++i) rank[order[i]] = i;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return kQRVSOutOfMemory;
    }
  }

  // Writes a head for `recordCount` records of `dataSize` bytes.
  int WriteHead(uint32_t recordCount, uint64_t dataSize) {
    uint8_t head[kQRVSAnnHeadSize];
    QRVSEncodeAnnotationHead(recordCount, dataSize, head);
    return Write(head, sizeof head, 0);
  }

  // Every write of the file: 0 or the system error.
  int Write(const void* bytes, size_t size, uint64_t at) {
    unsynced = true;
    return WriteExactly(fd, bytes, size, at);
  }
  // A write-through object's fsync: 0 or the system error (nothing to do
  // for another object).
  int SyncIfWriteThrough() {
    if (!writeThrough) return 0;
    if (Sys().fsync(fd) != 0) return errno;
    unsynced = false;
    return 0;
  }

  // Next place after `i` in time order, in the walk's direction; false at
  // the end.
  bool Step(uint32_t* i, bool forward) const {
    if (forward) {
      if (*i + 1 >= order.size()) return false;
      ++*i;
    } else {
      if (*i == 0) return false;
      --*i;
    }
    return true;
  }

  bool Within(uint32_t record, uint64_t to, bool forward) const {
    return forward ? time[record] <= to : time[record] >= to;
  }
};

CQRVSAnnotationAccess::CQRVSAnnotationAccess() noexcept : impl_(nullptr) {}

CQRVSAnnotationAccess::~CQRVSAnnotationAccess() { Close(); }

DWORD CQRVSAnnotationAccess::RecordCount() const noexcept {
  return impl_ == nullptr ? 0 : static_cast<DWORD>(impl_->offset.size());
}

HRESULT CQRVSAnnotationAccess::Open(const char* path, DWORD access, DWORD disposition, DWORD flag) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (access == 0 || (access & ~kReadWrite) != 0) return kQRVSBadArgument;
  const bool writable = (access & kQRVSGenericWrite) != 0;
  if (disposition != kQRVSOpenExisting && !(disposition == kQRVSOpenAlways && writable)) {
    return kQRVSBadArgument;
  }
  if ((flag & ~kQRVSAnnWriteThrough) != 0) return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;

  Close();

  Impl* impl = new (std::nothrow) Impl;
  if (impl == nullptr) return kQRVSOutOfMemory;
  impl->readable = (access & kQRVSGenericRead) != 0;
  impl->writable = writable;
  impl->writeThrough = (flag & kQRVSAnnWriteThrough) != 0;
  auto fail = [&](HRESULT hr) {
    if (impl->fd >= 0) Sys().close(impl->fd);  // also drops the lock
    delete impl;
    return hr;
  };

  // No link below the base path is followed: a link planted as the file's
  // name, its period directory or the annotation root is neither followed
  // nor, when it dangles, made into a file or directory at its target. A
  // new file gets the directories it lacks. Writers keep the lock until
  // Close; readers hold it while they read.
  qrvs::RingFileFacts facts;
  const HRESULT opened =
      qrvs::OpenLockedStoreFile(path, writable, disposition == kQRVSOpenAlways, &impl->fd, &facts);
  if (opened != S_OK) return fail(opened);
  impl->fileSize = facts.size;

  uint32_t recordCount = 0;
  uint64_t dataSize = 0;
  if (impl->fileSize == 0) {
    // Just created (here or by a writer that has not written its head yet):
    // no annotations. A writer gives it its head at once.
    if (writable) {
      int error = impl->WriteHead(0, 0);
      if (error == 0) error = impl->SyncIfWriteThrough();
      if (error != 0) {
        // A head cut short would make the file unreadable: it goes back to
        // the empty file it was, which reads as no annotations.
        Sys().ftruncate(impl->fd, 0);
        return fail(WriteError(error));
      }
      impl->fileSize = kQRVSAnnHeadSize;
    }
  } else {
    if (impl->fileSize < kQRVSAnnHeadSize) return fail(kQRVSBadFormat);
    uint8_t bytes[kQRVSAnnHeadSize];
    if (!ReadExactly(impl->fd, bytes, sizeof bytes, 0)) return fail(kQRVSBadFormat);
    const QRVSAnnotationHead head = QRVSDecodeAnnotationHead(bytes);
    if (!QRVSIsAnnotationMagic(bytes) || head.version != kQRVSAnnVersion) return fail(kQRVSBadFormat);
    recordCount = head.recordCount;
    dataSize = head.dataSize;
    // Bytes past the data size are an append that was cut short.
    if (dataSize > impl->fileSize - kQRVSAnnHeadSize) return fail(kQRVSBadFormat);
    if (dataSize / kQRVSAnnRecordFixedSize < recordCount) return fail(kQRVSBadFormat);
    if (dataSize > static_cast<uint64_t>(SIZE_MAX)) return fail(kQRVSOutOfMemory);
    try {
      impl->data.resize(static_cast<size_t>(dataSize));
    } catch (const std::bad_alloc&) {
      return fail(kQRVSOutOfMemory);
    }
    if (dataSize > 0 && !ReadExactly(impl->fd, impl->data.data(), impl->data.size(), kQRVSAnnHeadSize)) {
      return fail(kQRVSBadFormat);
    }
  }
  const HRESULT indexed = impl->Index(recordCount);
  if (indexed != S_OK) return fail(indexed);
  if (!writable) qrvs::LockFile(impl->fd, LOCK_UN);  // everything is read
  impl_ = impl;
  return S_OK;
}

HRESULT CQRVSAnnotationAccess::Close() {
  if (impl_ == nullptr) return S_OK;
  HRESULT hr = S_OK;
  if (impl_->writable && impl_->unsynced && impl_->SyncIfWriteThrough() != 0) hr = kQRVSWriteFault;
  Sys().close(impl_->fd);  // also drops the writer lock
  delete impl_;
  impl_ = nullptr;
  return hr;
}

HRESULT CQRVSAnnotationAccess::GetBaseTimeRecord(const FILETIME* from, const FILETIME* to,
                                                 BOOL forward, DWORD* recordNo) const {
  if (from == nullptr || to == nullptr || recordNo == nullptr) return kQRVSBadArgument;
  if (impl_ == nullptr) return kQRVSInvalidHandle;
  if (!impl_->readable) return kQRVSAccessDenied;
  const Impl& f = *impl_;
  const uint64_t start = TimeValue(*from);
  const uint64_t end = TimeValue(*to);
  const bool fwd = forward != FALSE;
  if (fwd ? start > end : start < end) return kQRVSNoRecord;
  auto byTime = [&f](uint32_t record, uint64_t t) { return f.time[record] < t; };
  uint32_t i;
  if (fwd) {
    const auto it = std::lower_bound(f.order.begin(), f.order.end(), start, byTime);
    if (it == f.order.end()) return kQRVSNoRecord;
    i = static_cast<uint32_t>(it - f.order.begin());
  } else {
    const auto it = std::upper_bound(f.order.begin(), f.order.end(), start,
                                     [&f](uint64_t t, uint32_t record) { return t < f.time[record]; });
    if (it == f.order.begin()) return kQRVSNoRecord;
    i = static_cast<uint32_t>(it - f.order.begin()) - 1;
  }
  do {
    const uint32_t record = f.order[i];
    if (!f.Within(record, end, fwd)) return kQRVSNoRecord;
    if (f.Live(record)) {
      *recordNo = record;
      return S_OK;
    }
  } while (f.Step(&i, fwd));
  return kQRVSNoRecord;
}

HRESULT CQRVSAnnotationAccess::GetSequenceRecords(DWORD recordNo, const FILETIME* to,
                                                  DWORD reserved1, BOOL forward, DWORD maxCount,
                                                  DWORD reserved2, FILETIME* times,
                                                  WCHAR** annotations, FILETIME* annotationTimes,
                                                  WCHAR** users, DWORD* count) const {
  if (count == nullptr) return kQRVSBadArgument;
  *count = 0;
  if (to == nullptr || reserved1 != 0 || reserved2 != 0) return kQRVSBadArgument;
  if (maxCount > 0 &&
      (times == nullptr || annotations == nullptr || annotationTimes == nullptr || users == nullptr)) {
    return kQRVSBadArgument;
  }
  if (impl_ == nullptr) return kQRVSInvalidHandle;
  if (!impl_->readable) return kQRVSAccessDenied;
  const Impl& f = *impl_;
  if (recordNo >= f.offset.size()) return kQRVSBadArgument;
  const uint64_t end = TimeValue(*to);
  const bool fwd = forward != FALSE;

  DWORD n = 0;
  bool more = false;
  uint32_t i = f.rank[recordNo];
  do {
    const uint32_t record = f.order[i];
    if (!f.Within(record, end, fwd)) break;
    if (!f.Live(record)) continue;
    if (n == maxCount) {
      more = true;
      break;
    }
    const uint8_t* p = f.data.data() + f.offset[record];
    const QRVSAnnotationFixed fixed = QRVSDecodeAnnotationFixed(p);
    WCHAR* text = CopyText(p + QRVSAnnotationTextOffset(), fixed.textLength);
    WCHAR* user =
        text == nullptr ? nullptr : CopyText(p + QRVSAnnotationUserOffset(fixed.textLength), fixed.userLength);
    if (user == nullptr) {
      CoTaskMemFree(text);
      for (DWORD k = 0; k < n; ++k) {
        CoTaskMemFree(annotations[k]);
        CoTaskMemFree(users[k]);
        annotations[k] = nullptr;
        users[k] = nullptr;
      }
      return kQRVSOutOfMemory;
    }
    times[n] = MakeTime(f.time[record]);
    annotations[n] = text;
    annotationTimes[n] = MakeTime(fixed.annotationTime);
    users[n] = user;
    ++n;
  } while (f.Step(&i, fwd));
  *count = n;
  return more ? kQRVSMoreRecords : S_OK;
}

HRESULT CQRVSAnnotationAccess::AppendAnnnotation(const FILETIME* time, const WCHAR* annotation,
                                                 const FILETIME* annotationTime,
                                                 const WCHAR* user) {
  if (time == nullptr || annotation == nullptr || annotationTime == nullptr) return kQRVSBadArgument;
  if (impl_ == nullptr) return kQRVSInvalidHandle;
  if (!impl_->writable) return kQRVSAccessDenied;
  Impl& f = *impl_;
  const size_t textLength = BoundedLength(annotation);
  const size_t userLength = user == nullptr ? 0 : BoundedLength(user);
  if (textLength > kQRVSAnnMaxTextLength || userLength > kQRVSAnnMaxTextLength) return kQRVSBadArgument;
  if (f.offset.size() >= UINT32_MAX) return kQRVSBadArgument;

  const uint32_t record = static_cast<uint32_t>(f.offset.size());
  const uint64_t at = f.data.size();
  const size_t recordSize = static_cast<size_t>(
      QRVSAnnotationRecordSize(static_cast<uint32_t>(textLength), static_cast<uint32_t>(userLength)));
  const uint64_t t = TimeValue(*time);
  try {
    // Room first, so nothing below can fail after the file was changed.
    f.data.reserve(f.data.size() + recordSize);
    f.offset.reserve(record + 1);
    f.time.reserve(record + 1);
    f.order.reserve(record + 1);
    f.rank.reserve(record + 1);
  } catch (const std::bad_alloc&) {
    return kQRVSOutOfMemory;
  }
  f.data.resize(f.data.size() + recordSize);  // within the reserved room
  uint8_t* p = f.data.data() + at;
  QRVSAnnotationFixed fixed;
  fixed.textLength = static_cast<uint32_t>(textLength);
  fixed.userLength = static_cast<uint32_t>(userLength);
  fixed.time = t;
  fixed.annotationTime = TimeValue(*annotationTime);
  QRVSEncodeAnnotationFixed(fixed, p);
  uint8_t* units = p + QRVSAnnotationTextOffset();
  for (size_t i = 0; i < textLength; ++i, units += 2) Store16(units, static_cast<uint16_t>(annotation[i]));
  for (size_t i = 0; i < userLength; ++i, units += 2) Store16(units, static_cast<uint16_t>(user[i]));

  // The record, then the head that takes it in.
  int error = f.Write(p, recordSize, kQRVSAnnHeadSize + at);
  if (error == 0) error = f.SyncIfWriteThrough();
  if (error == 0) error = f.WriteHead(record + 1, f.data.size());
  if (error == 0) error = f.SyncIfWriteThrough();
  if (error != 0) {
    f.data.resize(at);
    // The head may or may not have reached the file: put the old one back.
    f.WriteHead(record, at);
    return WriteError(error);
  }
  const uint64_t end = kQRVSAnnHeadSize + f.data.size();
  if (f.fileSize > end) {
    // Left over from an append that was cut short.
    f.unsynced = true;
    if (Sys().ftruncate(f.fd, static_cast<int64_t>(end)) == 0) f.fileSize = end;
  } else {
    f.fileSize = end;
  }

  f.offset.push_back(at);
  f.time.push_back(t);
  const auto it = std::upper_bound(f.order.begin(), f.order.end(), t,
                                   [&f](uint64_t v, uint32_t r) { return v < f.time[r]; });
  const uint32_t place = static_cast<uint32_t>(it - f.order.begin());
  f.order.insert(it, record);
  f.rank.push_back(place);
  for (uint32_t i = place + 1; i < f.order.size(); ++i) f.rank[f.order[i]] = i;
  return S_OK;
}

HRESULT CQRVSAnnotationAccess::DeleteRecords(DWORD recordNo, const FILETIME* to, BOOL forward) {
  if (to == nullptr) return kQRVSBadArgument;
  if (impl_ == nullptr) return kQRVSInvalidHandle;
  if (!impl_->writable) return kQRVSAccessDenied;
  Impl& f = *impl_;
  if (recordNo >= f.offset.size()) return kQRVSBadArgument;
  const uint64_t end = TimeValue(*to);
  const bool fwd = forward != FALSE;
  bool marked = false;
  uint32_t i = f.rank[recordNo];
  do {
    const uint32_t record = f.order[i];
    if (!f.Within(record, end, fwd)) break;
    if (!f.Live(record)) continue;
    const uint8_t status = kQRVSAnnStatusDeleted;
    const int error = f.Write(&status, 1, kQRVSAnnHeadSize + f.offset[record] + kQRVSAnnRecStatus);
    if (error != 0) return WriteError(error);
    f.data[f.offset[record] + kQRVSAnnRecStatus] = kQRVSAnnStatusDeleted;
    marked = true;
  } while (f.Step(&i, fwd));
  if (!marked) return kQRVSNoRecord;
  const int synced = f.SyncIfWriteThrough();
  if (synced != 0) return WriteError(synced);
  return S_OK;
}
