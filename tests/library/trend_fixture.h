// Small trend stores for library tests: a temporary base path with period
// directories and trend files whose records the test writes one by one.
#ifndef TESTS_LIBRARY_TREND_FIXTURE_H_
#define TESTS_LIBRARY_TREND_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"
#include "wide.h"

namespace trendtest {

inline FILETIME Seconds(int64_t s) {
  if (s == 0) return FILETIME{0, 0};
  const uint64_t v = (static_cast<uint64_t>(s) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
inline int64_t ToSeconds(const FILETIME& t) {
  const uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (v == 0) return 0;
  return static_cast<int64_t>(v / 10000000ull) - static_cast<int64_t>(QRK_SECONDS_1601_TO_1970);
}

inline qrktest::WString Wide(const std::string& s) { return qrktest::WString(s.begin(), s.end()); }

struct Record {
  Record(int32_t t = 0) : time(t) {}
  int32_t time;
  uint32_t quality = 0xC0;
  double value = 0;
  uint8_t status = kQRVSStatusValid;
  std::string bytes;  // raw value bytes; used instead of `value` when not empty
};

// Writes `records` in order into a new trend file of `recordCount` slots.
inline void WriteTrendFile(const std::string& base, DWORD period, const std::string& item,
                           uint16_t dataType, uint16_t valueSize, uint32_t recordCount,
                           const std::vector<Record>& records) {
  char path[MAX_PATH];
  ASSERT_EQ(QRVSGetTrFilePath(base.c_str(), period, 1, item.c_str(), path), 0);
  ASSERT_EQ(QRVSCreateTrendFile(path, dataType, valueSize, recordCount), 0) << path;
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(path, 0, 0xC0000000u, 3, 0), 0);
  for (const Record& r : records) {
    tagQRVSTrFileDataRecVal rec{};
    rec.status = r.status;
    rec.quality = r.quality;
    rec.recordTime = r.time;
    rec.dataType = dataType;
    rec.valueSize = valueSize;
    if (!r.bytes.empty()) {
      std::memcpy(rec.value, r.bytes.data(), std::min<size_t>(valueSize, r.bytes.size()));
    } else {
      std::memcpy(rec.value, &r.value, std::min<size_t>(valueSize, sizeof(r.value)));
    }
    ASSERT_EQ(file.AppendRecord(&rec), 0);
  }
  ASSERT_EQ(file.Close(), 0);
}

// Records whose times are `times` in write order; each value is its write
// index, so superseded duplicates can be told apart.
inline std::vector<Record> RecordsAt(const std::vector<int32_t>& times) {
  std::vector<Record> records;
  for (size_t i = 0; i < times.size(); ++i) {
    Record r{times[i]};
    r.value = static_cast<double>(i);
    records.push_back(r);
  }
  return records;
}


// One entry of a read, as tests compare them: the write index of the record
// returned, or kNoBound.
constexpr int kNoBound = -1;
inline std::vector<int> EntriesOf(const ValueList* list) {
  std::vector<int> out;
  for (DWORD i = 0; i < list->count; ++i) {
    if (list->qualities[i] == QRKHDA_QUALITY_NOBOUND) {
      EXPECT_EQ(ToSeconds(list->timeStamps[i]), 0);
      EXPECT_EQ(list->values[i].vt, VT_EMPTY);
      out.push_back(kNoBound);
    } else {
      EXPECT_EQ(list->values[i].vt, VT_R8);
      out.push_back(static_cast<int>(list->values[i].dblVal));
    }
  }
  return out;
}

}  // namespace trendtest

#endif  // TESTS_LIBRARY_TREND_FIXTURE_H_
