// Trend file access: the whole file is mapped, so the image is the file.
//
// The slots form a ring in write order. `nextRecord` is the slot the next
// append writes, so the newest written slot is nextRecord - 1 and, once the
// ring has wrapped, the oldest is nextRecord. Before it wraps, the slots from
// nextRecord on are still empty (status 0) and belong to no status, so the
// same order holds: a slot's age is its distance forward from nextRecord.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "QRVSInternal.h"

using qrvs::Load16;
using qrvs::Load32;
using qrvs::Store32;

struct CQRVSTrendFileAccess::Impl {
  int fd = -1;
  uint16_t dataType = 0;
  uint16_t valueSize = 0;
};

namespace {

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool ReadExactly(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

int LockExclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

CQRVSTrendFileAccess::CQRVSTrendFileAccess() noexcept
    : fileName{}, fileImage(nullptr), impl_(nullptr), fileSize_(0), recordSize_(0),
      recordCount_(0), writable_(false) {}

CQRVSTrendFileAccess::~CQRVSTrendFileAccess() { Close(); }

HRESULT CQRVSTrendFileAccess::Open(const char* path, DWORD /*layer*/, DWORD access,
                                   DWORD disposition, DWORD /*flags*/) {
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (disposition != kQRVSOpenExisting) return kQRVSBadArgument;
  constexpr DWORD kReadWrite = kQRVSGenericRead | kQRVSGenericWrite;
  if (access == 0 || (access & ~kReadWrite) != 0) return kQRVSBadArgument;
  const size_t pathLength = strnlen(path, MAX_PATH);
  if (pathLength >= MAX_PATH) return kQRVSNameTooLong;

  // An object that already has a file open lets it go first.
  Close();

  const bool writable = (access & kQRVSGenericWrite) != 0;
  Impl* impl = new (std::nothrow) Impl;
  if (impl == nullptr) return kQRVSOutOfMemory;

  // O_NONBLOCK keeps a FIFO or device in the way from blocking the open; it
  // does not change how a regular file is read or mapped.
  impl->fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (impl->fd < 0) {
    const HRESULT hr = qrvs::FromOpenErrno(path, errno);
    delete impl;
    return hr;
  }
  auto fail = [&](HRESULT hr) {
    ::close(impl->fd);  // also drops the writer lock
    delete impl;
    return hr;
  };

  struct stat st;
  if (fstat(impl->fd, &st) != 0) return fail(qrvs::FromErrno(errno));
  if (S_ISDIR(st.st_mode)) return fail(kQRVSAccessDenied);
  if (!S_ISREG(st.st_mode)) return fail(kQRVSBadFormat);

  // Writers of one file take turns: wait for the one that has it now.
  if (writable) {
    const int error = LockExclusive(impl->fd);
    if (error != 0) return fail(qrvs::FromErrno(error));
    if (fstat(impl->fd, &st) != 0) return fail(qrvs::FromErrno(errno));
  }

  if (st.st_size < static_cast<off_t>(kQRVSTrHeadSize)) return fail(kQRVSBadFormat);
  uint8_t head[kQRVSTrHeadSize];
  if (!ReadExactly(impl->fd, head, sizeof head, 0)) return fail(kQRVSBadFormat);
  const uint32_t nextRecord = Load32(head + qrvs::kHeadNextRecord);
  const uint32_t recordCount = Load32(head + qrvs::kHeadRecordCount);
  const uint16_t dataType = Load16(head + qrvs::kHeadDataType);
  const uint16_t valueSize = Load16(head + qrvs::kHeadValueSize);
  if (!qrvs::ShapeIsValid(recordCount, dataType, valueSize)) return fail(kQRVSBadFormat);
  if (nextRecord >= recordCount) return fail(kQRVSBadFormat);
  const uint64_t size = qrvs::TrendFileSize(recordCount, valueSize);
  if (static_cast<uint64_t>(st.st_size) != size) return fail(kQRVSBadFormat);
  if (size > static_cast<uint64_t>(SIZE_MAX)) return fail(kQRVSOutOfMemory);

  const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* image = mmap(nullptr, static_cast<size_t>(size), protection, MAP_SHARED, impl->fd, 0);
  if (image == MAP_FAILED) {
    const int error = errno;
    return fail(error == ENOMEM ? kQRVSOutOfMemory : qrvs::FromErrno(error));
  }

  impl->dataType = dataType;
  impl->valueSize = valueSize;
  impl_ = impl;
  fileImage = static_cast<uint8_t*>(image);
  fileSize_ = size;
  recordCount_ = recordCount;
  recordSize_ = kQRVSTrRecordFixedSize + valueSize;
  writable_ = writable;
  std::memcpy(fileName, path, pathLength + 1);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::Close() {
  HRESULT hr = S_OK;
  if (fileImage != nullptr) {
    if (writable_ && msync(fileImage, static_cast<size_t>(fileSize_), MS_SYNC) != 0) {
      hr = kQRVSWriteFault;
    }
    munmap(fileImage, static_cast<size_t>(fileSize_));
  }
  if (impl_ != nullptr) {
    if (impl_->fd >= 0) {
      if (writable_) flock(impl_->fd, LOCK_UN);
      ::close(impl_->fd);
    }
    delete impl_;
  }
  impl_ = nullptr;
  fileImage = nullptr;
  fileName[0] = '\0';
  fileSize_ = 0;
  recordSize_ = 0;
  recordCount_ = 0;
  writable_ = false;
  return hr;
}

HRESULT CQRVSTrendFileAccess::ReadFileHead(tagQRVSTrFileHead* head) const {
  if (head == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  head->nextRecord = Load32(fileImage + qrvs::kHeadNextRecord);
  head->recordCount = Load32(fileImage + qrvs::kHeadRecordCount);
  head->appendCount = Load32(fileImage + qrvs::kHeadAppendCount);
  head->dataType = Load16(fileImage + qrvs::kHeadDataType);
  head->valueSize = Load16(fileImage + qrvs::kHeadValueSize);
  std::memcpy(head->reserved, fileImage + qrvs::kHeadReserved, sizeof head->reserved);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::WriteFileHead(const tagQRVSTrFileHead* head) {
  if (head == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_) return kQRVSAccessDenied;
  // The shape of a file is fixed when it is made: a head that would not
  // match the file (or that a later Open would refuse) is not written.
  if (head->recordCount != recordCount_ || head->valueSize != impl_->valueSize ||
      head->dataType != impl_->dataType || head->nextRecord >= recordCount_) {
    return kQRVSBadArgument;
  }
  Store32(fileImage + qrvs::kHeadNextRecord, head->nextRecord);
  Store32(fileImage + qrvs::kHeadAppendCount, head->appendCount);
  std::memcpy(fileImage + qrvs::kHeadReserved, head->reserved, sizeof head->reserved);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::ReadRecord(DWORD recordNo, tagQRVSTrFileDataRecVal* rec) const {
  if (rec == nullptr) return kQRVSBadArgument;
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (recordNo >= recordCount_) return kQRVSBadArgument;
  const uint8_t* p = RecordAt(recordNo);
  std::memset(rec, 0, sizeof *rec);
  rec->status = p[kQRVSTrRecStatus];
  rec->quality = Load32(p + kQRVSTrRecQuality);
  rec->recordTime = static_cast<QRVSTime32>(Load32(p + kQRVSTrRecTime));
  rec->dataType = impl_->dataType;
  rec->valueSize = impl_->valueSize;
  std::memcpy(rec->value, p + kQRVSTrRecValue, impl_->valueSize);
  return S_OK;
}

namespace {

// The one place that writes a record's fields; the three reserved bytes
// after the status stay as they are.
void PutRecord(uint8_t* p, uint8_t status, uint32_t quality, QRVSTime32 time, const uint8_t* value,
               uint16_t valueSize) {
  p[kQRVSTrRecStatus] = status;
  Store32(p + kQRVSTrRecQuality, quality);
  Store32(p + kQRVSTrRecTime, static_cast<uint32_t>(time));
  if (value != nullptr) {
    std::memcpy(p + kQRVSTrRecValue, value, valueSize);
  } else {
    std::memset(p + kQRVSTrRecValue, 0, valueSize);
  }
}

}  // namespace

HRESULT CQRVSTrendFileAccess::WriteRecord(DWORD recordNo, const tagQRVSTrFileDataRecVal* rec) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_) return kQRVSAccessDenied;
  if (rec == nullptr || recordNo >= recordCount_) return kQRVSBadArgument;
  PutRecord(RecordAt(recordNo), rec->status, rec->quality, rec->recordTime, rec->value,
            impl_->valueSize);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::WriteNullVal(DWORD recordNo) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_) return kQRVSAccessDenied;
  if (recordNo >= recordCount_) return kQRVSBadArgument;
  PutRecord(RecordAt(recordNo), 0, 0, 0, nullptr, impl_->valueSize);
  return S_OK;
}

HRESULT CQRVSTrendFileAccess::AppendRecord(const tagQRVSTrFileDataRecVal* rec) {
  if (fileImage == nullptr) return kQRVSInvalidHandle;
  if (!writable_) return kQRVSAccessDenied;
  if (rec == nullptr) return kQRVSBadArgument;
  const uint32_t next = Load32(fileImage + qrvs::kHeadNextRecord);
  if (next >= recordCount_) return kQRVSBadFormat;  // the head was damaged while open
  PutRecord(RecordAt(next), rec->status, rec->quality, rec->recordTime, rec->value,
            impl_->valueSize);
  Store32(fileImage + qrvs::kHeadNextRecord, next + 1 == recordCount_ ? 0 : next + 1);
  Store32(fileImage + qrvs::kHeadAppendCount, Load32(fileImage + qrvs::kHeadAppendCount) + 1u);
  return S_OK;
}

// ---- Walks -------------------------------------------------------------------
// Every walk reads nextRecord and the status bytes from the image and visits
// each slot at most once, so a call costs the distance it walks.

// GetBaseRecordNo and GetRecordNoforDir are defined inline in the header.
