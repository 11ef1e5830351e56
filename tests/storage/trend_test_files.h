// Test helpers: trend files written and read byte by byte in the documented
// layout (32-byte head, records of 12 + valueSize bytes, little-endian),
// independent of the library under test.
#ifndef TESTS_STORAGE_TREND_TEST_FILES_H_
#define TESTS_STORAGE_TREND_TEST_FILES_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace trendtest {

// Temporary directories come from the shared test support.
using TempDir = qrktest::TempDir;

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}
inline uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
  return Get32(b, at) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
// The head's change counter (bytes 16 to 23).
constexpr size_t kChangeCountAt = 16;
inline uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

struct RawRecord {
  uint8_t status = 0;
  uint32_t quality = 0;
  int32_t time = 0;
  std::vector<uint8_t> value;  // at most valueSize bytes; the rest stays zero
};

// The bytes of a trend file: the head, then `records` (missing ones zero).
inline std::vector<uint8_t> TrendBytes(uint32_t nextRecord, uint32_t recordCount,
                                       uint32_t appendCount, uint16_t dataType,
                                       uint16_t valueSize,
                                       const std::vector<RawRecord>& records = {}) {
  const size_t recordSize = 12u + valueSize;
  std::vector<uint8_t> b(32 + static_cast<size_t>(recordCount) * recordSize, 0);
  Put32(b, 0, nextRecord);
  Put32(b, 4, recordCount);
  Put32(b, 8, appendCount);
  Put16(b, 12, dataType);
  Put16(b, 14, valueSize);
  for (size_t r = 0; r < records.size() && r < recordCount; ++r) {
    const size_t at = 32 + r * recordSize;
    b[at] = records[r].status;
    Put32(b, at + 4, records[r].quality);
    Put32(b, at + 8, static_cast<uint32_t>(records[r].time));
    for (size_t i = 0; i < records[r].value.size() && i < valueSize; ++i) {
      b[at + 12 + i] = records[r].value[i];
    }
  }
  return b;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A trend file with the given status bytes (times 1000 + slot number).
inline void WriteStatusFile(const std::string& path, uint32_t nextRecord,
                            const std::vector<uint8_t>& statuses, uint16_t valueSize = 8) {
  std::vector<RawRecord> records;
  for (size_t s = 0; s < statuses.size(); ++s) {
    records.push_back({statuses[s], 0xC0, static_cast<int32_t>(1000 + s), {}});
  }
  WriteBytes(path, TrendBytes(nextRecord, static_cast<uint32_t>(statuses.size()), 0, 5 /*VT_R8*/,
                              valueSize, records));
}

// True when another writer holds the file's writer lock.
inline bool WriterLockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace trendtest

#endif  // TESTS_STORAGE_TREND_TEST_FILES_H_
