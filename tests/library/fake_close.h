// Close files for library tests, written byte by byte in the layout of
// QRKHDACloseCmn.h (head with "QRKC", version, file type, nextRecord and
// recordCount; 100-byte entries with time, quality, the held-aggregate bits,
// the doubles of average, minimum and maximum, and the status byte 96) and
// read back the same way, so a test sees exactly what a call changed; and a
// stand-in for the close engine, linked into the test program ahead of
// libQRKHDAClose, that records its starts and stops and answers which
// items it keeps.
#ifndef QRK_TESTS_LIBRARY_FAKE_CLOSE_H_
#define QRK_TESTS_LIBRARY_FAKE_CLOSE_H_

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QRKHDAClose.h"

namespace fakeclose {

inline constexpr DWORD kKindHour = kQRKCloseKindHour;
inline constexpr DWORD kKindDay = kQRKCloseKindDay;
inline constexpr DWORD kFileTypeHour = kQRKCloseFileTypeHour;
inline constexpr DWORD kAverage = kQRKAggAverage;
inline constexpr DWORD kMinimum = kQRKAggMinimum;
inline constexpr DWORD kMaximum = kQRKAggMaximum;
inline constexpr HRESULT kNotHeld = kQRKCloseAggregateNotHeld;

// One record as a test writes it.
struct Record {
  int32_t time;
  double average = 0;
  uint32_t quality = 0xC0;
  bool deleted = false;
};

// Writes a close file of `fileType` with `recordCount` slots holding
// `records` in write order (the last ones only when there are more than
// slots), byte by byte; each record's minimum and maximum are its average
// - 1 and + 1.
void WriteCloseFile(const std::string& path, DWORD fileType, uint32_t recordCount,
                    const std::vector<Record>& records);
// The records of a close file in write order (oldest first).
std::vector<Record> ReadCloseFile(const std::string& path);
// The close file of `item` for close kind `kind` below `base`, its
// directories made.
std::string ClosePath(const std::string& base, DWORD kind, const std::string& item);

// The fake close engine: what it was asked and what it answers.
struct Engine {
  std::vector<std::string> starts;           // base path of each start, "(null)" for none
  std::vector<tagQRKCloseCallback*> tables;  // the table address of each start
  int stops = 0;
  HRESULT result = 0;                                  // what a start returns
  std::set<std::pair<DWORD, std::string>> keptItems;  // (file type, item) the engine keeps
};
Engine& EngineState();

}  // namespace fakeclose

#endif  // QRK_TESTS_LIBRARY_FAKE_CLOSE_H_
