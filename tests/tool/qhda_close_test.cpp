// The close commands of the built qhda tool on a store in a temporary
// directory: values imported with their own times over two past hours, one
// engine pass, and the hourly aggregates read back as the engine computed
// them from those values; deletes, the modified read and the refusals.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>

#include "run_qhda.h"
#include "temp_dir.h"

namespace {

using qhdatest::Outcome;

std::string Iso(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

class QhdaCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.join("store");
    std::ofstream(dir_.join("items.conf")) << "item 60 Tank1.Level R8 10000\n";
    const Outcome init = Qhda("init --config " + dir_.join("items.conf"));
    ASSERT_EQ(init.code, 0) << init.both();
    std::ofstream(store_ + "/Close.conf") << "close 0 Tank1.Level hour\n";
  }

  Outcome Qhda(const std::string& args) const {
    return qhdatest::RunQhda("QRV_REGISTRY_FILE=" + dir_.join("registry.ini"), "--store " + store_ + " " + args,
                             dir_.path());
  }

  qrktest::TempDir dir_{"qhda-close"};
  std::string store_;
};

TEST_F(QhdaCloseTest, ImportedHoursCloseToTheirAggregates) {
  const time_t hour_now = std::time(nullptr) / 3600 * 3600;
  const time_t first = hour_now - 7200;  // two completed hours: first, first + 1h
  const time_t second = first + 3600;
  // First hour: 10, 20, 30 twenty minutes apart (average 20, min 10, max 30);
  // second hour: 5 then 15 at half past (average 10, min 5, max 15).
  std::ofstream(dir_.join("values.csv")) << "time,value\n"
                                         << Iso(first) << ",10\n"
                                         << Iso(first + 1200) << ",20\n"
                                         << Iso(first + 2400) << ",30\n"
                                         << Iso(second) << ",5\n"
                                         << Iso(second + 1800) << ",15\n";
  const Outcome import = Qhda("import Tank1.Level " + dir_.join("values.csv"));
  ASSERT_EQ(import.code, 0) << import.both();

  const Outcome run = Qhda("close-run");
  ASSERT_EQ(run.code, 0) << run.both();
  // Should the clock pass an hour since the values were made, that hour
  // (without values) is completed and closed too.
  const std::string expected_run = std::time(nullptr) / 3600 * 3600 == hour_now ? "closed 2 periods\n"
                                                                                 : "closed 3 periods\n";
  EXPECT_EQ(run.out, expected_run);

  const std::string range = " --start " + Iso(first) + " --end " + Iso(second);
  const Outcome read = Qhda("close Tank1.Level --kind hour --aggregate average,minimum,maximum --csv" + range);
  ASSERT_EQ(read.code, 0) << read.both();
  EXPECT_EQ(read.out,
            "time,quality,average,minimum,maximum\n" +
                Iso(first) + ",good+calculated,20,10,30\n" +
                Iso(second) + ",good+calculated,10,5,15\n");

  // The close file as it lies on disk: the two records in their slots.
  const Outcome inspect = Qhda("inspect Close/Hour/Tank1.Level --csv");
  ASSERT_EQ(inspect.code, 0) << inspect.both();
  EXPECT_NE(inspect.out.find("0,40,valid," + Iso(first) + ",good+calculated,3,20,"), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("1,140,valid," + Iso(second) + ",good+calculated,2,10,"), std::string::npos)
      << inspect.out;

  // A second pass finds nothing new to close.
  const Outcome again = Qhda("close-run --csv");
  ASSERT_EQ(again.code, 0) << again.both();
  EXPECT_EQ(again.out, "closed\n0\n");

  // The second hour deleted at its time: the read keeps the first, the
  // modified read shows the deleted one.
  const Outcome del = Qhda("close-delete Tank1.Level --kind hour --at " + Iso(second));
  ASSERT_EQ(del.code, 0) << del.both();
  const Outcome after = Qhda("close Tank1.Level -k hour -a maximum,count --csv" + range);
  ASSERT_EQ(after.code, 0) << after.both();
  EXPECT_EQ(after.out, "time,quality,maximum,count\n" + Iso(first) + ",good+calculated,30,3\n");
  const Outcome modified = Qhda("close Tank1.Level -k hour -a average --modified --csv" + range);
  ASSERT_EQ(modified.code, 0) << modified.both();
  EXPECT_EQ(modified.out, "time,quality,average,modified,edit\n" + Iso(second) + ",good+calculated,10,,delete\n");
}

// A grid over more stored values than one raw read returns (2,880): the
// tool asks for it in pieces, and each grid time holds the value at or
// before it.
TEST_F(QhdaCloseTest, ResampleHoldsTheLatestValueAtEachGridTime) {
  const time_t first = std::time(nullptr) / 3600 * 3600 - 7200;
  {
    std::ofstream values(dir_.join("values.csv"));
    values << "time,value\n";
    for (int i = 0; i < 4000; ++i) values << Iso(first + i) << "," << i << "\n";
  }
  const Outcome import = Qhda("import Tank1.Level " + dir_.join("values.csv"));
  ASSERT_EQ(import.code, 0) << import.both();

  const std::string grid = " --start " + Iso(first - 30) + " --end " + Iso(first + 3970) + " --interval 1000";
  const Outcome forward = Qhda("resample Tank1.Level --csv" + grid);
  ASSERT_EQ(forward.code, 0) << forward.both();
  EXPECT_EQ(forward.out, "time,quality,value\n" + Iso(first - 30) + ",nobound+raw,\n" + Iso(first + 970) +
                             ",good,970\n" + Iso(first + 1970) + ",good,1970\n" + Iso(first + 2970) +
                             ",good,2970\n" + Iso(first + 3970) + ",good,3970\n");
  // Backward, the grid starts at the end and steps down.
  const Outcome backward = Qhda("resample Tank1.Level --csv --backward" + grid);
  ASSERT_EQ(backward.code, 0) << backward.both();
  EXPECT_EQ(backward.out, "time,quality,value\n" + Iso(first + 3970) + ",good,3970\n" + Iso(first + 2970) +
                              ",good,2970\n" + Iso(first + 1970) + ",good,1970\n" + Iso(first + 970) +
                              ",good,970\n" + Iso(first - 30) + ",nobound+raw,\n");

  const Outcome plot = Qhda("plot Tank1.Level -o " + dir_.join("c.svg") + grid);
  ASSERT_EQ(plot.code, 0) << plot.both();
  EXPECT_NE(plot.out.find("4 values of Tank1.Level drawn"), std::string::npos) << plot.both();

  for (const char* refused : {"resample Tank1.Level --interval 0", "plot Tank1.Level --interval 0"}) {
    const Outcome run = Qhda(refused);
    EXPECT_EQ(run.code, 2) << refused << "\n" << run.both();
  }
}

TEST_F(QhdaCloseTest, RefusesWhatItCannotRead) {
  struct Case {
    const char* args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"close Tank1.Level --kind hour --aggregate average,median", 2, "unknown aggregate 'median'"},
      {"close Tank1.Level --kind week --aggregate average", 2, "unknown close kind 'week'"},
      {"close Tank1.Level --kind hour", 2, "--aggregate"},
      {"close-delete Tank1.Level --kind hour", 2, "--at TIME"},
      {"close-append Tank1.Level --kind day --aggregate average 3", 1, "no close data (0x27216009)"},
      {"close Nope --kind hour --aggregate average", 1, "item not found (0x27216001)"},
  };
  for (const Case& c : cases) {
    const Outcome run = Qhda(c.args);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.both();
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.both();
  }
}

}  // namespace
