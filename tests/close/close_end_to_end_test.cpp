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
#include <ctime>
#include <utility>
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
  const uint64_t v = static_cast<uint64_t>(t) * 10000000ull + QRK_FILETIME_OF_1970;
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

// A year of hourly values from 2010, closed by one pass years later: every
// hour, day and month of 2010 has its close with the right count, and no
// record was made for the years without values (which would have wrapped
// the rings over 2010).
class CloseCatchUp : public ::testing::Test {
 protected:
  static constexpr int32_t k2010 = 1262304000;  // 2010-01-01 00:00:00 UTC
  static constexpr int kHours = 8760;

  void SetUp() override {
    setenv("QRV_LOG_DIR", dir_.join("log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", dir_.join("registry.ini").c_str(), 1);
    std::ofstream(dir_.join("Historian.conf")) << "item 3600 Temp R8 9000\n";
    std::ofstream(dir_.join("Close.conf")) << "timer 86400\nclose 3600 Temp hour,day,month\n";
    ASSERT_EQ(QRKHDAStartHistorian(dir_.path().c_str()), 0);
    for (int h = 0; h < kHours; ++h) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_R8;
      v.dblVal = h % 24;
      ASSERT_EQ(QRKHDAPutValue(3600, QRK_W("Temp"), k2010 + 3600 * h + 1800, 0xC0, &v), 0);
    }
    ASSERT_EQ(QRKHDAStartCloseHistorian(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    QRKHDAStopClose();
    QRKHDAStopHistorian();
  }

  // The COUNT of every close of `kind` in [from, to), page after page of
  // the close limit: time -> count.
  std::vector<std::pair<int64_t, int32_t>> Counts(DWORD kind, int64_t from, int64_t to) {
    std::vector<std::pair<int64_t, int32_t>> out;
    int64_t start = from;
    while (start < to) {
      ValueList* list = nullptr;
      const HRESULT hr = QRKHDAReadProcessedClose(Ft(start), Ft(to - 1), QRK_W("Temp"), 0, kind,
                                                  kQRKAggCount, &list);
      if (hr == static_cast<HRESULT>(0x27216005)) break;  // no (more) closes
      EXPECT_TRUE(hr == 0 || hr == static_cast<HRESULT>(0x27216004)) << std::hex << hr;
      if (list == nullptr) break;
      for (DWORD i = 0; i < list->count; ++i) {
        const uint64_t ft = (static_cast<uint64_t>(list->timeStamps[i].dwHighDateTime) << 32) |
                            list->timeStamps[i].dwLowDateTime;
        out.emplace_back(static_cast<int64_t>((ft - QRK_FILETIME_OF_1970) / 10000000ull),
                         list->values[i].lVal);
      }
      CoTaskMemFree(list->timeStamps);
      CoTaskMemFree(list->qualities);
      CoTaskMemFree(list->values);
      CoTaskMemFree(list);
      if (hr != static_cast<HRESULT>(0x27216004) || out.empty()) break;
      start = out.back().first + 1;
    }
    return out;
  }

  qrktest::TempDir dir_{"close-catch-up"};
};

TEST_F(CloseCatchUp, AYearFrom2010ClosedYearsLaterIsReadableHourDayAndMonth) {
  DWORD closed = 0;
  ASSERT_EQ(QRKHDACloseRunPass(static_cast<int32_t>(std::time(nullptr)), &closed), 0);
  EXPECT_EQ(closed, static_cast<DWORD>(kHours + 365 + 12));
  const int64_t end2010 = k2010 + 365 * 86400;

  const auto hours = Counts(kQRKCloseKindHour, k2010, end2010);
  ASSERT_EQ(hours.size(), static_cast<size_t>(kHours));
  for (int h = 0; h < kHours; ++h) {
    ASSERT_EQ(hours[h].first, k2010 + 3600 * h);
    ASSERT_EQ(hours[h].second, 1) << "hour " << h;
  }
  const auto days = Counts(kQRKCloseKindDay, k2010, end2010);
  ASSERT_EQ(days.size(), 365u);
  for (int d = 0; d < 365; ++d) {
    ASSERT_EQ(days[d].first, k2010 + 86400 * d);
    ASSERT_EQ(days[d].second, 24) << "day " << d;
  }
  const int monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const auto months = Counts(kQRKCloseKindMonth, k2010, end2010);
  ASSERT_EQ(months.size(), 12u);
  int64_t monthStart = k2010;
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(months[m].first, monthStart);
    EXPECT_EQ(months[m].second, 24 * monthDays[m]) << "month " << m + 1;
    monthStart += 86400 * monthDays[m];
  }
  // Nothing after 2010: the pass wrote no record for the empty years.
  EXPECT_TRUE(Counts(kQRKCloseKindDay, end2010, std::time(nullptr)).empty());

  // A second pass finds everything closed.
  ASSERT_EQ(QRKHDACloseRunPass(static_cast<int32_t>(std::time(nullptr)), &closed), 0);
  EXPECT_EQ(closed, 0u);
}

// The close historian started before the trend historian (or left running
// after it stopped): the raw reads fail, and the hour with its 60 values
// stays pending instead of being closed as empty; once the trend historian
// runs, the next pass closes it with all of them.
TEST(CloseOrder, APassWithoutTheTrendHistorianLeavesItsPeriodsPending) {
  qrktest::TempDir dir("close-order");
  setenv("QRV_LOG_DIR", dir.join("log").c_str(), 1);
  setenv("QRV_REGISTRY_FILE", dir.join("registry.ini").c_str(), 1);
  std::ofstream(dir.join("Historian.conf")) << "item 10 Flow R8 1000\n";
  std::ofstream(dir.join("Close.conf")) << "timer 86400\nclose 10 Flow hour\n";
  ASSERT_EQ(QRKHDAStartHistorian(dir.path().c_str()), 0);
  for (int i = 0; i < 60; ++i) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = i;
    ASSERT_EQ(QRKHDAPutValue(10, QRK_W("Flow"), kH0 + 60 * i, 0xC0, &v), 0);
  }
  ASSERT_EQ(QRKHDAStopHistorian(), 0);  // writes the values out

  ASSERT_EQ(QRKHDAStartCloseHistorian(dir.path().c_str()), 0);
  // Without a started trend historian the raw read knows no base path: the
  // item's period is not found.
  DWORD closed = 0;
  EXPECT_EQ(QRKHDACloseRunPass(kH0 + 3600 + 30, &closed), static_cast<HRESULT>(0x27216002));
  EXPECT_EQ(closed, 0u);

  ASSERT_EQ(QRKHDAStartHistorian(dir.path().c_str()), 0);
  ASSERT_EQ(QRKHDACloseRunPass(kH0 + 3600 + 30, &closed), 0);
  EXPECT_EQ(closed, 1u);
  ValueList* list = nullptr;
  ASSERT_EQ(QRKHDAReadProcessedClose(Ft(kH0), Ft(kH0 + 3599), QRK_W("Flow"), 0, kQRKCloseKindHour,
                                     kQRKAggCount, &list),
            0);
  ASSERT_EQ(list->count, 1u);
  EXPECT_EQ(list->values[0].lVal, 60);
  EXPECT_EQ(list->qualities[0], 0x000800C0u);
  CoTaskMemFree(list->timeStamps);
  CoTaskMemFree(list->qualities);
  CoTaskMemFree(list->values);
  CoTaskMemFree(list);

  // Stopped again: the pass fails and writes nothing.
  ASSERT_EQ(QRKHDAStopHistorian(), 0);
  EXPECT_EQ(QRKHDACloseRunPass(kH0 + 3 * 3600, &closed), static_cast<HRESULT>(0x27216002));
  EXPECT_EQ(closed, 0u);
  QRKHDAStopClose();
}

}  // namespace
