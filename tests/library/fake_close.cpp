// The close file writer and reader and the close engine stand-in of
// fake_close.h.
#include "fake_close.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fakeclose {
namespace {

// Builds close files byte by byte, reads them back as records, and stands in for the close engine
// by noting the calls it gets. The file is a head followed by a ring of fixed-size entries; writer
// and reader share the offsets and the next-record index, which is what turns slot order back into
// write order. The engine functions share one process-wide state, where a test sets the start
// result and the kept items beforehand and looks up the recorded calls afterwards.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Bit n says that the entry holds aggregate n; these are the three values that WriteCloseFile
// stores.
constexpr uint32_t kHeldBits = (1u << kQRKAggAverage) | (1u << kQRKAggMinimum) | (1u << kQRKAggMaximum);

// Takes a close kind or a file type, and any other value falls to "Month".
const char* KindDirectory(DWORD kind) {
  switch (kind) {
    case kQRKCloseKindHour: case kQRKCloseFileTypeHour: return "Hour";
    case kQRKCloseKindDay: case kQRKCloseFileTypeDay: return "Day";
    default: return "Month";
  }
}

}  // namespace

// Records beyond recordCount overwrite the oldest. Five records in a ring of three leave the
// fourth, fifth and third in slots 0, 1 and 2, with next record 2 and append count 5. With any
// records given, recordCount must be at least 1 because of the modulo.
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
    // The three aggregates differ, so a read of the wrong one shows: average 5 is stored with
    // minimum 4 and maximum 6.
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
    // In a full ring the next slot to write holds the oldest record, so starting there gives write
    // order. With three records in four slots, next is 3: that slot is empty and skipped, then 0,
    // 1 and 2 follow.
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
  // Done here because opening a file for writing does not create its directories.
  std::filesystem::create_directories(dir);
  return dir + "/" + item;
}

Engine& EngineState() {
  static Engine engine;
  return engine;
}

}  // namespace fakeclose

using namespace fakeclose;

// ---- The close engine -------------------------------------------------------------
extern "C" {
HRESULT QRKHDACloseStart(const char* basePath, tagQRKCloseCallback** callbackTable) {
  Engine& engine = EngineState();
  // A std::string cannot be built from a null pointer, so null is recorded as a text of its own,
  // distinct from an empty path.
  engine.starts.push_back(basePath != nullptr ? basePath : "(null)");
  engine.tables.push_back(*callbackTable);
  // The call is recorded whatever the result, so failing starts can be checked too.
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
