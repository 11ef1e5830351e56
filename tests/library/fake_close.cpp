// The stand-ins of fake_close.h.
#include "fake_close.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fakeclose {
namespace {

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr uint32_t kHeldBits = (1u << kQRKAggAverage) | (1u << kQRKAggMinimum) | (1u << kQRKAggMaximum);

// Entry offset of an aggregate the stand-in holds, or -1.
int AggregateOffset(DWORD aggregateId) {
  switch (aggregateId) {
    case kQRKAggAverage: return static_cast<int>(kQRKCloseEntryAverage);
    case kQRKAggMinimum: return static_cast<int>(kQRKCloseEntryMinimum);
    case kQRKAggMaximum: return static_cast<int>(kQRKCloseEntryMaximum);
    default: return -1;
  }
}

const char* KindDirectory(DWORD kind) {
  switch (kind) {
    case kQRKCloseKindHour: case kQRKCloseFileTypeHour: return "Hour";
    case kQRKCloseKindDay: case kQRKCloseFileTypeDay: return "Day";
    default: return "Month";
  }
}

}  // namespace

void WriteCloseFile(const std::string& path, DWORD fileType, uint32_t recordCount,
                    const std::vector<Record>& records) {
  std::vector<uint8_t> image(kQRKCloseImageHeadSize + static_cast<size_t>(recordCount) * kQRKCloseImageEntrySize);
  std::memcpy(&image[kQRKCloseHeadMagic], "QRKC", 4);
  Put32(&image[kQRKCloseHeadVersion], kQRKCloseFormatVersion);
  Put32(&image[kQRKCloseHeadFileType], fileType);
  Put32(&image[kQRKCloseHeadRecordCount], recordCount);
  uint32_t next = 0;
  for (const Record& r : records) {
    uint8_t* e = &image[kQRKCloseImageHeadSize + static_cast<size_t>(next) * kQRKCloseImageEntrySize];
    std::memset(e, 0, kQRKCloseImageEntrySize);
    std::memcpy(e + kQRKCloseEntryTime, &r.time, 4);
    Put32(e + kQRKCloseEntryQuality, r.quality);
    Put32(e + kQRKCloseEntryHeld, kHeldBits);
    const double minimum = r.average - 1, maximum = r.average + 1;
    std::memcpy(e + kQRKCloseEntryAverage, &r.average, 8);
    std::memcpy(e + kQRKCloseEntryMinimum, &minimum, 8);
    std::memcpy(e + kQRKCloseEntryMaximum, &maximum, 8);
    e[kQRKCloseEntryStatus] = r.deleted ? kQRKCloseStatusDeleted : kQRKCloseStatusValid;
    next = (next + 1) % recordCount;
  }
  Put32(&image[kQRKCloseHeadNextRecord], next);
  Put32(&image[kQRKCloseHeadAppendCount], static_cast<uint32_t>(records.size()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

std::vector<Record> ReadCloseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Record> out;
  const uint32_t count = Get32(&image[kQRKCloseHeadRecordCount]);
  const uint32_t next = Get32(&image[kQRKCloseHeadNextRecord]);
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* e =
        &image[kQRKCloseImageHeadSize + static_cast<size_t>((next + k) % count) * kQRKCloseImageEntrySize];
    if (e[kQRKCloseEntryStatus] == 0) continue;  // unwritten slot
    Record r{0};
    std::memcpy(&r.time, e + kQRKCloseEntryTime, 4);
    std::memcpy(&r.average, e + kQRKCloseEntryAverage, 8);
    r.quality = Get32(e + kQRKCloseEntryQuality);
    r.deleted = e[kQRKCloseEntryStatus] == kQRKCloseStatusDeleted;
    out.push_back(r);
  }
  return out;
}

std::string ClosePath(const std::string& base, DWORD kind, const std::string& item) {
  const std::string dir = base + "/Close/" + KindDirectory(kind);
  std::filesystem::create_directories(dir);
  return dir + "/" + item;
}

Engine& EngineState() {
  static Engine engine;
  return engine;
}

}  // namespace fakeclose

using namespace fakeclose;

// ---- The close-data library ----------------------------------------------------
struct CQRKHDACloseDataFile::Impl {
  std::string path;
};

CQRKHDACloseDataFile::CQRKHDACloseDataFile() noexcept
    : fileName{}, fileImage(nullptr), impl_(nullptr), fileSize_(0), recordCount_(0), nextRecord_(0),
      fileType_(0), writable_(false) {}
CQRKHDACloseDataFile::~CQRKHDACloseDataFile() { Close(); }

HRESULT CQRKHDACloseDataFile::Open(const char* path, DWORD access, DWORD disposition, DWORD fileType) {
  Close();
  if (path == nullptr || disposition != kQRKCloseOpenExisting) return kQRKCloseBadArgument;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kQRKCloseFileNotFound;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < kQRKCloseImageHeadSize) return kQRKCloseBadFormat;
  const uint8_t* head = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint32_t count = Get32(head + kQRKCloseHeadRecordCount);
  const uint32_t next = Get32(head + kQRKCloseHeadNextRecord);
  if (count == 0 || next >= count ||
      bytes.size() != kQRKCloseImageHeadSize + static_cast<size_t>(count) * kQRKCloseImageEntrySize) {
    return kQRKCloseBadFormat;
  }
  if (Get32(head + kQRKCloseHeadFileType) != fileType) return kQRKCloseBadArgument;
  fileImage = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(fileImage, bytes.data(), bytes.size());
  impl_ = new Impl{path};
  fileSize_ = bytes.size();
  recordCount_ = count;
  nextRecord_ = next;
  fileType_ = fileType;
  writable_ = access == kQRKCloseGenericReadWrite;
  std::snprintf(fileName, sizeof(fileName), "%s", path);
  return S_OK;
}

HRESULT CQRKHDACloseDataFile::Close() {
  HRESULT hr = S_OK;
  if (fileImage != nullptr && writable_) {
    std::ofstream out(impl_->path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(fileImage), static_cast<std::streamsize>(fileSize_));
    if (!out) hr = kQRKCloseWriteFault;
  }
  std::free(fileImage);
  fileImage = nullptr;
  delete impl_;
  impl_ = nullptr;
  fileName[0] = '\0';
  recordCount_ = nextRecord_ = 0;
  writable_ = false;
  return hr;
}

HRESULT CQRKHDACloseDataFile::CheckUnchanged() const { return fileImage != nullptr ? S_OK : kQRKCloseInvalidHandle; }

HRESULT CQRKHDACloseDataFile::ReadFileHead(tagQRKCloseDataInfo* head) const {
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  std::memcpy(head, fileImage, sizeof(*head));
  head->recordCount = recordCount_;
  return S_OK;
}

HRESULT CQRKHDACloseDataFile::ReadRecord(DWORD recordNo, CQRKCloseDataRec* rec) const {
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  if (recordNo >= recordCount_) return kQRKCloseBadRecord;
  const uint8_t* e = EntryAt(recordNo);
  rec->ClearData();
  std::memcpy(&rec->closeTime, e + kQRKCloseEntryTime, 4);
  std::memcpy(rec->aggregateData, e + 4, kQRKCloseImageEntrySize - 4);
  rec->quality = Get32(e + kQRKCloseEntryQuality);
  rec->status = e[kQRKCloseEntryStatus];
  return S_OK;
}

HRESULT CQRKHDACloseDataFile::WriteAggregateID(int32_t time, DWORD quality, DWORD aggregateId,
                                               const VARIANT* value) {
  const int offset = AggregateOffset(aggregateId);
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  if (!writable_) return kQRKCloseAccessDenied;
  if (offset < 0) return kQRKCloseAggregateNotHeld;
  if (value == nullptr || time < 0) return kQRKCloseBadArgument;
  if (value->vt != VT_R8) return kQRKCloseBadValueType;
  DWORD slot;
  int32_t newest = -1;
  if (GetBaseRecordNo(&slot, kQRKCloseStatusValid)) std::memcpy(&newest, EntryAt(slot), 4);
  const uint32_t last = nextRecord_ == 0 ? recordCount_ - 1 : nextRecord_ - 1;
  if (newest != time || slot != last) {
    slot = nextRecord_;
    std::memset(EntryAt(slot), 0, kQRKCloseImageEntrySize);
    std::memcpy(EntryAt(slot), &time, 4);
    EntryAt(slot)[kQRKCloseEntryStatus] = kQRKCloseStatusValid;
    nextRecord_ = (nextRecord_ + 1) % recordCount_;
    Put32(fileImage + kQRKCloseHeadNextRecord, nextRecord_);
    Put32(fileImage + kQRKCloseHeadAppendCount, Get32(fileImage + kQRKCloseHeadAppendCount) + 1);
  }
  Put32(EntryAt(slot) + kQRKCloseEntryQuality, quality);
  Put32(EntryAt(slot) + kQRKCloseEntryHeld, Get32(EntryAt(slot) + kQRKCloseEntryHeld) | (1u << aggregateId));
  std::memcpy(EntryAt(slot) + offset, &value->dblVal, 8);
  return S_OK;
}

HRESULT CQRKHDACloseDataFile::ReplaceAggregateID(DWORD recordNo, const DWORD* quality, DWORD aggregateId,
                                                 const VARIANT* value) {
  const int offset = AggregateOffset(aggregateId);
  if (fileImage == nullptr) return kQRKCloseInvalidHandle;
  if (!writable_) return kQRKCloseAccessDenied;
  if (offset < 0) return kQRKCloseAggregateNotHeld;
  if (value == nullptr) return kQRKCloseBadArgument;
  if (value->vt != VT_R8) return kQRKCloseBadValueType;
  if (recordNo >= recordCount_ || EntryAt(recordNo)[kQRKCloseEntryStatus] == 0) return kQRKCloseBadRecord;
  if (quality != nullptr) Put32(EntryAt(recordNo) + kQRKCloseEntryQuality, *quality);
  Put32(EntryAt(recordNo) + kQRKCloseEntryHeld, Get32(EntryAt(recordNo) + kQRKCloseEntryHeld) | (1u << aggregateId));
  std::memcpy(EntryAt(recordNo) + offset, &value->dblVal, 8);
  return S_OK;
}

HRESULT CQRKCloseDataRec::CopyData(const CQRKCloseDataRec* source) {
  if (source == nullptr) return kQRKCloseBadArgument;
  std::memcpy(static_cast<void*>(this), source, sizeof(*this));
  return S_OK;
}
void CQRKCloseDataRec::ClearData() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
HRESULT CQRKCloseDataRec::GetDataByAgrID(DWORD aggregateId, VARIANT* value) const {
  if (value == nullptr) return kQRKCloseBadArgument;
  VariantClear(value);
  const int offset = AggregateOffset(aggregateId);
  uint32_t held;
  std::memcpy(&held, aggregateData + (kQRKCloseEntryHeld - 4), 4);
  if (offset < 0 || (held & (1u << aggregateId)) == 0) return kQRKCloseAggregateNotHeld;
  value->vt = VT_R8;
  std::memcpy(&value->dblVal, aggregateData + (offset - 4), 8);
  return S_OK;
}

HRESULT QRKHDACloseKindToCloseFileType(DWORD kind, DWORD* fileType) {
  switch (kind) {
    case kQRKCloseKindHour: *fileType = kQRKCloseFileTypeHour; return S_OK;
    case kQRKCloseKindDay: *fileType = kQRKCloseFileTypeDay; return S_OK;
    case kQRKCloseKindMonth: *fileType = kQRKCloseFileTypeMonth; return S_OK;
    default: return kQRKCloseBadArgument;
  }
}

HRESULT QRKHDAGetCloseFilePath(const char* basePath, DWORD fileType, const char* itemName, char* path) {
  path[0] = '\0';
  if (basePath == nullptr || itemName == nullptr || itemName[0] == '\0' || std::strchr(itemName, '/') != nullptr ||
      fileType < kQRKCloseFileTypeHour || fileType > kQRKCloseFileTypeMonth) {
    return kQRKCloseBadArgument;
  }
  const int n = std::snprintf(path, MAX_PATH, "%s/Close/%s/%s", basePath, KindDirectory(fileType), itemName);
  if (n < 0 || n >= MAX_PATH) {
    path[0] = '\0';
    return kQRKCloseNameTooLong;
  }
  return S_OK;
}

HRESULT QRKHDACreateCloseFile(const char* path, DWORD fileType, uint32_t recordCount) {
  WriteCloseFile(path, fileType, recordCount, {});
  return S_OK;
}

// ---- The close engine -------------------------------------------------------------
extern "C" {
HRESULT QRKHDACloseStart(const char* basePath, tagQRKCloseCallback** callbackTable) {
  Engine& engine = EngineState();
  engine.starts.push_back(basePath != nullptr ? basePath : "(null)");
  engine.tables.push_back(*callbackTable);
  return engine.result;
}
HRESULT QRKHDACloseStop(void) {
  ++EngineState().stops;
  return 0;
}
BOOL QRKHDAFindCloseItemID(DWORD fileType, const char* itemName) {
  return EngineState().keptItems.count({fileType, itemName != nullptr ? itemName : ""}) != 0 ? TRUE : FALSE;
}
}
