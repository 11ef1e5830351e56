// The qhda tool run as a user runs it: the built program on stores made in
// temporary directories, its exit codes, stdout and stderr.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_qhda.h"
#include "temp_dir.h"
#include "utc_time.h"

namespace {

using qhdatest::Outcome;
using qhdatest::Slurp;

// A store directory with its own registry file, so that neither the user's
// settings nor another test's reach the tool.
class QhdaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the paths are set here. The store directory is not created, so a test starts with
    // `init` or makes the directory itself.
    store_ = dir_.join("store");
    registry_ = dir_.join("registry.ini");
  }

  // The arguments go into the command line as they stand, after the fixture's own --store. An item
  // ID with a space or a pattern therefore brings its own single quotes, as in 'Pump 3.State'. The
  // input is what a command given `-` as its file reads.
  Outcome Qhda(const std::string& args, const std::string& input = "") const {
    return qhdatest::RunQhda("QRV_REGISTRY_FILE=" + registry_, "--store " + store_ + " " + args, dir_.path(),
                             input);
  }

  // Every command and subcommand, as the words that name it ("read",
  // "annotations add"), found through the help texts.
  std::vector<std::string> AllCommands(const std::string& path = "") const;

  // Each call writes the same items.conf, so a second call in one test replaces the text of the
  // first. The stream is a temporary that closes at the end of its statement, so the text is on
  // disk before the path is returned.
  std::string Config(const std::string& text) const {
    const std::string path = dir_.join("items.conf");
    std::ofstream(path) << text;
    return path;
  }

  // gtest builds a new fixture for each test, so no test sees the store or the registry file of
  // another.
  qrktest::TempDir dir_{"qhda"};
  std::string store_;
  std::string registry_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first number of a line is the item's period in seconds. The two items stand in the reverse
// of the order in which `items` lists them, so a listing in file order would fail the tests. The
// ID with a space is quoted here as it is on the command line.
constexpr const char* kConfig =
    "# two items\n"
    "item 60 Tank.Level R8 100 description=\"Level of the tank\" units=\"m\"\n"
    "item 10 \"Pump 3.State\" BOOL 50\n";

// The refused init must leave the first configuration in place, and the forced one must replace
// it. The steps share one store, so their order matters.
TEST_F(QhdaTest, InitFromAConfigurationRefusesToReplaceItWithoutForce) {
  const Outcome init = Qhda("init --config " + Config(kConfig));
  ASSERT_EQ(init.code, 0) << init.both();

  const Outcome items = Qhda("--json items");
  ASSERT_EQ(items.code, 0) << items.both();
  const nlohmann::json list = nlohmann::json::parse(items.out);
  ASSERT_EQ(list.size(), 2u) << items.out;
  EXPECT_EQ(list[0]["item"], "Pump 3.State");
  EXPECT_EQ(list[0]["type"], "VT_BOOL");
  // The periods are a JSON string, not a number, hence the comparison with "10".
  EXPECT_EQ(list[0]["periods"], "10");
  EXPECT_EQ(list[1]["item"], "Tank.Level");
  EXPECT_EQ(list[1]["type"], "VT_R8");
  EXPECT_EQ(list[1]["units"], "m");

  const Outcome attributes = Qhda("--csv attributes Tank.Level");
  ASSERT_EQ(attributes.code, 0) << attributes.both();
  EXPECT_TRUE(Contains(attributes.out, "1,data type,VT_R8\n")) << attributes.out;
  EXPECT_TRUE(Contains(attributes.out, "2,description,Level of the tank\n")) << attributes.out;

  // This overwrites items.conf but not the store's copy: Historian.conf must still name Tank.Level
  // after the refusal.
  const Outcome again = Qhda("init --config " + Config("item 60 Other R4 10\n"));
  EXPECT_EQ(again.code, 2) << again.both();
  EXPECT_TRUE(Contains(again.err, "--force")) << again.err;
  EXPECT_TRUE(Contains(Slurp(store_ + "/Historian.conf"), "Tank.Level"));

  // `--config -` takes the configuration from stdin, and the store's file must then equal that
  // input byte for byte.
  const Outcome forced = Qhda("init --force --config -", "item 60 Other R4 10\n");
  ASSERT_EQ(forced.code, 0) << forced.both();
  EXPECT_EQ(Slurp(store_ + "/Historian.conf"), "item 60 Other R4 10\n");
}

TEST_F(QhdaTest, ItemPatternsTakeWhatTheHelpSays) {
  ASSERT_EQ(Qhda("init --config " + Config(kConfig)).code, 0);
  // The help text is checked beside the behaviour, so the wildcards it promises and those the
  // cases below try stay the same. It must not offer bracket sets, because brackets match only
  // themselves.
  const Outcome help = Qhda("items --help");
  EXPECT_TRUE(Contains(help.out, "* any text, ? one character, # one digit")) << help.out;
  EXPECT_FALSE(Contains(help.out, "[abc]")) << help.out;
  struct Case {
    const char* patterns;
    std::vector<std::string> items;
  };
  // Expected IDs are in the order of the listing, not of the patterns: 'Tank.*' 'Pump*' still
  // gives the pump first. 'Pump ##.State' finds nothing because each # takes exactly one digit and
  // the ID has only the 3.
  const Case cases[] = {
      {"'Tank.*'", {"Tank.Level"}},
      {"'T?nk.Level'", {"Tank.Level"}},
      {"'Pump #.State'", {"Pump 3.State"}},
      {"'Pump ##.State'", {}},
      {"'Tank.*' 'Pump*'", {"Pump 3.State", "Tank.Level"}},
      {"'tank.*'", {}},         // with case
      {"Tank", {}},             // the whole ID
      {"'[PT]*'", {}},          // brackets are themselves
      {"'*'", {"Pump 3.State", "Tank.Level"}},
  };
  for (const Case& c : cases) {
    const Outcome run = Qhda(std::string("--json items ") + c.patterns);
    // A pattern that matches nothing is no failure: the exit code is still 0 and the output is an
    // empty JSON array.
    ASSERT_EQ(run.code, 0) << c.patterns << "\n" << run.both();
    std::vector<std::string> listed;
    for (const auto& item : nlohmann::json::parse(run.out)) listed.push_back(item["item"]);
    EXPECT_EQ(listed, c.items) << c.patterns;
  }
}

TEST_F(QhdaTest, AConfigurationLineTheEngineCannotUseIsNamedAndFailsInit) {
  // The second line has the unknown type XX. The command line itself is right, so the exit code is
  // 1 and not the 2 of bad usage.
  const Outcome init = Qhda("init --config " + Config("item 60 Good R8 10\nitem 60 Bad XX 10\n"));
  EXPECT_EQ(init.code, 1) << init.both();
  EXPECT_TRUE(Contains(init.err, "line 2")) << init.err;
  EXPECT_TRUE(Contains(init.err, "XX")) << init.err;

  // The failed init leaves the configuration in the store, so `validate` finds the same line
  // again. It reports on stdout, since the findings are its result, where init reports on stderr.
  const Outcome validate = Qhda("validate");
  EXPECT_EQ(validate.code, 1) << validate.both();
  EXPECT_TRUE(Contains(validate.out, "line 2")) << validate.out;
}

// The trace log goes into the store unless QRV_LOG_DIR chooses another
// directory; an empty QRV_LOG_DIR chooses none.
TEST_F(QhdaTest, TheTraceLogGoesIntoTheStoreUnlessQrvLogDirChoosesAnother) {
  const std::string chosen = dir_.join("chosen");
  struct Case {
    const char* name;
    std::string env;
    std::string logs;  // the directory that receives the trace
  };
  // An unset and an empty variable are separate cases because a program can tell them apart, yet
  // both must lead to the store's own log directory.
  const Case cases[] = {
      {"QRV_LOG_DIR unset", "env -u QRV_LOG_DIR", store_ + "/log"},
      {"QRV_LOG_DIR empty", "QRV_LOG_DIR=", store_ + "/log"},
      {"QRV_LOG_DIR chosen", "QRV_LOG_DIR=" + chosen, chosen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories are emptied before each case. Otherwise the log an earlier case left in the
    // store would make the check fail that the third case, which logs to the chosen directory,
    // leaves none there.
    std::filesystem::remove_all(store_);
    std::filesystem::remove_all(chosen);
    // The library's own default, which the tool must not leave its logs to.
    const std::string state = dir_.join("state");
    // RunQhda is called directly because Qhda() sets only the registry variable. XDG_STATE_HOME
    // points into the temporary directory, so a log written to the library's default place would
    // show up there and be caught below.
    const Outcome init = qhdatest::RunQhda(c.env + " XDG_STATE_HOME=" + state + " QRV_REGISTRY_FILE=" + registry_,
                                           "--store " + store_ + " init --config " + Config(kConfig), dir_.path());
    ASSERT_EQ(init.code, 0) << init.both();
    std::vector<std::string> traces;
    std::error_code ec;
    // With an error code the iterator does not throw on a missing directory but is at its end at
    // once, so the failure shows as an empty list in the check below.
    for (const auto& entry : std::filesystem::directory_iterator(c.logs, ec)) {
      traces.push_back(entry.path().filename().string());
    }
    EXPECT_FALSE(traces.empty()) << c.logs;
    // The directory that was not meant to receive the trace must not even exist.
    const std::string other = c.logs == chosen ? store_ + "/log" : chosen;
    EXPECT_FALSE(std::filesystem::exists(other)) << other;
    EXPECT_FALSE(std::filesystem::exists(state)) << state;
  }
}

TEST_F(QhdaTest, TheSampleStoreHoldsADayOfValuesReadInPages) {
  // A per-read limit far below a day of values: the read must page.
  std::ofstream(registry_) << "[OPCHDA\\" << store_ << "\\NumRec]\nTrend=100\n";
  const Outcome init = Qhda("init --sample");
  ASSERT_EQ(init.code, 0) << init.both();

  const Outcome items = Qhda("items");
  ASSERT_EQ(items.code, 0) << items.both();
  for (const char* item : {"Plant.Boiler.Temperature", "Plant.Boiler.Pressure", "Plant.Feed.Flow",
                           "Plant.Pump.Running", "Plant.Batch.Name"}) {
    EXPECT_TRUE(Contains(items.out, item)) << items.out;
  }

  // The flow's clock went back: the day still reads as one run of strictly
  // increasing times (the later-written values supersede the earlier ones),
  // with the 20 minutes the clock skipped when it was corrected missing.
  const Outcome flow = Qhda("--json read Plant.Feed.Flow --start -25h --end now");
  ASSERT_EQ(flow.code, 0) << flow.both();
  const nlohmann::json values = nlohmann::json::parse(flow.out);
  // A day with one value a minute, both ends included, is 24 * 60 + 1 = 1441 values; the skipped
  // 20 minutes take 20 of them away, which leaves 1421.
  EXPECT_EQ(values.size(), 1441u - 20u);
  for (size_t i = 1; i < values.size(); ++i) {
    // The stamps are ISO 8601 in UTC with a fixed width, so comparing them as text compares the
    // times. The strict comparison also rules out a time that appears twice, as a wrong join
    // between two pages would give.
    ASSERT_LT(values[i - 1]["time"].get<std::string>(), values[i]["time"].get<std::string>()) << i;
  }

  const Outcome pressure = Qhda("--csv read Plant.Boiler.Pressure --start -1d");
  ASSERT_EQ(pressure.code, 0) << pressure.both();
  // A quality can carry a substatus after a colon. The commas on both sides make the match cover
  // the whole CSV field, and the cut to 400 characters only keeps a failure message short.
  EXPECT_TRUE(Contains(pressure.out, ",bad:comm-failure,")) << pressure.out.substr(0, 400);
  EXPECT_TRUE(Contains(pressure.out, ",uncertain:last-usable,")) << pressure.out.substr(0, 400);

  const Outcome batch = Qhda("read Plant.Batch.Name --start -1d --end now --bounds");
  ASSERT_EQ(batch.code, 0) << batch.both();
  EXPECT_TRUE(Contains(batch.out, "BATCH-0041")) << batch.out;
  EXPECT_TRUE(Contains(batch.out, "BATCH-0047")) << batch.out;
}

using qrktest::FormatUtcStamp;

// The UTC period of a close kind that holds t: its start, and the start of
// the next one.
std::pair<time_t, time_t> PeriodOf(const std::string& kind, time_t t) {
  // Hours and days have a fixed length in time_t, so integer division rounds down to the start: t
  // = 7300 gives 7200 to 10800. This holds for times from 1970 on.
  if (kind == "hour") return {t / 3600 * 3600, t / 3600 * 3600 + 3600};
  if (kind == "day") return {t / 86400 * 86400, t / 86400 * 86400 + 86400};
  // Every other kind is taken as a month. Months differ in length, so the start and the next start
  // come from calendar fields and not from a division.
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // timegm reads the fields as UTC, so the local time zone of the machine has no part in the
  // result.
  const time_t start = timegm(&tm);
  ++tm.tm_mon;  // timegm carries December into January
  return {start, timegm(&tm)};
}

// The periods that have ended by `now`, from the one that holds `first`.
std::vector<std::pair<time_t, time_t>> CompletedPeriods(const std::string& kind, time_t first, time_t now) {
  std::vector<std::pair<time_t, time_t>> periods;
  // The end of one period is the start of the next, so feeding it back steps on without a gap. A
  // period that ends exactly at `now` counts as completed. For hours with the first value at
  // 10:30, a `now` of 13:00 gives those of 10, 11 and 12, and 12:59 only the first two.
  for (auto p = PeriodOf(kind, first); p.second <= now; p = PeriodOf(kind, p.second)) periods.push_back(p);
  return periods;
}

TEST_F(QhdaTest, TheSampleStoreHasItsCompletedHoursDaysAndMonthsClosed) {
  // A per-read limit below a day of values: the close engine pages its reads.
  std::ofstream(registry_) << "[OPCHDA\\" << store_ << "\\NumRec]\nTrend=100\n";
  // The clock is read on both sides of init, because an hour, day or month may end while it runs.
  // The two readings bound which periods the pass can have closed.
  const time_t before = std::time(nullptr);
  const Outcome init = Qhda("init --sample");
  const time_t after = std::time(nullptr);
  ASSERT_EQ(init.code, 0) << init.both();

  // The temperature's values, all good: a close counts every one of them.
  const Outcome raw = Qhda("--json read Plant.Boiler.Temperature --start -2d --end now");
  ASSERT_EQ(raw.code, 0) << raw.both();
  std::vector<std::pair<time_t, double>> values;
  for (const nlohmann::json& v : nlohmann::json::parse(raw.out)) {
    time_t t = 0;
    ASSERT_TRUE(qrktest::ParseUtcStamp(v["time"].get<std::string>(), &t)) << v;
    values.emplace_back(t, v["value"].get<double>());
  }
  ASSERT_EQ(values.size(), 1441u);
  const time_t first = values.front().first;

  // The pass ran at some time while init ran: the periods closed are those
  // completed then, each with the count and the average of its values. The
  // day written ends after the hour and the day it began in.
  struct Kind {
    std::string name;
    // A floor that does not depend on the clock readings. A day that begins at 10:30 spans the
    // ends of 24 hours and one midnight, but the end of a month only on some dates, hence the 0.
    size_t at_least;
  };
  size_t closed_at_least = 0, closed_at_most = 0;
  for (const auto& [kind, at_least] : {Kind{"hour", 24}, Kind{"day", 1}, Kind{"month", 0}}) {
    // Both lists begin at the same period, so the shorter is the beginning of the longer, and
    // record i can be compared with most[i] whichever of the two counts the pass reached.
    const auto fewest = CompletedPeriods(kind, first, before);
    const auto most = CompletedPeriods(kind, first, after);
    // The factor 4 stands for the four numeric items, which are closed over the same periods; the
    // sums are compared with the number init reports.
    closed_at_least += 4 * fewest.size();
    closed_at_most += 4 * most.size();
    // A record carries the start of its period as its time, which usually lies before the first
    // value. The range therefore begins at that start, or the first record would be left out.
    const Outcome closes = Qhda("--json close Plant.Boiler.Temperature -k " + kind + " -a count,average --start " +
                                FormatUtcStamp(PeriodOf(kind, first).first) + " --end now");
    ASSERT_EQ(closes.code, 0) << kind << "\n" << closes.both();
    const nlohmann::json records = nlohmann::json::parse(closes.out);
    ASSERT_GE(records.size(), fewest.size()) << kind << "\n" << closes.out;
    // This has to stop the test and not merely fail, because the loop below reads most[i] for each
    // record.
    ASSERT_LE(records.size(), most.size()) << kind << "\n" << closes.out;
    EXPECT_GE(records.size(), at_least) << kind << "\n" << closes.out;
    for (size_t i = 0; i < records.size(); ++i) {
      const auto [start, end] = most[i];
      EXPECT_EQ(records[i]["time"], FormatUtcStamp(start)) << kind << " " << i;
      int64_t count = 0;
      double sum = 0;
      // The expected aggregates are worked out from the raw values. The period includes its start
      // and excludes its end, so a value on the boundary belongs to the later one. With one value
      // a minute from 10:30:00 on, the first hour counts 30 values and a full hour 60.
      for (const auto& [t, v] : values) {
        if (t >= start && t < end) {
          ++count;
          sum += v;
        }
      }
      EXPECT_EQ(records[i]["count"], count) << kind << " " << FormatUtcStamp(start);
      // The sum may be formed in another order or way in the engine, so the averages are compared
      // with a tolerance and the counts exactly.
      EXPECT_NEAR(records[i]["average"].get<double>(), sum / static_cast<double>(count), 1e-9)
          << kind << " " << FormatUtcStamp(start);
    }
  }

  // init says how many it closed: every kind of the four numeric items.
  std::smatch said;
  // The number is taken from init's message on stderr and must lie between the sums gathered above
  // for all kinds and items.
  ASSERT_TRUE(std::regex_search(init.err, said, std::regex(", ([0-9]+) periods closed\n"))) << init.err;
  EXPECT_GE(std::stoul(said[1]), closed_at_least) << init.err;
  EXPECT_LE(std::stoul(said[1]), closed_at_most) << init.err;
  // The other numeric items are checked only for having their hours: these three also hold a bad
  // quality, a clock that went back and a Boolean type, so their aggregates are not recomputed
  // here.
  for (const char* item : {"Plant.Boiler.Pressure", "Plant.Feed.Flow", "Plant.Pump.Running"}) {
    const Outcome hours = Qhda(std::string("--json close ") + item + " -k hour -a count --start -2d");
    ASSERT_EQ(hours.code, 0) << item << "\n" << hours.both();
    EXPECT_GE(nlohmann::json::parse(hours.out).size(), 24u) << item << "\n" << hours.out;
  }
  // The text item has no aggregates: the engine does not keep it.
  const Outcome batch = Qhda("close Plant.Batch.Name -k hour -a count");
  EXPECT_EQ(batch.code, 1) << batch.both();
  EXPECT_TRUE(Contains(batch.err, "has no close data of that kind")) << batch.err;

  // The pass was the engine's own: close-run at once finds little or nothing
  // new (only a period completed since init).
  const Outcome again = Qhda("--csv close-run");
  ASSERT_EQ(again.code, 0) << again.both();
  const time_t now = std::time(nullptr);
  size_t since = 0;
  for (const std::string kind : {"hour", "day", "month"}) {
    // The difference is the number of periods that ended between the reading before init and now,
    // again for four items. It is taken after close-run has returned, so it also covers a period
    // that ended during that run.
    since += 4 * (CompletedPeriods(kind, first, now).size() - CompletedPeriods(kind, first, before).size());
  }
  ASSERT_EQ(again.out.rfind("closed\n", 0), 0u) << again.out;
  // The CSV output is the heading "closed" and one number. The 7 skipped characters are the
  // heading with its newline, and stoul stops at the newline behind the number.
  EXPECT_LE(std::stoul(again.out.substr(7)), since) << again.out;
}

// Each of the files init --sample writes, already in the store: init
// refuses and writes nothing, unless --force, which replaces them all.
TEST_F(QhdaTest, TheSampleReplacesNoConfigurationWithoutForce) {
  const char* files[] = {"Historian.conf", "Message.conf", "Close.conf"};
  for (const char* existing : files) {
    SCOPED_TRACE(existing);
    // Each round gets a store directory of its own, so the files written by the forced init of one
    // round cannot disturb the next.
    store_ = dir_.join(std::string("store-") + existing);
    std::filesystem::create_directories(store_);
    std::ofstream(store_ + "/" + existing) << "# mine\n";
    const Outcome refused = Qhda("init --sample");
    EXPECT_EQ(refused.code, 2) << refused.both();
    EXPECT_TRUE(Contains(refused.err, store_ + "/" + existing + " exists: pass --force")) << refused.err;
    for (const char* file : files) {
      // Only the file put there beforehand may exist: one existing file must stop init before it
      // writes either of the others. The std::string makes this a comparison of text and not of
      // pointers.
      EXPECT_EQ(std::filesystem::exists(store_ + "/" + file), file == std::string(existing)) << file;
    }
    EXPECT_EQ(Slurp(store_ + "/" + existing), "# mine\n");

    const Outcome forced = Qhda("init --sample --force");
    ASSERT_EQ(forced.code, 0) << forced.both();
    for (const char* file : files) {
      const std::string text = Slurp(store_ + "/" + file);
      // rfind with position 0 tests whether the text begins with the heading. The file that held
      // "# mine" must have been replaced as well.
      EXPECT_EQ(text.rfind("# The qhda sample store", 0), 0u) << file << ":\n" << text;
    }
  }
}

TEST_F(QhdaTest, AnAppendedValueReadsBackInEveryFormat) {
  ASSERT_EQ(Qhda("init --config " + Config(kConfig)).code, 0);
  // No time is given, so the value gets the time of the call; the reads below look back five
  // minutes to find it.
  const Outcome append = Qhda("append Tank.Level 12.5 --quality uncertain");
  ASSERT_EQ(append.code, 0) << append.both();
  ASSERT_EQ(Qhda("append 'Pump 3.State' true").code, 0);

  const Outcome table = Qhda("read Tank.Level --start -5m");
  ASSERT_EQ(table.code, 0) << table.both();
  std::istringstream lines(table.out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  EXPECT_EQ(header.substr(0, 4), "time") << table.out;
  EXPECT_TRUE(Contains(header, "quality") && Contains(header, "value")) << table.out;
  // The table sets its columns apart with spaces: the Z that ends the time is followed by two of
  // them and then the quality.
  EXPECT_TRUE(Contains(row, "Z  uncertain") && Contains(row, "12.5")) << table.out;

  const Outcome csv = Qhda("--csv read Tank.Level --start -5m");
  ASSERT_EQ(csv.code, 0) << csv.both();
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "time,quality,value");
  EXPECT_TRUE(Contains(csv.out, "Z,uncertain,12.5\n")) << csv.out;

  const Outcome json = Qhda("--json read Tank.Level --start -5m");
  ASSERT_EQ(json.code, 0) << json.both();
  const nlohmann::json values = nlohmann::json::parse(json.out);
  ASSERT_EQ(values.size(), 1u) << json.out;
  EXPECT_EQ(values[0]["quality"], "uncertain");
  EXPECT_EQ(values[0]["value"], 12.5);
  EXPECT_EQ(values[0]["time"].get<std::string>().back(), 'Z');
  // The 20 characters after the CSV heading line are the time of the first row, the length of a
  // stamp such as 2026-12-22T10:00:00Z. Both formats must show the same time for the one stored
  // value.
  EXPECT_EQ(values[0]["time"], csv.out.substr(csv.out.find('\n') + 1, 20));

  const Outcome state = Qhda("--json read 'Pump 3.State' --start -5m");
  ASSERT_EQ(state.code, 0) << state.both();
  // A Boolean item comes out as a JSON true, not as a number or a string.
  EXPECT_EQ(nlohmann::json::parse(state.out)[0]["value"], true) << state.out;
}

// Each write says on stderr what it changed, and only when it changed
// something; stdout stays empty.
TEST_F(QhdaTest, WritesSayWhatTheyChanged) {
  ASSERT_EQ(Qhda("init --config " + Config(kConfig)).code, 0);
  // Five values one minute apart, with no quality column; the last read of the store shows that
  // such a value is stored as good.
  const Outcome import = Qhda("import Tank.Level -",
                              "2026-12-22T10:00:00Z,1\n2026-12-22T10:01:00Z,2\n2026-12-22T10:02:00Z,3\n"
                              "2026-12-22T10:03:00Z,4\n2026-12-22T10:04:00Z,5\n");
  ASSERT_EQ(import.code, 0) << import.both();
  // The cases run in order on one store and build on each other. The range delete includes both
  // its ends, so it takes 10:01, 10:02 and 10:03; 10:04 goes next, and deleting it again then
  // finds nothing.
  const struct {
    const char* args;
    const char* said;  // all of stderr
  } cases[] = {
      {"replace Tank.Level 2026-12-22T10:01:00Z 7", "qhda: replaced 1 value of Tank.Level at 2026-12-22T10:01:00Z\n"},
      {"replace Tank.Level 2026-12-22T10:01:30Z 7",
       "qhda: replacing in Tank.Level: nothing stored at exactly 2026-12-22T10:01:30Z (qhda read shows the stored "
       "times): no data (0x27216005)\n"},
      {"delete Tank.Level --start 2026-12-22T10:01:00Z --end 2026-12-22T10:03:00Z",
       "qhda: deleted 3 values of Tank.Level from 2026-12-22T10:01:00Z to 2026-12-22T10:03:00Z\n"},
      {"delete Tank.Level --at 2026-12-22T10:04:00Z", "qhda: deleted 1 value of Tank.Level at 2026-12-22T10:04:00Z\n"},
      {"delete Tank.Level --at 2026-12-22T10:04:00Z",
       "qhda: deleting in Tank.Level: nothing stored at exactly 2026-12-22T10:04:00Z: no data (0x27216005)\n"},
      {"append Tank.Level 8.5", "qhda: appended 1 value to Tank.Level\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = Qhda(c.args);
    // A replace or delete that finds nothing also exits with 0; only the text on stderr tells it
    // from one that changed something.
    EXPECT_EQ(run.code, 0) << c.args << "\n" << run.both();
    EXPECT_EQ(run.err, c.said) << c.args;
    EXPECT_EQ(run.out, "") << c.args;
  }
  const Outcome read = Qhda("--csv read Tank.Level --start 2026-12-22T00:00:00Z --end 2026-12-23T00:00:00Z");
  ASSERT_EQ(read.code, 0) << read.both();
  // Of the five imported values the deletes took three and one, so only 10:00 is left. The value
  // replaced at 10:01 went with the range.
  EXPECT_EQ(read.out, "time,quality,value\n2026-12-22T10:00:00Z,good,1\n");
  // One value checks the singular wording and a range whose two ends are equal.
  const Outcome one = Qhda("import --force Tank.Level -", "2026-12-22T11:00:00Z,2\n");
  EXPECT_EQ(one.err, "qhda: imported 1 value into Tank.Level (period 60 s) from 2026-12-22T11:00:00Z to "
                     "2026-12-22T11:00:00Z\n");
}

struct UsageCase {
  const char* args;
  int code;
  // Only a part of stderr that must be found, so the wording around it may change without failing
  // the test.
  const char* message;  // on stderr
};

TEST_F(QhdaTest, BadUsageAndFailedCodesGiveTheirExitCodesAndSayWhy) {
  ASSERT_EQ(Qhda("init --config " + Config(kConfig)).code, 0);
  // Exit code 2 means that the command line could not be used, 1 that the store has no such item
  // or period. Tank.Level has only the period 60, so asking for 30 is a failure of the second
  // sort.
  const UsageCase cases[] = {
      {"read Tank.Level --start yesterday", 2, "--start: bad time 'yesterday': use ISO 8601 UTC"},
      {"read Tank.Level --end 2026-13-01T00:00:00Z", 2, "--end: bad time '2026-13-01T00:00:00Z'"},
      {"read Tank.Level --start now --end -1h", 2, "later than --end"},
      {"append Tank.Level abc", 2, "value \"abc\" is not a number (item type VT_R8)"},
      {"append Tank.Level 1 --quality splendid", 2, "--quality: 'splendid' is not a quality"},
      {"read", 2, "item is required"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"read No.Such.Item", 1, "item not found (0x27216001)"},
      {"append No.Such.Item 1", 1, "item not found (0x27216001)"},
      {"read Tank.Level --period 30", 1, "period not found (0x27216002)"},
      // "no data" is not a failure: exit 0, said on stderr.
      {"read Tank.Level --start 2020-01-01 --end 2020-01-02", 0, "no data (0x27216005)"},
      {"delete Tank.Level --at 2020-01-01T00:00:00Z", 0, "no data (0x27216005)"},
  };
  for (const UsageCase& c : cases) {
    const Outcome run = Qhda(c.args);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.both();
    EXPECT_TRUE(Contains(run.err, c.message)) << c.args << "\n" << run.err;
  }
  // Qhda() has already put the fixture's store on the command line. The --store given here comes
  // later and must be the one that counts, since with the fixture's store the command would
  // succeed.
  const Outcome missing = Qhda("--store " + dir_.join("nothing") + " items");
  EXPECT_EQ(missing.code, 2) << missing.both();
  EXPECT_TRUE(Contains(missing.err, "qhda init")) << missing.err;
}

// The commands listed under "Subcommands:" of a help text.
std::set<std::string> Commands(const std::string& help) {
  std::set<std::string> names;
  // Without the heading the text taken is empty and so is the result. AllCommands relies on this
  // to end its recursion at a command that has no subcommands.
  std::istringstream lines(help.substr(help.find("Subcommands:") == std::string::npos ? help.size()
                                                                                       : help.find("Subcommands:")));
  std::string line;
  std::getline(lines, line);
  // The list ends at the first line that is not indented or is too short to hold a name, such as
  // the blank line after it. The size is tested before line[0] is read.
  while (std::getline(lines, line) && line.size() > 2 && line[0] == ' ') {
    // A name starts at column 2 and runs to the next space: in "  read-at  ..." that space is at
    // 9, so 9 - 2 = 7 characters are taken. With no space the length is huge and substr stops at
    // the end of the line.
    names.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST_F(QhdaTest, EveryCommandHasHelp) {
  const Outcome top = Qhda("--help");
  ASSERT_EQ(top.code, 0) << top.both();
  const std::set<std::string> commands = Commands(top.out);
  // The names are written out so that a command missing from the help fails here; the loop below
  // covers only what the help lists.
  for (const char* name : {"init", "items", "attributes", "validate", "read", "read-at", "modified", "append",
                           "replace", "delete", "annotations", "import", "export", "plot", "inspect",
                           "close", "close-append", "close-replace", "close-delete", "close-run", "resample"}) {
    EXPECT_EQ(commands.count(name), 1u) << name << " is not a command:\n" << top.out;
  }
  for (const std::string& name : commands) {
    const Outcome help = Qhda(name + " --help");
    EXPECT_EQ(help.code, 0) << name << "\n" << help.both();
    EXPECT_TRUE(Contains(help.out, "Usage:")) << name << "\n" << help.out;
  }
  const Outcome annotations = Qhda("annotations --help");
  const std::set<std::string> subcommands = Commands(annotations.out);
  // The sets must be equal, so a new subcommand of `annotations` has to be added here too.
  EXPECT_EQ(subcommands, (std::set<std::string>{"add", "delete", "read"})) << annotations.out;
  for (const std::string& name : subcommands) {
    EXPECT_EQ(Qhda("annotations " + name + " --help").code, 0) << name;
  }
}

// Walks the command tree depth first by asking each command for its help, so every command is
// followed by its subcommands: "annotations", then "annotations add". It starts the tool once for
// each command and once for the top level.
std::vector<std::string> QhdaTest::AllCommands(const std::string& path) const {
  const Outcome help = Qhda(path + (path.empty() ? "" : " ") + "--help");
  std::vector<std::string> all;
  for (const std::string& name : Commands(help.out)) {
    const std::string command = path.empty() ? name : path + " " + name;
    all.push_back(command);
    for (const std::string& below : AllCommands(command)) all.push_back(below);
  }
  return all;
}

TEST_F(QhdaTest, VersionIsTheProjects) {
  const Outcome version = Qhda("--version");
  EXPECT_EQ(version.code, 0) << version.both();
  EXPECT_EQ(version.out, std::string("qhda ") + QHDA_VERSION + "\n");
  // The pattern asks for three numbers, which the comparison above would not notice if
  // QHDA_VERSION itself had another form.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("qhda [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST_F(QhdaTest, AMistypedCommandOrOptionNamesTheNearestOne) {
  ASSERT_EQ(Qhda("init --config " + Config(kConfig)).code, 0);
  struct Case {
    const char* args;
    const char* message;  // the whole of stderr
  };
  // A suggestion comes from the words valid at that place: 'raed' after `messages` is matched
  // against its subcommands. The value in --strat=-1h is left out of the message. A word with
  // nothing near it gets the hint at --help instead, as does -inf, which is read as an option
  // because of its dash.
  const Case cases[] = {
      {"raed Tank.Level", "qhda: unknown command 'raed': did you mean read?\n"},
      {"itme", "qhda: unknown command 'itme': did you mean items?\n"},
      {"messages raed", "qhda: unknown command 'raed' for `qhda messages`: did you mean read?\n"},
      {"annotations ad Tank.Level x", "qhda: unknown command 'ad' for `qhda annotations`: did you mean add?\n"},
      {"frobnicate", "qhda: unknown command 'frobnicate' (`qhda --help` lists the commands)\n"},
      {"read Tank.Level --strat -1h", "qhda: unknown option '--strat' for `qhda read`: did you mean --start?\n"},
      {"read Tank.Level --strat=-1h", "qhda: unknown option '--strat' for `qhda read`: did you mean --start?\n"},
      {"read Tank.Level -s -1h --edn now", "qhda: unknown option '--edn' for `qhda read`: did you mean --end?\n"},
      {"read --jsno Tank.Level", "qhda: unknown option '--jsno' for `qhda read`: did you mean --json?\n"},
      {"export Tank.Level --formt csv", "qhda: unknown option '--formt' for `qhda export`: did you mean --format?\n"},
      {"messages append 5 body --atr 7=1",
       "qhda: unknown option '--atr' for `qhda messages append`: did you mean --attr?\n"},
      {"read Tank.Level --frob", "qhda: unknown option '--frob' for `qhda read` (`qhda read --help` lists the options)\n"},
      {"read Tank.Level -x", "qhda: unknown option '-x' for `qhda read` (`qhda read --help` lists the options)\n"},
      {"append Tank.Level -inf", "qhda: unknown option '-inf' for `qhda append` (`qhda append --help` lists the options)\n"},
      {"--strat", "qhda: unknown option '--strat' for `qhda` (`qhda --help` lists the options)\n"},
      // Words that all name something: the parser's own message, prefixed.
      {"read", "qhda: item is required (`qhda read --help` shows the usage)\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = Qhda(c.args);
    EXPECT_EQ(run.code, 2) << c.args << "\n" << run.both();
    EXPECT_EQ(run.out, "") << c.args;
    EXPECT_EQ(run.err, c.message) << c.args;
  }
}

TEST_F(QhdaTest, EachShortFlagMeansOneLongOptionInEveryCommand) {
  // The tool's convention: one long option for each short flag.
  const std::map<std::string, std::string> convention = {
      {"-h", "--help"},      {"-s", "--start"},  {"-e", "--end"},    {"-k", "--kind"},   {"-a", "--aggregate"},
      {"-q", "--quality"},   {"-n", "--max"},    {"-o", "--output"}, {"-f", "--format"}, {"-p", "--period"},
      {"-i", "--interval"},  {"-b", "--bounds"}, {"-c", "--config"}, {"-u", "--user"},
  };
  const std::vector<std::string> commands = AllCommands();
  // With few or no commands found, the loops below would pass without having checked anything.
  ASSERT_GT(commands.size(), 20u);
  // Matches a help line such as "  -s,--start": two spaces, the short flag, a comma with no space,
  // the long option.
  const std::regex flag(R"(^  (-[A-Za-z0-9]),(--[A-Za-z0-9-]+))");
  std::map<std::string, std::set<std::string>> seen;  // "-a --aggregate" -> commands
  std::set<std::string> long_options;
  for (const std::string& command : commands) {
    const Outcome help = Qhda(command + " --help");
    ASSERT_EQ(help.code, 0) << command << "\n" << help.both();
    std::istringstream lines(help.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      // The pair is the key, so a flag with two meanings makes two entries, each with the commands
      // that use it.
      if (std::regex_search(line, m, flag)) seen[m[1].str() + " " + m[2].str()].insert(command);
      std::smatch any;
      // Here the short form is optional, so options that have only a long name are gathered too.
      if (std::regex_search(line, any, std::regex(R"(^  (-[A-Za-z0-9],)?(--[A-Za-z0-9-]+))"))) {
        long_options.insert(any[2].str());
      }
    }
  }
  std::map<std::string, std::string> meaning;  // short -> long
  for (const auto& [pair, where] : seen) {
    const std::string short_flag = pair.substr(0, pair.find(' '));
    const std::string long_option = pair.substr(pair.find(' ') + 1);
    std::string commands_text;
    for (const std::string& c : where) commands_text += " '" + c + "'";
    const auto decided = convention.find(short_flag);
    // A flag must be in the table with the same long option, so a new short flag is first entered
    // there. A table entry that no command uses does not fail.
    EXPECT_TRUE(decided != convention.end() && decided->second == long_option)
        << short_flag << " is " << long_option << " in" << commands_text << "; the convention gives "
        << (decided == convention.end() ? "no meaning to it" : decided->second);
    // emplace keeps the first meaning and returns it when the flag is there already. Since each
    // pair occurs once in `seen`, a flag met again has another long option, and both are named in
    // the message.
    const auto [it, first] = meaning.emplace(short_flag, long_option);
    EXPECT_TRUE(first || it->second == long_option)
        << short_flag << " means both " << it->second << " and " << long_option << " (" << commands_text << ")";
  }
  // The walk saw the options it judges, among them the two without a short form.
  for (const char* name : {"--start", "--aggregate", "--format", "--attr", "--force", "--user"}) {
    // Guards the patterns above: if the layout of the help changed and they matched nothing, the
    // checks on the flags would pass unnoticed.
    EXPECT_EQ(long_options.count(name), 1u) << name;
  }
  for (const char* name : {"--attr", "--force"}) {
    for (const auto& [pair, where] : seen) EXPECT_NE(pair.substr(pair.find(' ') + 1), name) << pair;
  }
}

}  // namespace
