// Trend data through the library into close files and back out: values
// taken in by the trend historian engine at given times (the library's
// QRKHDAAppendRaw stamps every value with the current time, so values of one
// past hour cannot be made with it), the close historian started through the
// library (so the engine gets the library's own callback table), one engine
// pass closing the hour through QRKHDAReadRaw (which flushes the engine's
// cache), and the processed close read answering its average, minimum and
// maximum.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "temp_dir.h"
#include "wide.h"

namespace {

constexpr int32_t kH0 = 1709596800;  // 2024-03-05 00:00:00 UTC

FILETIME Ft(int64_t t) {
  const uint64_t v = static_cast<uint64_t>(t) * 10000000ull + 116444736000000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

class CloseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QRV_LOG_DIR", dir_.join("log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", dir_.join("registry.ini").c_str(), 1);
    std::ofstream(dir_.join("Historian.conf")) << "item 10 Flow R8 1000\n";
    std::ofstream(dir_.join("Close.conf")) << "timer 86400\nclose 10 Flow hour\n";
    ASSERT_EQ(QRKHDAStartHistorian(dir_.path().c_str()), 0);
    ASSERT_EQ(QRKHDAStartCloseHistorian(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    QRKHDAStopClose();
    QRKHDAStopHistorian();
  }

  void Put(int32_t time, double value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    ASSERT_EQ(QRKHDAPutValue(10, QRK_W("Flow"), time, 0xC0, &v), 0);
  }

  // One aggregate of the hour closes from kH0 on.
  std::vector<double> Read(DWORD aggregate) {
    std::vector<double> out;
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadProcessedClose(Ft(kH0), Ft(kH0 + 10 * 3600), QRK_W("Flow"), 0,
                                                kQRKCloseKindHour, aggregate, &list);
    EXPECT_EQ(hr, 0) << std::hex << hr;
    if (list == nullptr) return out;
    for (DWORD i = 0; i < list->count; ++i) {
      EXPECT_EQ(list->values[i].vt, VT_R8);
      out.push_back(list->values[i].dblVal);
      VariantClear(&list->values[i]);
    }
    CoTaskMemFree(list->timeStamps);
    CoTaskMemFree(list->qualities);
    CoTaskMemFree(list->values);
    CoTaskMemFree(list);
    return out;
  }

  qrktest::TempDir dir_{"close-e2e"};
};

TEST_F(CloseEndToEnd, TheEngineClosesAnHourThatTheProcessedReadReturns) {
  Put(kH0 + 60, 4.0);
  Put(kH0 + 1200, 10.0);
  Put(kH0 + 2400, 1.0);
  Put(kH0 + 3600 + 5, 100.0);  // the next hour's

  DWORD closed = 0;
  ASSERT_EQ(QRKHDACloseRunPass(kH0 + 3600 + 30, &closed), 0);
  EXPECT_EQ(closed, 1u);

  EXPECT_EQ(Read(kQRKAggAverage), std::vector<double>{5.0});
  EXPECT_EQ(Read(kQRKAggMinimum), std::vector<double>{1.0});
  EXPECT_EQ(Read(kQRKAggMaximum), std::vector<double>{10.0});

  // The stored close is read back through the table: a second pass at the
  // same time closes nothing.
  ASSERT_EQ(QRKHDACloseRunPass(kH0 + 3600 + 30, &closed), 0);
  EXPECT_EQ(closed, 0u);
}

}  // namespace
