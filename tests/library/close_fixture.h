// A close store for library tests: the close historian started on a
// temporary base path (on the close engine stand-in), close files the test
// writes byte by byte, and trend files for the item check.
#ifndef TESTS_LIBRARY_CLOSE_FIXTURE_H_
#define TESTS_LIBRARY_CLOSE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "QRKHDACloseShared.h"
#include "fake_close.h"
#include "temp_dir.h"
#include "trend_fixture.h"

namespace closetest {

using trendtest::Seconds;
using trendtest::ToSeconds;
using trendtest::Wide;

// Records at `times` in write order; each average is its write index, so
// superseded duplicates can be told apart.
inline std::vector<fakeclose::Record> RecordsAt(const std::vector<int32_t>& times) {
  std::vector<fakeclose::Record> out;
  for (size_t i = 0; i < times.size(); ++i) out.push_back({times[i], static_cast<double>(i)});
  return out;
}

// The write indices a value list returns (the average of each entry).
inline std::vector<int> Indices(const ValueList* list) {
  std::vector<int> out;
  for (DWORD i = 0; i < list->count; ++i) {
    EXPECT_EQ(list->values[i].vt, VT_R8);
    out.push_back(static_cast<int>(list->values[i].dblVal));
  }
  return out;
}

class CloseStore : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path() + "/store";
    setenv("QRV_LOG_DIR", (dir_.path() + "/log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (dir_.path() + "/registry.ini").c_str(), 1);
    fakeclose::EngineState() = fakeclose::Engine{};
    ASSERT_EQ(QRKHDAStartCloseHistorian(base_.c_str()), S_OK);
  }
  void TearDown() override { QRKHDAStopClose(); }

  // The hourly close file of `item` holding records at `times`.
  std::string WriteHourly(const std::string& item, const std::vector<int32_t>& times, uint32_t slots = 16) {
    const std::string path = fakeclose::ClosePath(base_, fakeclose::kKindHour, item);
    fakeclose::WriteCloseFile(path, fakeclose::kFileTypeHour, slots, RecordsAt(times));
    return path;
  }

  // Reads the averages of [start, end] (seconds; 0 for none), hourly.
  HRESULT Read(const std::string& item, int64_t start, int64_t end, std::vector<int>* indices) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadProcessedClose(Seconds(start), Seconds(end), Wide(item).c_str(), 0,
                                                fakeclose::kKindHour, fakeclose::kAverage, &list);
    indices->clear();
    if (list != nullptr) {
      *indices = Indices(list);
      QRKHDAFreeValueList(list);
    }
    return hr;
  }

  qrktest::TempDir dir_;
  std::string base_;
};

}  // namespace closetest

#endif  // TESTS_LIBRARY_CLOSE_FIXTURE_H_
