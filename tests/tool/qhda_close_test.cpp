// The close commands of the built qhda tool on a store in a temporary
// directory: values imported with their own times over two past hours, one
// engine pass, and the hourly aggregates read back as the engine computed
// them from those values; deletes, the modified read and the refusals. Then
// a store whose close limit is 40 records a read: ranges of hundreds of
// records read whole in both directions, --max, and records that lack an
// aggregate (hours of bad values only, a record of close-append) shown with
// empty cells and counted on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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
  // An hour that completes meanwhile holds no value: it gets no record.
  EXPECT_EQ(run.out, "closed 2 periods\n");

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
      {"close Tank1.Level --kind hour --aggregate average --max many", 2, "--max"},
      {"close-append Tank1.Level --kind hour --aggregate average,count 3", 2, "give one name"},
      {"close-replace Tank1.Level --kind hour --aggregate range 2026-01-01 3", 2, "cannot be written"},
  };
  for (const Case& c : cases) {
    const Outcome run = Qhda(c.args);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.both();
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.both();
  }
}

// What the help of the close commands says about the limit and the
// aggregates is what the tool does.
TEST_F(QhdaCloseTest, HelpSaysWhereTheLimitComesFromAndWhatTheWritesTake) {
  struct Case {
    const char* command;
    const char* says;
    const char* not_says;
  };
  const Case cases[] = {
      {"close --help", "[OPCHDA\\<store>\\NumRec] of the registry file", "Historian.conf"},
      {"close --help", "an empty cell", "at most the store's close value"},
      {"close-append --help", "One aggregate by name: average", "comma-separated"},
      {"close-replace --help", "One aggregate by name: average", "comma-separated"},
  };
  for (const Case& c : cases) {
    const Outcome help = Qhda(c.command);
    ASSERT_EQ(help.code, 0) << c.command << "\n" << help.both();
    EXPECT_NE(help.out.find(c.says), std::string::npos) << c.command << "\n" << help.out;
    EXPECT_EQ(help.out.find(c.not_says), std::string::npos) << c.command << "\n" << help.out;
  }
}

// Tank1.Level holds one value at the start of every hour from kHours hours
// ago through the current hour: value i in hour i, of bad quality in the
// hours of kBadHours (their closes have COUNT 0 and no average or minimum).
// The close limit is kLimit records a read, so the kHours completed hours
// take several reads.
constexpr int kHours = 300;
constexpr int kLimit = 40;
constexpr int kBadHours[] = {5, 6, 7, 120, 121, 250, 298};

class QhdaClosePagesTest : public QhdaCloseTest {
 protected:
  void SetUp() override {
    QhdaCloseTest::SetUp();
    const std::string base = std::filesystem::absolute(store_).lexically_normal().string();
    std::ofstream(dir_.join("registry.ini")) << "[OPCHDA\\" << base << "\\NumRec]\nTrend=" << kLimit << "\n";
    first_ = std::time(nullptr) / 3600 * 3600 - kHours * 3600;
    {
      std::ofstream values(dir_.join("values.csv"));
      values << "time,value,quality\n";
      for (int i = 0; i <= kHours; ++i) values << Iso(Hour(i)) << "," << i << "," << (Bad(i) ? "bad" : "good") << "\n";
    }
    const Outcome import = Qhda("import Tank1.Level " + dir_.join("values.csv"));
    ASSERT_EQ(import.code, 0) << import.both();
    const Outcome run = Qhda("close-run --csv");
    ASSERT_EQ(run.code, 0) << run.both();
    // The hours 0..kHours-1; the current one too should the clock have
    // passed into the next hour meanwhile.
    closed_ = std::stoi(run.out.substr(run.out.find('\n') + 1));
    ASSERT_TRUE(closed_ == kHours || closed_ == kHours + 1) << run.both();
  }

  static bool Bad(int hour) {
    return std::find(std::begin(kBadHours), std::end(kBadHours), hour) != std::end(kBadHours);
  }
  time_t Hour(int i) const { return first_ + static_cast<time_t>(i) * 3600; }
  std::string Range(int from, int to) const { return " --start " + Iso(Hour(from)) + " --end " + Iso(Hour(to)); }

  // Hour i's close as a CSV line: time, quality and the aggregates named.
  // An hour holds one value, so its average, minimum and maximum are that
  // value; a bad hour has COUNT 0 and none of them.
  std::string Line(int i, const std::vector<std::string>& aggregates) const {
    std::string line = Iso(Hour(i)) + (Bad(i) ? ",nodata+calculated" : ",good+calculated");
    for (const std::string& a : aggregates) {
      if (a == "count") {
        line += Bad(i) ? ",0" : ",1";
      } else {
        line += Bad(i) ? "," : "," + std::to_string(i);
      }
    }
    return line + "\n";
  }
  // The CSV of hours `hours` in that order.
  std::string Csv(const std::vector<int>& hours, const std::vector<std::string>& aggregates) const {
    std::string csv = "time,quality";
    for (const std::string& a : aggregates) csv += "," + a;
    csv += "\n";
    for (int i : hours) csv += Line(i, aggregates);
    return csv;
  }
  static std::vector<int> Hours(int from, int to) {
    std::vector<int> hours;
    for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) hours.push_back(i);
    return hours;
  }
  static int BadIn(const std::vector<int>& hours) {
    return static_cast<int>(std::count_if(hours.begin(), hours.end(), Bad));
  }
  static std::string Lacking(const std::string& aggregate, int lacking, int records) {
    return "qhda: " + aggregate + ": " + std::to_string(lacking) + " of " + std::to_string(records) +
           " records hold no value for it (a period without usable values, or a record written with other "
           "aggregates)\n";
  }

  time_t first_ = 0;
  int closed_ = 0;
};

// The range holds kHours records, kLimit a read: every one of them is
// shown, in walk order, the bad hours with empty cells for the aggregates
// they lack, and the note counts those once per aggregate.
TEST_F(QhdaClosePagesTest, EveryRecordOfTheRangeIsReadInBothDirections) {
  const std::vector<std::string> aggregates = {"average", "count", "minimum"};
  for (const bool backward : {false, true}) {
    const Outcome read = Qhda("close Tank1.Level -k hour -a average,count,minimum --csv" + Range(0, kHours - 1) +
                              (backward ? " --backward" : ""));
    ASSERT_EQ(read.code, 0) << read.both();
    const std::vector<int> hours = backward ? Hours(kHours - 1, 0) : Hours(0, kHours - 1);
    EXPECT_EQ(read.out, Csv(hours, aggregates)) << "backward " << backward;
    const int bad = BadIn(hours);
    EXPECT_EQ(read.err, Lacking("average", bad, kHours) + Lacking("minimum", bad, kHours)) << "backward " << backward;
  }
}

// --max: the first N records in walk order, and "more data" when the range
// holds more; N may end inside a read or on its last record.
TEST_F(QhdaClosePagesTest, MaxTakesTheFirstRecordsInWalkOrder) {
  struct Case {
    const char* options;
    int from, to;  // the hours shown, in that order
    bool more;
  };
  const Case cases[] = {
      {"--max 45", 0, 44, true},
      {"-n 40", 0, 39, true},
      {"-n 3 --backward", kHours - 1, kHours - 3, true},
      {"-n 300", 0, kHours - 1, false},
      {"--max 301 --backward", kHours - 1, 0, false},
      {"--max 0", 0, kHours - 1, false},
  };
  for (const Case& c : cases) {
    const Outcome read =
        Qhda(std::string("close Tank1.Level -k hour -a average --csv ") + c.options + Range(0, kHours - 1));
    ASSERT_EQ(read.code, 0) << c.options << "\n" << read.both();
    const std::vector<int> hours = Hours(c.from, c.to);
    EXPECT_EQ(read.out, Csv(hours, {"average"})) << c.options;
    std::string err = Lacking("average", BadIn(hours), static_cast<int>(hours.size()));
    if (c.more) {
      err += "qhda: reading the close data of Tank1.Level: the range holds more than --max " +
             std::to_string(hours.size()) + " records: more data (0x27216004)\n";
    }
    EXPECT_EQ(read.err, err) << c.options;
  }
}

// An empty cell in each output form: blank in the table, an empty field in
// CSV, null in JSON.
TEST_F(QhdaClosePagesTest, ARecordWithoutTheAggregateHasAnEmptyCellInEveryForm) {
  const std::string args = "close Tank1.Level -k hour -a average,count" + Range(4, 8);
  const Outcome table = Qhda(args);
  ASSERT_EQ(table.code, 0) << table.both();
  std::string expected = "time                  quality            average  count\n";
  for (int i = 4; i <= 8; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "%s  %-17s  %7s  %5d", Iso(Hour(i)).c_str(),
                  Bad(i) ? "nodata+calculated" : "good+calculated", Bad(i) ? "" : std::to_string(i).c_str(),
                  Bad(i) ? 0 : 1);
    expected += line + std::string("\n");
  }
  EXPECT_EQ(table.out, expected);
  EXPECT_EQ(table.err, Lacking("average", 3, 5));

  const Outcome csv = Qhda(args + " --csv");
  ASSERT_EQ(csv.code, 0) << csv.both();
  EXPECT_EQ(csv.out, Csv(Hours(4, 8), {"average", "count"}));

  const Outcome json = Qhda(args + " --json");
  ASSERT_EQ(json.code, 0) << json.both();
  const nlohmann::json rows = nlohmann::json::parse(json.out);
  ASSERT_EQ(rows.size(), 5u) << json.out;
  for (int i = 4; i <= 8; ++i) {
    const nlohmann::json& row = rows[static_cast<size_t>(i - 4)];
    EXPECT_EQ(row["time"], Iso(Hour(i)));
    if (Bad(i)) {
      EXPECT_TRUE(row["average"].is_null()) << row;
      EXPECT_EQ(row["count"], 0) << row;
    } else {
      EXPECT_EQ(row["average"], static_cast<double>(i)) << row;
      EXPECT_EQ(row["count"], 1) << row;
    }
  }
  EXPECT_EQ(json.err, Lacking("average", 3, 5));
}

// A record of close-append holds the one aggregate written; beside an hour
// of bad values no aggregate is held by every record of a read, and the
// records are still told apart. The same records, deleted, read back through
// the modified read the same way.
TEST_F(QhdaClosePagesTest, AnAppendedRecordHoldsOnlyItsAggregate) {
  const time_t before = std::time(nullptr);
  const Outcome append = Qhda("close-append Tank1.Level -k hour -a maximum 77");
  ASSERT_EQ(append.code, 0) << append.both();
  const time_t after = std::time(nullptr);
  // Hours 297 through the newest closed, then the appended record.
  const std::string range = " --start " + Iso(Hour(kHours - 3)) + " --end +1h";
  const std::vector<int> hours = Hours(kHours - 3, closed_ - 1);
  const int records = static_cast<int>(hours.size()) + 1;
  const int bad = BadIn(hours);

  struct Case {
    bool deleted;
    std::vector<std::string> aggregates;
    std::string appended;  // the appended record's line after its time
    std::string err;
  };
  const Case cases[] = {
      {false, {"average", "maximum"}, ",good,,77",
       Lacking("average", bad + 1, records) + Lacking("maximum", bad, records)},
      {true, {"maximum"}, ",good,77,,delete", Lacking("maximum", bad, records)},
      {true, {"average"}, ",good,,,delete", Lacking("average", bad + 1, records)},
  };
  for (const Case& c : cases) {
    if (c.deleted && c.aggregates == cases[1].aggregates) {
      const Outcome del = Qhda("close-delete Tank1.Level -k hour" + range);
      ASSERT_EQ(del.code, 0) << del.both();
    }
    for (const bool backward : {false, true}) {
      std::string names;
      for (const std::string& a : c.aggregates) names += (names.empty() ? "" : ",") + a;
      const std::string args = "close Tank1.Level -k hour --csv -a " + names + range +
                               (c.deleted ? " --modified" : "") + (backward ? " --backward" : "");
      const Outcome read = Qhda(args);
      ASSERT_EQ(read.code, 0) << args << "\n" << read.both();
      EXPECT_EQ(read.err, c.err) << args;
      // The appended record's line comes first backward, last forward, with
      // its time between the two clock readings.
      const size_t header = read.out.find('\n') + 1;
      const size_t at = backward ? header : read.out.rfind('\n', read.out.size() - 2) + 1;
      const std::string appended = read.out.substr(at, read.out.find('\n', at) + 1 - at);
      bool stamped = false;
      for (time_t t = before; t <= after; ++t) stamped = stamped || appended == Iso(t) + c.appended + "\n";
      EXPECT_TRUE(stamped) << args << "\n" << read.out;
      std::string rest = read.out;
      rest.erase(at, appended.size());
      std::vector<int> order = hours;
      if (backward) std::reverse(order.begin(), order.end());
      std::string expected = Csv(order, c.aggregates);
      if (c.deleted) {
        std::string with_edits;
        for (size_t from = 0, end; (end = expected.find('\n', from)) != std::string::npos; from = end + 1) {
          with_edits += expected.substr(from, end - from) + (from == 0 ? ",modified,edit\n" : ",,delete\n");
        }
        expected = with_edits;
      }
      EXPECT_EQ(rest, expected) << args;
    }
  }
}

// The exit code follows the read, not the cells: 0 also when every record
// lacks every aggregate asked for, or the range holds none; 1 for a failure
// code of the library; 2 for bad usage.
TEST_F(QhdaClosePagesTest, TheExitCodeFollowsTheReadNotTheCells) {
  struct Case {
    std::string args;
    int code;
    int rows;  // CSV lines after the header; -1: not looked at
    std::string message;
  };
  const Case cases[] = {
      {"-k hour -a average,minimum" + Range(5, 7), 0, 3, Lacking("average", 3, 3) + Lacking("minimum", 3, 3)},
      {"-k hour -a average --backward" + Range(119, 122), 0, 4, Lacking("average", 2, 4)},
      {"-k hour -a count" + Range(5, 7), 0, 3, ""},
      {"-k hour -a count --start " + Iso(first_ - 86400) + " --end " + Iso(first_ - 3600), 0, 0,
       "no data (0x27216005)"},
      {"-k day -a count" + Range(0, 5), 1, -1, "no close data (0x27216009)"},
      {"-k hour -a average --max -1" + Range(0, 5), 2, -1, "--max"},
  };
  for (const Case& c : cases) {
    const std::string args = "close Tank1.Level --csv " + c.args;
    const Outcome read = Qhda(args);
    EXPECT_EQ(read.code, c.code) << args << "\n" << read.both();
    if (c.message.empty()) {
      EXPECT_EQ(read.err, "") << args;
    } else {
      EXPECT_NE(read.err.find(c.message), std::string::npos) << args << "\n" << read.both();
    }
    if (c.rows >= 0) {
      EXPECT_EQ(std::count(read.out.begin(), read.out.end(), '\n'), c.rows + 1) << args << "\n" << read.out;
    }
  }
}

// A close limit of 0: no read gives a record; the tool says so instead of
// asking again and again.
TEST_F(QhdaClosePagesTest, ACloseLimitOfZeroIsNamed) {
  const std::string base = std::filesystem::absolute(store_).lexically_normal().string();
  std::ofstream(dir_.join("registry.ini")) << "[OPCHDA\\" << base << "\\NumRec]\nTrend=0\n";
  for (const char* direction : {"", " --backward"}) {
    const Outcome read =
        Qhda(std::string("close Tank1.Level -k hour -a count --csv") + direction + Range(0, kHours - 1));
    EXPECT_EQ(read.code, 0) << direction << "\n" << read.both();
    EXPECT_EQ(read.out, "time,quality,count\n") << direction;
    EXPECT_EQ(read.err,
              "qhda: reading the close data of Tank1.Level: the store's close limit is 0 (NumRec/Trend in the "
              "registry file): no record can be read: more data (0x27216004)\n")
        << direction;
  }
}

// History imported years after it was recorded, as a user brings in a
// year of hourly weather data: one close-run closes every hour, day and
// month of it, readable with its count, and nothing for the years between
// the data and now. History longer than a close file's ring is warned of
// before it is written, with the setting that holds it.
class QhdaCloseHistoryTest : public ::testing::Test {
 protected:
  static constexpr time_t k2009 = 1230768000;  // 2009-01-01 00:00:00 UTC

  void SetUp() override {
    store_ = dir_.join("store");
    std::ofstream(dir_.join("items.conf")) << "item 3600 Seattle.Temperature R8 20000\n";
    const Outcome init = Qhda("init --config " + dir_.join("items.conf"));
    ASSERT_EQ(init.code, 0) << init.both();
  }

  Outcome Qhda(const std::string& args) const {
    return qhdatest::RunQhda("QRV_REGISTRY_FILE=" + dir_.join("registry.ini"), "--store " + store_ + " " + args,
                             dir_.path());
  }

  // Hourly values from `first` on, the value the hour of the day.
  void Import(time_t first, int hours) {
    {
      std::ofstream csv(dir_.join("hours.csv"));
      csv << "time,value\n";
      for (int h = 0; h < hours; ++h) csv << Iso(first + 3600 * h) << "," << (h % 24) << "\n";
    }
    const Outcome import = Qhda("import Seattle.Temperature " + dir_.join("hours.csv"));
    ASSERT_EQ(import.code, 0) << import.both();
  }

  // The counts of the closes of `kind` over [from, to], in time order.
  std::vector<std::pair<std::string, int>> Counts(const std::string& kind, const std::string& from,
                                                  const std::string& to) {
    const Outcome read = Qhda("close Seattle.Temperature -k " + kind + " -a count --json -s " + from + " -e " + to);
    EXPECT_EQ(read.code, 0) << read.both();
    std::vector<std::pair<std::string, int>> out;
    if (read.out.empty()) return out;
    for (const auto& row : nlohmann::json::parse(read.out)) {
      out.emplace_back(row.at("time").get<std::string>(), row.at("count").get<int>());
    }
    return out;
  }

  qrktest::TempDir dir_{"qhda-close-history"};
  std::string store_;
};

TEST_F(QhdaCloseHistoryTest, AYearOf2010IsClosedByHourDayAndMonthInOnePass) {
  const time_t k2010 = k2009 + 365 * 86400;
  Import(k2010, 8760);
  std::ofstream(store_ + "/Close.conf") << "close 0 Seattle.Temperature hour,day,month\n";
  const Outcome run = Qhda("close-run");
  ASSERT_EQ(run.code, 0) << run.both();
  EXPECT_EQ(run.out, "closed " + std::to_string(8760 + 365 + 12) + " periods\n");
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

  const std::string end = "2010-12-31T23:59:59Z";
  const auto hours = Counts("hour", "2010-01-01", end);
  ASSERT_EQ(hours.size(), 8760u);
  for (int h = 0; h < 8760; ++h) {
    ASSERT_EQ(hours[h].first, Iso(k2010 + 3600 * h));
    ASSERT_EQ(hours[h].second, 1) << hours[h].first;
  }
  const auto days = Counts("day", "2010-01-01", end);
  ASSERT_EQ(days.size(), 365u);
  for (int d = 0; d < 365; ++d) {
    ASSERT_EQ(days[d].first, Iso(k2010 + 86400 * d));
    ASSERT_EQ(days[d].second, 24) << days[d].first;
  }
  const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const auto months = Counts("month", "2010-01-01", end);
  ASSERT_EQ(months.size(), 12u);
  for (int m = 0; m < 12; ++m) EXPECT_EQ(months[m].second, 24 * month_days[m]) << months[m].first;

  // Nothing between the data and now.
  const Outcome after = Qhda("close Seattle.Temperature -k day -a count -s 2011-01-01 -e now");
  EXPECT_EQ(after.code, 0) << after.both();
  EXPECT_EQ(after.out, "time  quality  count\n");
  EXPECT_NE(after.err.find("no data"), std::string::npos) << after.err;
  // A second pass finds it all closed.
  EXPECT_EQ(Qhda("close-run").out, "closed 0 periods\n");
}

TEST_F(QhdaCloseHistoryTest, HistoryLongerThanTheRingIsWarnedOfWithTheSettingThatHoldsIt) {
  Import(k2009, 2 * 8760);
  std::ofstream(store_ + "/Close.conf") << "close 0 Seattle.Temperature hour,day\n";
  const Outcome run = Qhda("close-run");
  ASSERT_EQ(run.code, 0) << run.both();
  // The hours outgrow the default ring of 8784; the days do not.
  EXPECT_NE(run.err.find("qhda: warning: Seattle.Temperature: the history to close spans 17520 hours "
                         "(2009-01-01T00:00:00Z to 2010-12-31T23:00:00Z), more than the 8784 records of its "
                         "hour close file: the oldest closes will be overwritten. A line `records hour 17520` in " +
                         store_ + "/Close.conf holds them"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("(remove " + store_ + "/Close/Hour/Seattle.Temperature and run close-run again)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find(" days "), std::string::npos) << run.err;
  EXPECT_EQ(Counts("hour", "2009-01-01", "2010-12-31T23:00:00Z").size(), 8784u);

  // Doing what the warning says keeps every hour.
  std::ofstream(store_ + "/Close.conf") << "records hour 17520\nclose 0 Seattle.Temperature hour,day\n";
  std::filesystem::remove(store_ + "/Close/Hour/Seattle.Temperature");
  const Outcome again = Qhda("close-run");
  ASSERT_EQ(again.code, 0) << again.both();
  EXPECT_EQ(again.err.find("warning"), std::string::npos) << again.err;
  const auto hours = Counts("hour", "2009-01-01", "2010-12-31T23:00:00Z");
  ASSERT_EQ(hours.size(), 17520u);
  EXPECT_EQ(hours.front().first, "2009-01-01T00:00:00Z");
}

}  // namespace
