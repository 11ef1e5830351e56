// The built qhda tool on a store in a temporary directory: a CSV imported,
// exported and imported again gives the same values; a year of weather with
// its columns chosen by name goes into its items value for value; a
// malformed file is reported with its line and column and imports nothing,
// and append refuses the same values; the chart of the imported values is
// well-formed XML with its axes and every value, its resampled form takes the
// same range, its summary counts each quality.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_qhda.h"
#include "temp_dir.h"
#include "xml_check.h"

namespace {

// The result of one run of the tool. exit_code stays -1 unless the shell that ran the command
// ended normally, so a check for 0, 1 or 2 cannot pass by accident on a run that never finished.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads in binary, so line ends and NUL bytes come back as they are on disk. A file that cannot be
// opened gives an empty string and no error, which is why the tests check the exit code of a run
// before they look at the file it wrote.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The stream is a temporary destroyed at the end of the statement, so
// the text is flushed and the file closed before a tool run that follows opens it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using qhdatest::ShellQuote;

// Gives each test a temporary directory and a newly initialised store of its own, since GoogleTest
// builds a new fixture object per test. Tests can therefore reuse item and file names without
// seeing one another's values.
class QhdaTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first Tool call, which puts store_ on the command line, the init
    // below included.
    store_ = dir_.join("store");
    // Each line gives the period in seconds, the item's name, its type and a count; the BSTR items
    // add the most bytes a value may have, here 8. Names with a space, or with '#' in front, stand
    // in quotes. The periods show up again in the import messages (60 s, 3600 s), and the T.*
    // items give one item per type for the tests of refused and accepted values.
    WriteFile(dir_.join("conf"),
              "item 60 Tank1.Level R8 10000 units=\"m\"\n"
              "item 60 Copy.Level  R8 10000\n"
              "item 60 \"Pump 3,State=on\" BOOL 100\n"
              "item 60 Feed.Rate R4 100\n"
              "item 60 \"#4 Valve\" R8 100\n"
              "item 3600 Seattle.Temperature R8 10000\n"
              "item 3600 Seattle.Humidity R4 10000\n"
              "item 3600 Seattle.Station BSTR 10000 8\n"
              "item 60 T.R8 R8 100\n"
              "item 60 T.R4 R4 100\n"
              "item 60 T.I2 I2 100\n"
              "item 60 T.UI1 UI1 100\n"
              "item 60 T.CY CY 100\n"
              "item 60 T.BOOL BOOL 100\n"
              "item 60 T.DATE DATE 100\n"
              "item 60 T.Text BSTR 100 8\n");
    const ToolRun init = Tool({"init", "--config", dir_.join("conf")});
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // against a store that was not created.
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }

  // `input`: a file to read standard input from, through a pipe.
  ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") {
    // The command goes through a shell, so the path of the tool, the store and each argument are
    // quoted. An item such as "Pump 3,State=on" or "#4 Valve" would otherwise be split at its
    // space or taken for a shell comment.
    std::string command = ShellQuote(QHDA_PATH) + " --store " + ShellQuote(store_);
    for (const std::string& a : args) command += " " + ShellQuote(a);
    const std::string out = dir_.join("stdout");
    const std::string err = dir_.join("stderr");
    command += " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    // With no input the tool reads /dev/null, so it cannot sit waiting on a terminal. With one,
    // cat feeds it through a real pipe; the status of a pipeline is that of its last command, so
    // the exit code is still the tool's and not that of cat.
    command = input.empty() ? command + " </dev/null" : "cat " + ShellQuote(input) + " | " + command;
    ToolRun run;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: a tool that exits with 2 typically
    // gives 512 there, and WEXITSTATUS brings back the 2.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Both files are overwritten by the next run, so their text is copied into the result here. A
    // test can hold several ToolRun values and compare them later.
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  qrktest::TempDir dir_{"qhda-import"};
  std::string store_;
};

// n values a minute apart from 2026-12-22T00:00:00Z, every 97th of bad
// quality, in the form export writes.
std::string LevelCsv(int n) {
  // The text has to be exactly what export prints, since tests compare the two byte for byte. That
  // is why the header is written and the quality stands before the value.
  std::string csv = "time,quality,value\n";
  for (int i = 0; i < n; ++i) {
    const int minutes = i;
    char line[96];
    // Minute 1502 becomes day 22 + 1 = 23, hour 25 % 24 = 1 and minute 2. The day is not carried
    // into the next month, so n must stay within 14400, the ten days up to December 31. The value
    // for i = 4 is 1.25 + 0.004 - 0.4 = 0.854; %.6g drops the rounding noise of that sum, which
    // leaves the short form export is expected to print.
    std::snprintf(line, sizeof(line), "2026-12-%02dT%02d:%02d:00Z,%s,%.6g\n", 22 + minutes / 1440,
                  minutes / 60 % 24, minutes % 60, i % 97 == 5 ? "bad:comm-failure" : "good",
                  1.25 + 0.001 * i - (i % 13) * 0.1);
    csv += line;
  }
  return csv;
}

TEST_F(QhdaTool, ExportOfAnImportGivesTheSameValuesAndImportsBackTheSame) {
  // More values than one read returns (2880), so the export reads in pages.
  const std::string csv = LevelCsv(3000);
  WriteFile(dir_.join("level.csv"), csv);
  const ToolRun imported = Tool({"import", "Tank1.Level", dir_.join("level.csv")});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  // The last value is minute 2999, which is two days (2880 minutes) and 119 minutes after the
  // start: 01:59 on the 24th.
  EXPECT_NE(imported.err.find("qhda: imported 3000 values into Tank1.Level (period 60 s) from 2026-12-22T00:00:00Z "
                              "to 2026-12-24T01:59:00Z\n"),
            std::string::npos)
      << imported.err;
  // The report of an import goes to standard error, which leaves standard output empty.
  EXPECT_EQ(imported.out, "");
  // Piped: no progress bar.
  EXPECT_EQ(imported.err.find('\r'), std::string::npos);

  const ToolRun exported = Tool({"export", "Tank1.Level", "--format", "csv"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  // Compares the whole text, so the header, the quality names, the order and the digits of all
  // 3000 values must survive the store.
  EXPECT_EQ(exported.out, csv);

  WriteFile(dir_.join("export.csv"), exported.out);
  // Goes into a second item because Tank1.Level already holds these times, and an import over
  // stored values is refused without --force.
  const ToolRun again = Tool({"import", "Copy.Level", dir_.join("export.csv")});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The same export written to a file with -o instead of standard output; both ways must give the
  // same bytes.
  const ToolRun copy = Tool({"export", "Copy.Level", "-o", dir_.join("copy.csv")});
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_EQ(ReadFile(dir_.join("copy.csv")), csv);

  // A range of the JSON and line protocol forms.
  const ToolRun json = Tool({"export", "Tank1.Level", "-f", "json", "-s", "2026-12-22T00:04:00Z", "-e",
                         "2026-12-22T00:05:00Z"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Both ends of the range are included: the values are those of i = 4 and i = 5 in LevelCsv, and
  // i = 5 is the first one of bad quality.
  EXPECT_EQ(json.out,
            "[\n  {\"time\":\"2026-12-22T00:04:00Z\",\"quality\":\"good\",\"value\":0.854},\n"
            "  {\"time\":\"2026-12-22T00:05:00Z\",\"quality\":\"bad:comm-failure\",\"value\":0.755}\n]\n");
  const ToolRun influx = Tool({"export", "Tank1.Level", "-f", "influx", "--precision", "s", "-s",
                           "2026-12-22T00:05:00Z", "-e", "2026-12-22T00:05:00Z"});
  ASSERT_EQ(influx.exit_code, 0) << influx.err;
  // With start and end equal, exactly the value at that time comes out. The time is in seconds
  // because of --precision s.
  EXPECT_EQ(influx.out, "Tank1.Level,quality=bad:comm-failure value=0.755 1797897900\n");
}

TEST_F(QhdaTool, InfluxMeasurementOfAnItemWithSpecialCharacters) {
  // No header here, so the columns are time, value and an optional quality. The first line leaves
  // the quality out and is expected back as good.
  WriteFile(dir_.join("pump.csv"), "2026-12-22T08:00:00Z,true\n2026-12-22T08:10:00Z,false,bad\n");
  ASSERT_EQ(Tool({"import", "Pump 3,State=on", dir_.join("pump.csv")}).exit_code, 0);
  const ToolRun influx = Tool({"export", "Pump 3,State=on", "-f", "influx"});
  ASSERT_EQ(influx.exit_code, 0) << influx.err;
  // Equals signs stay as they are in a measurement.
  EXPECT_EQ(influx.out,
            "Pump\\ 3\\,State=on,quality=good value=true 1797926400000000000\n"
            "Pump\\ 3\\,State=on,quality=bad value=false 1797927000000000000\n");
  // Without --precision the times above are in nanoseconds, the ten digits of the seconds followed
  // by nine zeros. The tool is expected to name that unit on standard error, where it does not mix
  // with the exported lines.
  EXPECT_NE(influx.err.find("precision=ns"), std::string::npos) << influx.err;
}

TEST_F(QhdaTool, AnItemThatWouldBeACommentLineIsRefusedUnlessNamedOtherwise) {
  WriteFile(dir_.join("valve.csv"), "2026-12-22T08:00:00Z,2.5\n");
  ASSERT_EQ(Tool({"import", "#4 Valve", dir_.join("valve.csv")}).exit_code, 0);
  // The output file exists beforehand, so the test can tell a refusal made before the file is
  // opened from one that comes after it was emptied.
  WriteFile(dir_.join("kept.lp"), "kept\n");
  const ToolRun refused = Tool({"export", "#4 Valve", "-f", "influx", "-o", dir_.join("kept.lp")});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("'#4 Valve' cannot be an InfluxDB measurement: it begins with '#'"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--measurement"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(dir_.join("kept.lp")), "kept\n");  // the file is not touched

  const ToolRun named = Tool({"export", "#4 Valve", "-f", "influx", "--measurement", "Valve 4", "--precision", "s"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.out, "Valve\\ 4,quality=good value=2.5 1797926400\n");
  // No format is given, so this is a CSV export. The option would have no effect there and is
  // refused with exit code 2 instead of being ignored.
  const ToolRun csv = Tool({"export", "#4 Valve", "--measurement", "x"});
  EXPECT_EQ(csv.exit_code, 2);
  EXPECT_NE(csv.err.find("--measurement names the lines of the influx format only"), std::string::npos) << csv.err;
}

TEST_F(QhdaTool, NumbersPrintInTheirShortestFormInEveryOutput) {
  // 1.78 as a float widens to 1.7799999713897705; 5.140000000000001 is the
  // double after 5.14.
  WriteFile(dir_.join("rate.csv"), "2026-12-22T08:00:00Z,1.78\n2026-12-22T08:01:00Z,0.1\n");
  // 5.140000000000001 needs all 16 digits to be told from 5.14, and 1e-05 checks that the shortest
  // form may be the one with an exponent.
  WriteFile(dir_.join("level.csv"), "2026-12-22T08:00:00Z,5.140000000000001\n2026-12-22T08:01:00Z,1e-05\n");
  ASSERT_EQ(Tool({"import", "Feed.Rate", dir_.join("rate.csv")}).exit_code, 0);
  ASSERT_EQ(Tool({"import", "Tank1.Level", dir_.join("level.csv")}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string range[] = {"-s", "2026-12-22T08:00:00Z", "-e", "2026-12-22T08:01:00Z"};
  // Takes its arguments by value and adds the same two-minute range to the end, so export and read
  // are asked for the same two values in each case.
  const auto with_range = [&](std::vector<std::string> args) {
    args.insert(args.end(), std::begin(range), std::end(range));
    return args;
  };
  // Feed.Rate is an R4 and Tank1.Level an R8, so the cases cover both widths across export's three
  // formats and read's CSV, JSON and table output. In the table the values are aligned to the
  // right.
  const Case cases[] = {
      {with_range({"export", "Feed.Rate"}),
       "time,quality,value\n2026-12-22T08:00:00Z,good,1.78\n2026-12-22T08:01:00Z,good,0.1\n"},
      {with_range({"export", "Feed.Rate", "-f", "json"}),
       "[\n  {\"time\":\"2026-12-22T08:00:00Z\",\"quality\":\"good\",\"value\":1.78},\n"
       "  {\"time\":\"2026-12-22T08:01:00Z\",\"quality\":\"good\",\"value\":0.1}\n]\n"},
      {with_range({"export", "Feed.Rate", "-f", "influx", "--precision", "s"}),
       "Feed.Rate,quality=good value=1.78 1797926400\nFeed.Rate,quality=good value=0.1 1797926460\n"},
      {with_range({"--csv", "read", "Feed.Rate"}),
       "time,quality,value\n2026-12-22T08:00:00Z,good,1.78\n2026-12-22T08:01:00Z,good,0.1\n"},
      {with_range({"--json", "read", "Tank1.Level"}),
       "[\n  {\n    \"time\": \"2026-12-22T08:00:00Z\",\n    \"quality\": \"good\",\n"
       "    \"value\": 5.140000000000001\n  },\n  {\n    \"time\": \"2026-12-22T08:01:00Z\",\n"
       "    \"quality\": \"good\",\n    \"value\": 1e-05\n  }\n]\n"},
      {with_range({"read", "Tank1.Level"}),
       "time                  quality              value\n"
       "2026-12-22T08:00:00Z  good     5.140000000000001\n"
       "2026-12-22T08:01:00Z  good                 1e-05\n"},
  };
  for (const Case& c : cases) {
    // The third argument exists even for the shortest case, "export Feed.Rate", because with_range
    // has added -s behind it.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const ToolRun run = Tool(c.args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST_F(QhdaTool, MalformedLineIsReportedAndNothingIsImported) {
  std::string csv = LevelCsv(1500);
  csv += "2026-12-23T01:00:00Z,good,12.5.1\n";  // line 1502
  // A correct line after the faulty one. Together with the 1500 correct lines before it, it shows
  // that a single error keeps the whole file out, not just the lines from the error on.
  csv += "2026-12-23T01:01:00Z,good,12\n";
  WriteFile(dir_.join("bad.csv"), csv);
  const ToolRun run = Tool({"import", "Tank1.Level", dir_.join("bad.csv")});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("bad.csv:1502:27: value \"12.5.1\" is not a number"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nothing was imported"), std::string::npos);
  const ToolRun read = Tool({"export", "Tank1.Level"});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "time,quality,value\n");  // no value went in
}

TEST_F(QhdaTool, ImportThatWouldSupersedeStoredValuesNeedsForce) {
  WriteFile(dir_.join("a.csv"), "2026-12-22T10:00:00Z,1\n2026-12-22T10:10:00Z,2\n");
  // 10:05 lies between the two stored times. The import is refused because a value at 10:10, later
  // than the new one, is already there.
  WriteFile(dir_.join("b.csv"), "2026-12-22T10:05:00Z,3\n");
  ASSERT_EQ(Tool({"import", "Tank1.Level", dir_.join("a.csv")}).exit_code, 0);
  const ToolRun refused = Tool({"import", "Tank1.Level", dir_.join("b.csv")});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("already holds values from 2026-12-22T10:10:00Z"), std::string::npos) << refused.err;
  // Read after the refusal to show that the stored values are unchanged before the same file is
  // forced in.
  EXPECT_EQ(Tool({"export", "Tank1.Level"}).out,
            "time,quality,value\n2026-12-22T10:00:00Z,good,1\n2026-12-22T10:10:00Z,good,2\n");
  const ToolRun forced = Tool({"import", "--force", "Tank1.Level", dir_.join("b.csv")});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  // The value written later supersedes the stored ones from its time on.
  EXPECT_EQ(Tool({"export", "Tank1.Level"}).out,
            "time,quality,value\n2026-12-22T10:00:00Z,good,1\n2026-12-22T10:05:00Z,good,3\n");
}

TEST_F(QhdaTool, UnknownItemAndUnknownFormat) {
  WriteFile(dir_.join("a.csv"), "2026-12-22T10:00:00Z,1\n");
  const ToolRun unknown = Tool({"import", "No.Such", dir_.join("a.csv")});
  // An item the store does not know gives exit code 1, while the unknown format below, an error in
  // the command line itself, gives 2.
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("0x27216001"), std::string::npos) << unknown.err;
  const ToolRun format = Tool({"export", "Tank1.Level", "--format", "xml"});
  EXPECT_EQ(format.exit_code, 2);
  EXPECT_NE(format.err.find("use csv, json or influx"), std::string::npos) << format.err;
}

// The lines of an export in CSV, past its header: time, quality, value.
std::vector<std::vector<std::string>> ExportedLines(const std::string& csv) {
  // Splits at the first two commas of a line only, so a comma in the value stays part of it;
  // quotes are not undone. A line must hold at least two commas, which export's time, quality and
  // value provide.
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
      const size_t comma = line.find(',', at);
      fields.push_back(line.substr(at, comma - at));
      at = comma + 1;
    }
    fields.push_back(line.substr(at));
    lines.push_back(fields);
  }
  return lines;
}

// A year of hourly weather normals as they come (a header, more columns than
// wanted, some humidities missing), three columns into three items in one
// run, and every value read back as the file has it.
TEST_F(QhdaTool, AYearOfHourlyWeatherGoesIntoItsItemsValueForValue) {
  // One line of the file as the text written to it, kept so that the exports can be compared with
  // the source. An empty humidity marks an hour without a value.
  struct Hour {
    std::string time, temperature, humidity, station;
  };
  std::vector<Hour> hours;
  std::string csv = "date,temperature,humidity,pressure,station\n";
  size_t humidities = 0;
  // 8760 is 365 days of 24 hours; 2010 is not a leap year, so the last hour is December 31, 23:00.
  for (int h = 0; h < 8760; ++h) {
    const int64_t t = 1262304000 + int64_t{h} * 3600;  // from 2010-01-01T00:00:00Z
    const std::time_t time = static_cast<std::time_t>(t);
    char date[32], temperature[16], humidity[16];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&time));
    // The remainder runs from 0 to 399, so temperatures lie between -10.0 and 29.9. For h = 1 it
    // is 37, which gives (37 - 100) / 10 = -6.3.
    std::snprintf(temperature, sizeof temperature, "%.1f", (h * 37 % 400 - 100) / 10.0);
    // Humidities are whole or half numbers from 40 to 100.5, which a 32-bit float holds exactly.
    // For h = 1 it is 40 + 13 + 0.5 = 53.5.
    std::snprintf(humidity, sizeof humidity, "%g", 40 + h * 13 % 61 + (h % 2) * 0.5);
    // Every 97th hour has no humidity. The station has at most 7 characters ("SEA-999"), within
    // the 8 bytes its item keeps.
    Hour hour{date, temperature, h % 97 == 3 ? "" : humidity, "SEA-" + std::to_string(h % 1000)};
    humidities += !hour.humidity.empty();
    // The pressure column is not mapped to an item below, so the import has to pass over it.
    csv += hour.time + "," + hour.temperature + "," + hour.humidity + ",1013.2," + hour.station + "\n";
    hours.push_back(hour);
  }
  WriteFile(dir_.join("weather.csv"), csv);
  // --skip-empty leaves out the hours without humidity but keeps their temperature and station.
  // The mappings come in both accepted ways, several in one --map split by a comma and a second
  // --map.
  const ToolRun run = Tool({"import", dir_.join("weather.csv"), "--time", "date", "--skip-empty", "--map",
                            "temperature=Seattle.Temperature,humidity=Seattle.Humidity", "--map",
                            "station=Seattle.Station"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string span = " from 2010-01-01T00:00:00Z to 2010-12-31T23:00:00Z\n";
  // The whole of standard error is compared, so the three lines must come in the order of the
  // mappings with nothing else between them. Humidity has the same span as the others because
  // neither the first nor the last hour is one of the empty ones.
  EXPECT_EQ(run.err, "qhda: imported 8760 values into Seattle.Temperature (period 3600 s)" + span +
                         "qhda: imported " + std::to_string(humidities) +
                         " values into Seattle.Humidity (period 3600 s)" + span +
                         "qhda: imported 8760 values into Seattle.Station (period 3600 s)" + span);

  const auto exported = [&](const std::string& item) {
    const ToolRun e = Tool({"export", item, "--format", "csv"});
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns one. The size checks below stop the test if an export failed.
    EXPECT_EQ(e.exit_code, 0) << e.err;
    return ExportedLines(e.out);
  };
  const auto temperatures = exported("Seattle.Temperature");
  const auto stations = exported("Seattle.Station");
  // Fatal, because the loop below indexes both exports with the positions of hours.
  ASSERT_EQ(temperatures.size(), hours.size());
  ASSERT_EQ(stations.size(), hours.size());
  for (size_t i = 0; i < hours.size(); ++i) {
    SCOPED_TRACE(hours[i].time);
    EXPECT_EQ(temperatures[i][0], hours[i].time);
    EXPECT_EQ(temperatures[i][1], "good");
    // Compared as numbers, since the text may differ: the file has "-10.0" where the shortest form
    // is "-10".
    EXPECT_EQ(std::strtod(temperatures[i][2].c_str(), nullptr), std::strtod(hours[i].temperature.c_str(), nullptr));
    EXPECT_EQ(stations[i][0], hours[i].time);
    EXPECT_EQ(stations[i][2], hours[i].station);
  }
  const auto humidity = exported("Seattle.Humidity");
  ASSERT_EQ(humidity.size(), humidities);
  // Position in the humidity export, which has no line for a skipped hour. It moves on only for
  // hours that have a value, so each exported line is matched with the hour it came from.
  size_t next = 0;
  for (const Hour& hour : hours) {
    if (hour.humidity.empty()) continue;
    EXPECT_EQ(humidity[next][0], hour.time);
    // Parsed as float, the width of an R4 item, so that both sides are rounded in the same way.
    EXPECT_EQ(std::strtof(humidity[next][2].c_str(), nullptr), std::strtof(hour.humidity.c_str(), nullptr))
        << hour.time;
    ++next;
  }
}

// Values that do not fit: import (with the line and column) and append refuse
// the same values with the same words, and nothing is stored.
TEST_F(QhdaTool, ValuesThatDoNotFitAreRefusedByImportAndAppendAlike) {
  // Each value lies just or far outside what its type takes. 922337203685477.5808 is one step of
  // 0.0001 above the largest VT_CY, and 0099-12-31 is the day before the first date VT_DATE can
  // hold. The nine digits for T.Text are one byte more than its 8.
  const struct {
    const char* item;
    std::string value;
    const char* refusal;
    // False for the 16 MiB string of nines, which is too long for an argument. It still has to be
    // refused by import as out of range.
    bool append_too;  // a command line can hold it
  } cases[] = {
      {"T.R8", "1e999", "is out of the range of VT_R8", true},
      {"T.R8", "-1e400", "is out of the range of VT_R8", true},
      {"T.R8", "nan", "is not a finite number", true},
      {"T.R8", std::string(16 << 20, '9'), "is out of the range of VT_R8", false},
      {"T.R4", "1e40", "is out of the range of VT_R4", true},
      {"T.I2", "40000", "is out of the range of VT_I2 (-32768 to 32767)", true},
      {"T.UI1", "-1", "is out of the range of VT_UI1 (0 to 255)", true},
      {"T.CY", "922337203685477.5808", "is out of the range of VT_CY", true},
      {"T.BOOL", "2", "is not a boolean", true},
      {"T.DATE", "0099-12-31", "is outside the dates VT_DATE holds", true},
      {"T.Text", "123456789", "is 9 bytes long (in UTF-8), but the item keeps at most 8 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.value.substr(0, 20));
    WriteFile(dir_.join("v.csv"), "2026-12-22T10:00:00Z," + c.value + "\n");
    const ToolRun import = Tool({"import", c.item, dir_.join("v.csv")});
    EXPECT_EQ(import.exit_code, 2);
    // A message quotes at most 60 characters of the value and then "...", so the 16 MiB value does
    // not flood the terminal. The column is 22, right after the 20 characters of the time and its
    // comma.
    const std::string quoted = "value \"" + c.value.substr(0, 60) + (c.value.size() > 60 ? "...\" " : "\" ");
    EXPECT_NE(import.err.find("v.csv:1:22: " + quoted + c.refusal), std::string::npos) << import.err.substr(0, 300);
    EXPECT_NE(import.err.find("; nothing was imported"), std::string::npos);
    if (c.append_too) {
      // The very words of the import's refusal.
      const std::string prefix = "qhda: " + dir_.join("v.csv") + ":1:22: ";
      const std::string suffix = "; nothing was imported\n";
      ASSERT_EQ(import.err.rfind(prefix, 0), 0u) << import.err;
      // Keeps the length passed to substr below from wrapping around, as the sizes are unsigned.
      ASSERT_GT(import.err.size(), prefix.size() + suffix.size());
      // Cuts off what only an import can say, the file position in front and the remark at the
      // end. What is left must be the whole message of append.
      const std::string refusal = import.err.substr(prefix.size(), import.err.size() - prefix.size() - suffix.size());
      const ToolRun append = Tool({"append", c.item, c.value});
      EXPECT_EQ(append.exit_code, 2);
      EXPECT_EQ(append.err, "qhda: " + refusal + "\n");
    }
    // Checked after both commands, so neither the import nor the append may have stored anything.
    // Four cases share T.R8, and a value let in by one would show here.
    EXPECT_EQ(Tool({"export", c.item}).out, "time,quality,value\n");
  }
  // A NUL and a decimal comma, which a command line cannot hold.
  WriteFile(dir_.join("nul.csv"), std::string("2026-12-22T10:00:00Z,\"ab\0c\"\n", 29));
  const ToolRun nul = Tool({"import", "T.Text", dir_.join("nul.csv")});
  EXPECT_EQ(nul.exit_code, 2);
  // The column counts the opening quote: it stands at 22, a at 23, b at 24 and the NUL at 25.
  EXPECT_NE(nul.err.find("nul.csv:1:25: a NUL byte"), std::string::npos) << nul.err;
  // Without a header the columns are time, value, quality, so "1,5" reads as the value 1 with the
  // quality 5. The message must point at the 5 in column 24 and suggest 1.5.
  WriteFile(dir_.join("comma.csv"), "2026-12-22T10:00:00Z,1,5\n");
  const ToolRun comma = Tool({"import", "T.R8", dir_.join("comma.csv")});
  EXPECT_EQ(comma.exit_code, 2);
  EXPECT_NE(comma.err.find("comma.csv:1:24: quality \"5\" is a decimal number"), std::string::npos) << comma.err;
  EXPECT_NE(comma.err.find("write it with a point (1.5)"), std::string::npos) << comma.err;
  // A decimal quality is refused by append too, with the same number in hex (192 = 0xC0) offered
  // in the message.
  const ToolRun quality = Tool({"append", "T.R8", "1", "--quality", "192"});
  EXPECT_EQ(quality.exit_code, 2);
  EXPECT_NE(quality.err.find("--quality: '192' is a decimal number (0xC0 in hex)"), std::string::npos) << quality.err;
  EXPECT_EQ(Tool({"export", "T.R8"}).out, "time,quality,value\n");
}

// What fits is stored, by import and by append alike.
TEST_F(QhdaTool, AcceptedFormsAreStoredByImportAndAppend) {
  // read_back is the form a read prints. A DATE comes back as days from 1899-12-30, with noon as
  // .5. Before that day the whole part is negative while the fraction still counts forward from
  // midnight, so 06:00 on December 29 is -1.25 and not -0.75.
  const struct {
    const char* item;
    const char* value;
    const char* read_back;
  } cases[] = {
      {"T.DATE", "2026-12-22T12:00:00Z", "46378.5"},
      {"T.DATE", "1899-12-29T06:00:00Z", "-1.25"},
      {"T.Text", "12345678", "12345678"},  // the whole value size
      {"T.CY", "-12.3456", "-12.3456"},
      {"T.UI1", "255", "255"},
      {"T.BOOL", "yes", "true"},
      {"T.R4", "3.4e38", "3.4e+38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.value);
    WriteFile(dir_.join("v.csv"), std::string("2026-12-22T10:00:00Z,") + c.value + "\n");
    // --force is needed because T.DATE occurs twice, and by the second time the item already holds
    // the values of the first case.
    const ToolRun import = Tool({"import", "--force", c.item, dir_.join("v.csv")});
    ASSERT_EQ(import.exit_code, 0) << import.err;
    // The range is the single time of the imported line, so values that append stored at other
    // times do not show up.
    const ToolRun read = Tool({"--csv", "read", c.item, "-s", "2026-12-22T10:00:00Z", "-e", "2026-12-22T10:00:00Z"});
    EXPECT_EQ(read.out, std::string("time,quality,value\n2026-12-22T10:00:00Z,good,") + c.read_back + "\n");
    const ToolRun append = Tool({"append", c.item, c.value});
    ASSERT_EQ(append.exit_code, 0) << append.err;
    EXPECT_EQ(append.err, std::string("qhda: appended 1 value to ") + c.item + "\n");
  }
}

// Standard input through a pipe, lines out of time order: imported sorted,
// and of two lines with the same time the later one is what a read returns.
TEST_F(QhdaTool, LinesOutOfOrderFromAPipeGoInSorted) {
  // Two lines carry 10:02, first with 3 and then with 4, so sorting by time must keep them in the
  // order of the file for the 4 to win.
  WriteFile(dir_.join("in.csv"),
            "time,value\n2026-12-22T10:02:00Z,3\n2026-12-22T10:00:00Z,1\n2026-12-22T10:02:00Z,4\n"
            "2026-12-22T10:01:00Z,2\n");
  const ToolRun run = Tool({"import", "Tank1.Level", "-"}, dir_.join("in.csv"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // All four lines count as imported, although the export below returns three because two share a
  // time.
  EXPECT_NE(run.err.find("qhda: imported 4 values into Tank1.Level"), std::string::npos) << run.err;
  EXPECT_EQ(Tool({"export", "Tank1.Level"}).out,
            "time,quality,value\n2026-12-22T10:00:00Z,good,1\n2026-12-22T10:01:00Z,good,2\n"
            "2026-12-22T10:02:00Z,good,4\n");
  WriteFile(dir_.join("bad.csv"), "2026-12-22T11:00:00Z,1\n2026-12-22T11:01:00Z,x\n");
  const ToolRun bad = Tool({"import", "Copy.Level", "-"}, dir_.join("bad.csv"));
  EXPECT_EQ(bad.exit_code, 2);
  // Errors in piped input name "(stdin)" in place of a path and keep the line and column.
  EXPECT_NE(bad.err.find("(stdin):2:22: value \"x\" is not a number"), std::string::npos) << bad.err;
}

TEST_F(QhdaTool, ColumnOptionsThatCannotBeFollowedAreRefused) {
  WriteFile(dir_.join("w.csv"), "date,temperature\n2010-01-01T00:00:00Z,1\n");
  // The cases write the file as plain "w.csv", since its real path is known only at run time. The
  // messages can still begin with "w.csv:1:1:", as they are searched for as a part of the output.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"import", "Tank1.Level", "w.csv", "--time", "date", "--value", "temp"},
       "w.csv:1:1: the header has no column \"temp\" for the values (its columns: date, temperature)"},
      {{"import", "Tank1.Level", "w.csv", "--value", "temperature"}, "the header has no column time or timestamp"},
      {{"import", "w.csv", "--map", "temperature"}, "--map: 'temperature' is not COLUMN=ITEM"},
      {{"import", "w.csv", "--map", "temperature=Tank1.Level,date=Tank1.Level"}, "--map names item Tank1.Level twice"},
      {{"import", "Tank1.Level", "w.csv", "--map", "temperature=Copy.Level"}, "give the file alone"},
      {{"import", "w.csv", "--map", "temperature=Copy.Level", "--value", "x"}, "not both"},
      {{"import", "Tank1.Level"}, "name the item and the file"},
      {{"import", "Tank1.Level", "w.csv"},
       "w.csv:1:1: time \"date\" is not a time: write ISO 8601 (2026-12-22T10:00:00Z) or seconds since 1970 (if the "
       "line is a header: its columns are not time,value,quality; choose them by name with --time and --value, or "
       "--map)"},
  };
  for (const auto& c : cases) {
    // A copy, because the cases are const; the loop puts the real path in place of the argument
    // that is exactly "w.csv".
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "w.csv") a = dir_.join("w.csv");
    }
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Both items named in the cases must still be empty, so no refused command stored part of the
  // file.
  EXPECT_EQ(Tool({"export", "Tank1.Level"}).out, "time,quality,value\n");
  EXPECT_EQ(Tool({"export", "Copy.Level"}).out, "time,quality,value\n");
}

// 3000 values on a plot 1088 pixels wide: each pixel column is drawn as the
// band of its values with one vertex of the line, every value counted.
TEST_F(QhdaTool, ChartOfTheImportedValuesIsXmlWithAxesAndEveryValueInItsColumn) {
  const int n = 3000;
  WriteFile(dir_.join("level.csv"), LevelCsv(n));
  ASSERT_EQ(Tool({"import", "Tank1.Level", dir_.join("level.csv")}).exit_code, 0);
  int bad = 0;
  // The same condition LevelCsv uses for bad quality. It holds for 31 of the 3000 values, which
  // leaves 2969 to be drawn.
  for (int i = 0; i < n; ++i) bad += i % 97 == 5;
  const std::string svg_path = dir_.join("chart.svg");
  const ToolRun plot = Tool({"plot", "Tank1.Level", "-o", svg_path, "--width", "1200", "--height", "500"});
  ASSERT_EQ(plot.exit_code, 0) << plot.err;
  EXPECT_NE(plot.out.find(std::to_string(n - bad) + " values of Tank1.Level drawn, " + std::to_string(bad) +
                          " of bad quality\n"),
            std::string::npos)
      << plot.out;

  qrktest::XmlReader reader;
  const auto root = reader.Parse(ReadFile(svg_path));
  // Parse gives no root for text that is not well-formed, so this check has to stand before root
  // is used.
  ASSERT_NE(root, nullptr) << reader.error();
  EXPECT_EQ(root->Attr("width"), "1200");
  bool x_axis = false;
  bool y_axis = false;
  bool units = false;
  size_t vertices = 0;
  size_t bands = 0;
  size_t bad_bands = 0;
  int columns = 0;
  std::string drawn;
  for (const auto* e : root->All()) {
    const std::string cls = e->Attr("class");
    if (cls == "x-axis") x_axis = e->children.size() >= 4;  // ticks and the title
    if (cls == "y-axis") y_axis = e->children.size() >= 4;
    if (cls == "axis-title" && e->text == "m") units = true;
    if (cls == "series") drawn = e->Attr("data-points");
    if (cls == "gap-bad") ++bad_bands;
    if (cls == "frame") columns = static_cast<int>(std::stod(e->Attr("width")));
    // A vertex is either a circle or one coordinate pair of a polyline, so both add to the same
    // count.
    if (e->name == "circle") ++vertices;
    if (e->name == "polygon") ++bands;
    if (e->name == "polyline") {
      std::istringstream in(e->Attr("points"));
      // Coordinate pairs are separated by spaces, so each extraction takes one pair.
      std::string pair;
      while (in >> pair) ++vertices;
    }
  }
  EXPECT_TRUE(x_axis);
  EXPECT_TRUE(y_axis);
  EXPECT_TRUE(units);
  EXPECT_EQ(drawn, std::to_string(n - bad));
  // Every column holds two values or more: one vertex each.
  EXPECT_EQ(columns, 1088);
  EXPECT_EQ(vertices, static_cast<size_t>(columns));
  // Some column must hold values that differ, which are drawn as a polygon.
  EXPECT_GE(bands, 1u);
  // 3000 values on 1088 pixels are about 2.8 to a pixel, so bad values 97 apart are some 35 pixels
  // apart. Each needs its own mark, and none may be merged with another.
  EXPECT_EQ(bad_bands, static_cast<size_t>(bad));  // 97 values apart: never one pixel
}

// A resampled chart lays its grid over the range a plain one fits: from the
// first stored value to the last, unless --start or --end says otherwise.
TEST_F(QhdaTool, ResampledChartTakesThePlainChartsRangeAndSaysSo) {
  const int n = 3000;
  WriteFile(dir_.join("level.csv"), LevelCsv(n));
  ASSERT_EQ(Tool({"import", "Tank1.Level", dir_.join("level.csv")}).exit_code, 0);
  // No range is given here, while the next run spells out the first and the last stored time. The
  // two charts must then be the same to the byte.
  const ToolRun fitted = Tool({"plot", "Tank1.Level", "--interval", "600", "-o", dir_.join("fitted.svg")});
  ASSERT_EQ(fitted.exit_code, 0) << fitted.err;
  const ToolRun given = Tool({"plot", "Tank1.Level", "--interval", "600", "-s", "2026-12-22T00:00:00Z", "-e",
                              "2026-12-24T01:59:00Z", "-o", dir_.join("given.svg")});
  ASSERT_EQ(given.exit_code, 0) << given.err;
  const std::string svg = ReadFile(dir_.join("fitted.svg"));
  EXPECT_EQ(svg, ReadFile(dir_.join("given.svg")));
  // 300 grid times from 00:00 to 01:50 two days later; those at the bad
  // values 490, 1460 and 2430 minutes in hold them.
  EXPECT_NE(fitted.out.find("wrote " + dir_.join("fitted.svg") +
                            ": 297 values of Tank1.Level drawn (resampled every 10 min), 3 of bad quality\n"),
            std::string::npos)
      << fitted.out;
  // \xC2\xB7 is the middle dot in UTF-8. The subtitle gives the fitted range up to 01:59, although
  // the last grid time is 01:50.
  EXPECT_NE(svg.find("2026-12-22T00:00:00Z to 2026-12-24T01:59:00Z \xC2\xB7 resampled every 10 min from "
                     "2026-12-22T00:00:00Z \xC2\xB7 297 values drawn"),
            std::string::npos);

  // From a start on, the grid ends at the last value; past it, nothing.
  const ToolRun late = Tool({"plot", "Tank1.Level", "-i", "3600", "-s", "2026-12-23T12:00:00Z", "-o", "-"});
  ASSERT_EQ(late.exit_code, 0) << late.err;
  // Hourly grid times from 12:00 to 23:00 and then 00:00 and 01:00 make 14; 02:00 would lie past
  // the last value at 01:59.
  EXPECT_NE(late.out.find("2026-12-23T12:00:00Z to 2026-12-24T01:59:00Z \xC2\xB7 resampled every 1 h from "
                          "2026-12-23T12:00:00Z \xC2\xB7 14 values drawn"),
            std::string::npos);
  // With "-o -" the chart itself takes standard output, so the summary goes to standard error.
  // With a file, as above, it is on standard output.
  EXPECT_NE(late.err.find("14 values of Tank1.Level drawn (resampled every 1 h)"), std::string::npos) << late.err;
  const ToolRun after = Tool({"plot", "Tank1.Level", "-i", "60", "-s", "2027-01-01T00:00:00Z", "-o", "-"});
  // A range without values is not an error: the tool exits with 0 and says that there is no data.
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.err.find("0 values of Tank1.Level drawn"), std::string::npos) << after.err;
  EXPECT_NE(after.err.find("no data"), std::string::npos) << after.err;
  // A grid too fine to draw is refused before anything is read.
  const ToolRun fine = Tool({"plot", "Tank1.Level", "-i", "1", "-s", "2026-01-01", "-e", "2026-12-31"});
  EXPECT_EQ(fine.exit_code, 2);
  EXPECT_NE(fine.err.find("give a longer interval or a shorter range"), std::string::npos) << fine.err;
}

// The summary line counts what the chart shows.
TEST_F(QhdaTool, ChartSummaryCountsUncertainBadAndMissingValues) {
  // Nine values, one bad, which leaves 8 drawn. Three are uncertain, as uncertain:last-usable
  // counts among them. Between 10:06 and 11:06 an item with a 60 s period has no value for an
  // hour, and that is the one stretch without data.
  WriteFile(dir_.join("mixed.csv"),
            "time,quality,value\n"
            "2026-12-22T10:00:00Z,good,1\n"
            "2026-12-22T10:01:00Z,uncertain,2\n"
            "2026-12-22T10:02:00Z,uncertain:last-usable,3\n"
            "2026-12-22T10:03:00Z,good,4\n"
            "2026-12-22T10:04:00Z,bad:comm-failure,5\n"
            "2026-12-22T10:05:00Z,good,6\n"
            "2026-12-22T10:06:00Z,good,7\n"
            "2026-12-22T11:06:00Z,uncertain,8\n"
            "2026-12-22T11:07:00Z,good,9\n");
  ASSERT_EQ(Tool({"import", "Tank1.Level", dir_.join("mixed.csv")}).exit_code, 0);
  const std::string svg_path = dir_.join("mixed.svg");
  const ToolRun plot = Tool({"plot", "Tank1.Level", "-o", svg_path});
  ASSERT_EQ(plot.exit_code, 0) << plot.err;
  // Compares the whole output, so each count and the order of the parts are fixed, as is the
  // singular "1 stretch".
  EXPECT_EQ(plot.out, "wrote " + svg_path +
                          ": 8 values of Tank1.Level drawn, 3 of them uncertain, 1 of bad quality, 1 stretch "
                          "without data\n");
  qrktest::XmlReader reader;
  const auto root = reader.Parse(ReadFile(svg_path));
  ASSERT_NE(root, nullptr) << reader.error();
  std::vector<std::string> legend;
  size_t dashed = 0;
  for (const auto* e : root->All()) {
    if (e->Attr("class") == "legend-entry") legend.push_back(e->Attr("data-kind"));
    // The number of children is the number of dashed pieces, one for each run of uncertain values.
    if (e->Attr("class") == "line-uncertain") dashed = e->children.size();
  }
  // The legend must list the kinds that occur in this chart, in this order.
  EXPECT_EQ(legend, (std::vector<std::string>{"good", "uncertain", "bad", "nodata"}));
  EXPECT_EQ(dashed, 2u);  // 10:00 to 10:03, and 11:06 to 11:07 after the gap
}

}  // namespace
