// The qhda tool run as a user runs it: the built program on stores made in
// temporary directories, its exit codes, stdout and stderr.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_qhda.h"
#include "temp_dir.h"

namespace {

using qhdatest::Outcome;
using qhdatest::Slurp;

// A store directory with its own registry file, so that neither the user's
// settings nor another test's reach the tool.
class QhdaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.join("store");
    registry_ = dir_.join("registry.ini");
  }

  Outcome Qhda(const std::string& args, const std::string& input = "") const {
    return qhdatest::RunQhda("QRV_REGISTRY_FILE=" + registry_, "--store " + store_ + " " + args, dir_.path(),
                             input);
  }

  std::string Config(const std::string& text) const {
    const std::string path = dir_.join("items.conf");
    std::ofstream(path) << text;
    return path;
  }

  qrktest::TempDir dir_{"qhda"};
  std::string store_;
  std::string registry_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kConfig =
    "# two items\n"
    "item 60 Tank.Level R8 100 description=\"Level of the tank\" units=\"m\"\n"
    "item 10 \"Pump 3.State\" BOOL 50\n";

TEST_F(QhdaTest, InitFromAConfigurationRefusesToReplaceItWithoutForce) {
  const Outcome init = Qhda("init --config " + Config(kConfig));
  ASSERT_EQ(init.code, 0) << init.both();

  const Outcome items = Qhda("--json items");
  ASSERT_EQ(items.code, 0) << items.both();
  const nlohmann::json list = nlohmann::json::parse(items.out);
  ASSERT_EQ(list.size(), 2u) << items.out;
  EXPECT_EQ(list[0]["item"], "Pump 3.State");
  EXPECT_EQ(list[0]["type"], "VT_BOOL");
  EXPECT_EQ(list[0]["periods"], "10");
  EXPECT_EQ(list[1]["item"], "Tank.Level");
  EXPECT_EQ(list[1]["type"], "VT_R8");
  EXPECT_EQ(list[1]["units"], "m");

  const Outcome attributes = Qhda("--csv attributes Tank.Level");
  ASSERT_EQ(attributes.code, 0) << attributes.both();
  EXPECT_TRUE(Contains(attributes.out, "1,data type,VT_R8\n")) << attributes.out;
  EXPECT_TRUE(Contains(attributes.out, "2,description,Level of the tank\n")) << attributes.out;

  const Outcome again = Qhda("init --config " + Config("item 60 Other R4 10\n"));
  EXPECT_EQ(again.code, 2) << again.both();
  EXPECT_TRUE(Contains(again.err, "--force")) << again.err;
  EXPECT_TRUE(Contains(Slurp(store_ + "/Historian.conf"), "Tank.Level"));

  const Outcome forced = Qhda("init --force --config -", "item 60 Other R4 10\n");
  ASSERT_EQ(forced.code, 0) << forced.both();
  EXPECT_EQ(Slurp(store_ + "/Historian.conf"), "item 60 Other R4 10\n");
}

TEST_F(QhdaTest, AConfigurationLineTheEngineCannotUseIsNamedAndFailsInit) {
  const Outcome init = Qhda("init --config " + Config("item 60 Good R8 10\nitem 60 Bad XX 10\n"));
  EXPECT_EQ(init.code, 1) << init.both();
  EXPECT_TRUE(Contains(init.err, "line 2")) << init.err;
  EXPECT_TRUE(Contains(init.err, "XX")) << init.err;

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
  const Case cases[] = {
      {"QRV_LOG_DIR unset", "env -u QRV_LOG_DIR", store_ + "/log"},
      {"QRV_LOG_DIR empty", "QRV_LOG_DIR=", store_ + "/log"},
      {"QRV_LOG_DIR chosen", "QRV_LOG_DIR=" + chosen, chosen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_);
    std::filesystem::remove_all(chosen);
    // The library's own default, which the tool must not leave its logs to.
    const std::string state = dir_.join("state");
    const Outcome init = qhdatest::RunQhda(c.env + " XDG_STATE_HOME=" + state + " QRV_REGISTRY_FILE=" + registry_,
                                           "--store " + store_ + " init --config " + Config(kConfig), dir_.path());
    ASSERT_EQ(init.code, 0) << init.both();
    std::vector<std::string> traces;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(c.logs, ec)) {
      traces.push_back(entry.path().filename().string());
    }
    EXPECT_FALSE(traces.empty()) << c.logs;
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
  EXPECT_EQ(values.size(), 1441u - 20u);
  for (size_t i = 1; i < values.size(); ++i) {
    ASSERT_LT(values[i - 1]["time"].get<std::string>(), values[i]["time"].get<std::string>()) << i;
  }

  const Outcome pressure = Qhda("--csv read Plant.Boiler.Pressure --start -1d");
  ASSERT_EQ(pressure.code, 0) << pressure.both();
  EXPECT_TRUE(Contains(pressure.out, ",bad:comm-failure,")) << pressure.out.substr(0, 400);
  EXPECT_TRUE(Contains(pressure.out, ",uncertain:last-usable,")) << pressure.out.substr(0, 400);

  const Outcome batch = Qhda("read Plant.Batch.Name --start -1d --end now --bounds");
  ASSERT_EQ(batch.code, 0) << batch.both();
  EXPECT_TRUE(Contains(batch.out, "BATCH-0041")) << batch.out;
  EXPECT_TRUE(Contains(batch.out, "BATCH-0047")) << batch.out;
}

TEST_F(QhdaTest, AnAppendedValueReadsBackInEveryFormat) {
  ASSERT_EQ(Qhda("init --config " + Config(kConfig)).code, 0);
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
  EXPECT_EQ(values[0]["time"], csv.out.substr(csv.out.find('\n') + 1, 20));

  const Outcome state = Qhda("--json read 'Pump 3.State' --start -5m");
  ASSERT_EQ(state.code, 0) << state.both();
  EXPECT_EQ(nlohmann::json::parse(state.out)[0]["value"], true) << state.out;
}

struct UsageCase {
  const char* args;
  int code;
  const char* message;  // on stderr
};

TEST_F(QhdaTest, BadUsageAndFailedCodesGiveTheirExitCodesAndSayWhy) {
  ASSERT_EQ(Qhda("init --config " + Config(kConfig)).code, 0);
  const UsageCase cases[] = {
      {"read Tank.Level --start yesterday", 2, "--start: bad time 'yesterday': use ISO 8601 UTC"},
      {"read Tank.Level --end 2026-13-01T00:00:00Z", 2, "--end: bad time '2026-13-01T00:00:00Z'"},
      {"read Tank.Level --start now --end -1h", 2, "later than --end"},
      {"append Tank.Level abc", 2, "bad value 'abc' for an item of type VT_R8"},
      {"append Tank.Level 1 --quality splendid", 2, "unknown quality 'splendid'"},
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
  const Outcome missing = Qhda("--store " + dir_.join("nothing") + " items");
  EXPECT_EQ(missing.code, 2) << missing.both();
  EXPECT_TRUE(Contains(missing.err, "qhda init")) << missing.err;
}

// The commands listed under "Subcommands:" of a help text.
std::set<std::string> Commands(const std::string& help) {
  std::set<std::string> names;
  std::istringstream lines(help.substr(help.find("Subcommands:") == std::string::npos ? help.size()
                                                                                       : help.find("Subcommands:")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.size() > 2 && line[0] == ' ') {
    names.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST_F(QhdaTest, EveryCommandHasHelp) {
  const Outcome top = Qhda("--help");
  ASSERT_EQ(top.code, 0) << top.both();
  const std::set<std::string> commands = Commands(top.out);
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
  EXPECT_EQ(subcommands, (std::set<std::string>{"add", "delete", "read"})) << annotations.out;
  for (const std::string& name : subcommands) {
    EXPECT_EQ(Qhda("annotations " + name + " --help").code, 0) << name;
  }
}

}  // namespace
