// The message commands of the built qhda tool on stores in temporary
// directories: appends read back and searched with a two-group filter,
// deletes, the categories of Message.conf, reads of a range in pages of the
// message limit (messages written beforehand at known times with the storage
// library's message file class), replace, the read at times, the filter's
// refusals with their columns, and inspect of a message file and of a
// damaged one.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QRVSMsgFileAccess.h"
#include "run_qhda.h"
#include "temp_dir.h"

namespace {

using qhdatest::Outcome;

// Fixed times let the tests that store messages beforehand compare whole output lines, because
// Iso(kT0 + i) serves both as the command's argument and as the expected text.
constexpr int32_t kT0 = 1798106400;  // 2026-12-24T10:00:00Z

// gmtime_r keeps the result in UTC whatever the machine's time zone, which the literal Z in the
// format relies on. The text has whole seconds only.
std::string Iso(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// getline drops the newline, and a final newline adds no empty element, so the size is the number
// of lines. Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The CSV rows of a read without the time column: "quality,body,attributes".
std::vector<std::string> Rows(const std::string& csv) {
  std::vector<std::string> rows;
  const std::vector<std::string> lines = Lines(csv);
  // The time holds no comma, so the first comma ends it. A row without a time, ",nodata+raw,,",
  // becomes "nodata+raw,,".
  for (size_t i = 1; i < lines.size(); ++i) rows.push_back(lines[i].substr(lines[i].find(',') + 1));
  return rows;
}

// Category 6 has no attributes of its own on purpose: the category test needs such a case.
// Messages of category 6 may still carry attribute 7, as several tests store them.
constexpr const char* kMessageConf =
    "category 5 \"Process alarm\"\n"
    "attribute 5 7 I4 \"Priority\"\n"
    "attribute 5 9 R8 \"Value\"\n"
    "category 6 \"Operator action\"\n";

// Every test gets a new fixture and so its own store. Each command runs as a separate process, so
// what one leaves for the next is in the files: the store, Message.conf and registry.ini.
class QhdaMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.join("store");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the tool reads it.
    std::ofstream(dir_.join("items.conf")) << "item 60 Tank1.Level R8 100\n";
    const Outcome init = Qhda("init --config " + dir_.join("items.conf"));
    ASSERT_EQ(init.code, 0) << init.both();
    // This has to follow init: an ofstream makes no directories, and nothing else in the fixture
    // creates the store's.
    std::ofstream(store_ + "/Message.conf") << kMessageConf;
  }

  // The arguments reach the shell as they stand, so a caller must quote bodies with spaces and
  // filters with '*', '#' or quotes. Each run overwrites the captured stderr in the scratch
  // directory, but the Outcome already holds its own copy.
  Outcome Qhda(const std::string& args) const {
    return qhdatest::RunQhda("QRV_REGISTRY_FILE=" + dir_.join("registry.ini"), "--store " + store_ + " " + args,
                             dir_.path());
  }

  // The section name contains the store's path, so the limit belongs to this store and must be
  // written with the same path that --store gets. The whole file is rewritten, which drops
  // anything set in it before.
  void SetLimit(int limit) const {
    std::ofstream(dir_.join("registry.ini")) << "[OPCHDA\\" << store_ << "\\NumRec]\nMessage=" << limit << "\n";
  }

  // Writes messages at their own times into the store's message file (made
  // here; the engine keeps a file it finds), as the engine would.
  struct Stored {
    int32_t time;
    DWORD category;
    // The body, optionally followed by attributes set off with the control characters 0x1E and
    // 0x1F, as StoreTen builds them. Text without these reads back as a body with no attributes.
    std::u16string text;
  };
  // A failed ASSERT returns from this helper only; the test is marked as failed but its remaining
  // lines still run.
  void Store(const std::vector<Stored>& messages) const {
    char path[MAX_PATH];
    ASSERT_EQ(QRVSGetMsgFilePath(store_.c_str(), path), S_OK);
    ASSERT_EQ(QRVSCreateMsgFile(path, 1000, kQRVSMsgMinTextAreaSize), S_OK);
    CQRVSMsgFileAccess file;
    // Opening with kQRVSOpenExisting makes this step depend on the file created just above, at the
    // path derived from the same store.
    ASSERT_EQ(file.CreateOpen(store_.c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting), S_OK);
    for (const Stored& m : messages) {
      // Value initialization zeroes the fields that are not set below.
      tagQRVSMsgFileDataRec rec{};
      rec.msgTime = m.time;
      rec.msgCategory = m.category;
      // 0xC0 is the OPC quality "good", which is how the tool prints these messages.
      rec.msgQuality = 0xC0;
      // The length counts UTF-16 code units, not bytes: "m0" with its attribute is 8, the length
      // that inspect shows.
      ASSERT_EQ(file.AppendMessageText(rec, m.text.data(), static_cast<DWORD>(m.text.size())), S_OK);
    }
    // The tool opens this file from another process next, so it is closed, and the close checked,
    // first.
    ASSERT_EQ(file.Close(), S_OK);
  }

  // Ten messages a second apart from kT0: "m0" .. "m9", categories 5 and 6
  // in turn, attribute 7 equal to i % 3.
  void StoreTen() const {
    std::vector<Stored> ten;
    for (int i = 0; i < 10; ++i) {
      // The literals are split because a hex escape takes every hex digit that follows: "\x1e1"
      // would be one character, 0x1E1, instead of 0x1E and '1'. For i = 4 the text reads back as
      // body m4 with 7=1.
      std::u16string text = u"m" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"\x1e" u"1\x1e" u"7\x1f" +
                            std::u16string(1, static_cast<char16_t>(u'0' + i % 3));
      // The u suffix matters: an int chosen at run time would be a narrowing conversion to DWORD
      // inside the braces.
      ten.push_back({kT0 + i, i % 2 == 0 ? 5u : 6u, text});
    }
    Store(ten);
  }

  // Both ends are included: Range(0, 9) covers all ten messages of StoreTen and Range(3, 3) just
  // m3. The leading space lets it be appended directly to a command.
  std::string Range(int first, int last) const { return " --start " + Iso(kT0 + first) + " --end " + Iso(kT0 + last); }

  qrktest::TempDir dir_{"qhda-msg"};
  std::string store_;
};

TEST_F(QhdaMessagesTest, AppendedMessagesAreReadSearchedAndDeleted) {
  const char* appends[] = {
      "messages append 5 'Tank high alarm' --attr 7@Tank1=3 --attr 9=95.5",
      "messages append 6 'Pump started' --attr 7=30",
      "messages append 5 'Valve closed' --quality bad",
      "messages append 6 'Level low' --attr 7@Tank2=3",
      "messages append 6 'Pressure alarm'",
  };
  for (const char* append : appends) {
    const Outcome run = Qhda(append);
    ASSERT_EQ(run.code, 0) << append << "\n" << run.both();
    // Categories 5 and 6 are both in Message.conf, so no note about an unknown category may
    // appear.
    EXPECT_EQ(run.err, "") << append;
  }
  const Outcome read = Qhda("messages read --csv");
  ASSERT_EQ(read.code, 0) << read.both();
  EXPECT_EQ(Lines(read.out)[0], "time,quality,body,attributes");
  // Rows come in the order of the appends. Several attributes are joined with "; ", and a message
  // without attributes ends in a comma, its last field being empty.
  EXPECT_EQ(Rows(read.out), (std::vector<std::string>{"good,Tank high alarm,7@Tank1=3; 9=95.5",
                                                      "good,Pump started,7=30", "bad,Valve closed,",
                                                      "good,Level low,7@Tank2=3", "good,Pressure alarm,"}));

  // Category 5 with 'alarm' in the body, or attribute 7 equal to 3: the
  // first passes both groups, 'Level low' the second ('7@Tank2' is ID 7);
  // '30' is not '3', 'Pressure alarm' is category 6.
  const Outcome search = Qhda("messages search \"cat=5 and body='*alarm*' or attr7=3\" --json");
  ASSERT_EQ(search.code, 0) << search.both();
  const nlohmann::json found = nlohmann::json::parse(search.out);
  // Fatal on purpose, since the lines below index both elements.
  ASSERT_EQ(found.size(), 2u) << search.out;
  EXPECT_EQ(found[0]["body"], "Tank high alarm");
  // IDs and values are both strings in the JSON, so 95.5 is compared as "95.5" and the ID keeps
  // its "@Tank1" part. Comparing parsed values leaves spacing out of it.
  EXPECT_EQ(found[0]["attributes"], nlohmann::json::parse(R"([{"id":"7@Tank1","value":"3"},{"id":"9","value":"95.5"}])"));
  EXPECT_EQ(found[0]["quality"], "good");
  EXPECT_EQ(found[1]["body"], "Level low");
  // Case-sensitive: 'Alarm' is not 'alarm'.
  const Outcome none = Qhda("messages search 'body=*Alarm*'");
  // Finding nothing is not a failure: the exit code stays 0 and the status goes to stderr.
  EXPECT_EQ(none.code, 0) << none.both();
  EXPECT_TRUE(Contains(none.err, "no data (0x27216005)")) << none.err;

  const Outcome del = Qhda("messages delete --start -1h --end now");
  ASSERT_EQ(del.code, 0) << del.both();
  const Outcome after = Qhda("messages read --csv");
  EXPECT_EQ(after.code, 0) << after.both();
  // The header is still written when there are no rows, and the note stays out of stdout, so the
  // output remains valid CSV.
  EXPECT_EQ(after.out, "time,quality,body,attributes\n");
  EXPECT_TRUE(Contains(after.err, "no data (0x27216005)")) << after.err;
  const Outcome modified = Qhda("messages read --modified --csv");
  ASSERT_EQ(modified.code, 0) << modified.both();
  // Deleted messages leave the normal read but are kept: all five come back with --modified.
  EXPECT_EQ(Rows(modified.out).size(), 5u) << modified.out;
  // The messages are no longer current, so a second delete of the same range has nothing to work
  // on and says so, still with exit code 0.
  const Outcome again = Qhda("messages delete --start -1h --end now");
  EXPECT_EQ(again.code, 0) << again.both();
  EXPECT_TRUE(Contains(again.err, "no current message from")) << again.err;
}

TEST_F(QhdaMessagesTest, RangesAreReadInPagesOfTheLimit) {
  StoreTen();
  // With three messages per read, ten need at least four reads. Comparing the complete list shows
  // a message lost or repeated where two pages meet.
  SetLimit(3);
  const Outcome all = Qhda("messages read --csv" + Range(0, 9));
  ASSERT_EQ(all.code, 0) << all.both();
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back(Iso(kT0 + i) + ",good,m" + std::to_string(i) + ",7=" + std::to_string(i % 3));
  }
  EXPECT_EQ(Lines(all.out), Join({"time,quality,body,attributes"}, expected)) << all.out;
  // A range read to its end gives no "more data" note, however many pages it took.
  EXPECT_EQ(all.err, "");

  const Outcome backward = Qhda("messages read --csv --backward" + Range(0, 9));
  ASSERT_EQ(backward.code, 0) << backward.both();
  std::vector<std::string> reversed(expected.rbegin(), expected.rend());
  EXPECT_EQ(Lines(backward.out), Join({"time,quality,body,attributes"}, reversed));

  // --max within the limit is one read, above it pages; both say more data.
  for (const char* max : {"2", "5"}) {
    // With the limit at 3, 2 fits in one read and 5 needs a second; both must stop at exactly the
    // number asked.
    const Outcome cut = Qhda(std::string("messages read --csv --max ") + max + Range(0, 9));
    ASSERT_EQ(cut.code, 0) << cut.both();
    EXPECT_EQ(Rows(cut.out).size(), static_cast<size_t>(std::stoi(max))) << cut.out;
    EXPECT_TRUE(Contains(cut.err, "more data (0x27216004)")) << cut.err;
    EXPECT_TRUE(Contains(cut.err, "more than --max " + std::string(max))) << cut.err;
  }
  const Outcome exact = Qhda("messages read --csv --max 10" + Range(0, 9));
  EXPECT_EQ(Rows(exact.out).size(), 10u) << exact.both();
  // Ten asked and ten present: reaching --max is not enough for the note, there must be a message
  // beyond it.
  EXPECT_EQ(exact.err, "");

  // Categories 5 (even i) with attribute 7 equal to 0, or the body m7: m0,
  // m6, m7 (m3 has 7=0 but is category 6).
  const Outcome search = Qhda("messages search 'cat=5 and attr7=0 or body=m7' --csv" + Range(0, 9));
  ASSERT_EQ(search.code, 0) << search.both();
  EXPECT_EQ(Rows(search.out), (std::vector<std::string>{"good,m0,7=0", "good,m6,7=0", "good,m7,7=1"}));
  // '#' matches a digit here, so m# finds m0 to m9. The single quotes keep the shell from touching
  // the pattern.
  const Outcome every = Qhda("messages search 'body=m#' --csv" + Range(0, 9));
  EXPECT_EQ(Rows(every.out).size(), 10u) << every.both();
}

TEST_F(QhdaMessagesTest, MoreMessagesOfOneSecondThanOneReadReturnsAreReported) {
  std::vector<Stored> same;
  // All five share one second, two more than the limit set below. Times on the command line have
  // whole seconds, so no narrower range could reach the rest.
  for (int i = 0; i < 5; ++i) same.push_back({kT0, 5, u"same " + std::u16string(1, static_cast<char16_t>(u'0' + i))});
  Store(same);
  SetLimit(3);
  const Outcome read = Qhda("messages read --csv" + Range(0, 0));
  ASSERT_EQ(read.code, 0) << read.both();
  // The first three are returned in the order stored; "same 3" and "same 4" are left out, which
  // stderr must report although the exit code is 0.
  EXPECT_EQ(Rows(read.out), (std::vector<std::string>{"good,same 0,", "good,same 1,", "good,same 2,"}));
  EXPECT_TRUE(Contains(read.err, "more messages of one second than one read returns")) << read.err;
}

TEST_F(QhdaMessagesTest, ReplaceReadAtAndDeleteAtTime) {
  StoreTen();
  // m3 was stored with category 6, quality good and 7=0; the command gives a new body, quality and
  // attribute but no category.
  const Outcome replace = Qhda("messages replace " + Iso(kT0 + 3) + " 'm3 acknowledged' --attr 7=9 -q uncertain");
  ASSERT_EQ(replace.code, 0) << replace.both();
  EXPECT_EQ(replace.err, "");
  const Outcome read = Qhda("messages read --csv" + Range(3, 3));
  EXPECT_EQ(Rows(read.out), (std::vector<std::string>{"uncertain,m3 acknowledged,7=9"})) << read.both();
  const Outcome modified = Qhda("messages read --modified --csv" + Range(0, 9));
  // Only the superseded original appears here, with its old quality and attribute; the replacement
  // is current and is not listed.
  EXPECT_EQ(Rows(modified.out), (std::vector<std::string>{"good,m3,7=0"})) << modified.both();
  // The replacement keeps the category (6): not found with cat=5.
  const Outcome search = Qhda("messages search 'cat=6 and body=*acknowledged' --csv" + Range(0, 9));
  EXPECT_EQ(Rows(search.out).size(), 1u) << search.both();

  // The last message is at kT0 + 9, so nothing is there to replace. Replace needs an exact time,
  // unlike the --at read below.
  const Outcome missing = Qhda("messages replace " + Iso(kT0 + 100) + " x");
  EXPECT_EQ(missing.code, 0) << missing.both();
  EXPECT_TRUE(Contains(missing.err, "no current message at exactly " + Iso(kT0 + 100))) << missing.err;

  // At or before each time, stamped with the time asked; none before kT0.
  const Outcome at = Qhda("messages read --csv --at " + Iso(kT0 + 4) + " --at " + Iso(kT0 - 5));
  ASSERT_EQ(at.code, 0) << at.both();
  // The time before the first message still gets a row, so there is one per time asked: no time,
  // quality nodata+raw, empty body and attributes.
  EXPECT_EQ(Lines(at.out), (std::vector<std::string>{"time,quality,body,attributes", Iso(kT0 + 4) + ",good,m4,7=1",
                                                     ",nodata+raw,,"}));

  const Outcome del = Qhda("messages delete --at " + Iso(kT0 + 5));
  ASSERT_EQ(del.code, 0) << del.both();
  // Reading one second to each side shows that only m5 went.
  const Outcome after = Qhda("messages read --csv" + Range(4, 6));
  EXPECT_EQ(Rows(after.out), (std::vector<std::string>{"good,m4,7=1", "good,m6,7=0"})) << after.both();
}

TEST_F(QhdaMessagesTest, FilterErrorsPointAtTheirColumn) {
  struct Case {
    const char* filter;
    // Columns count from 1, so the term after "cat=5 and " is at 11. An error at the end of the
    // filter points one past it: "cat=5 and" has 9 characters and reports column 10.
    const char* column;
    // The filter is printed after two spaces, so the caret has column + 1 spaces before it: 12 for
    // column 11.
    const char* caret;  // the filter line and the caret line
  };
  const Case cases[] = {
      {"cat=5 and bdy=x", "column 11: unknown term 'bdy'", "  cat=5 and bdy=x\n            ^"},
      {"cat=5 and", "column 10: expected a term", "  cat=5 and\n           ^"},
      {"body='abc", "column 6: the value quoted here has no closing '", "  body='abc\n       ^"},
      {"cat=0", "column 5: category 0 cannot be searched for", "  cat=0\n      ^"},
  };
  for (const Case& c : cases) {
    // Double quotes for the shell, because one of the filters holds an unclosed single quote.
    const Outcome run = Qhda(std::string("messages search \"") + c.filter + "\"");
    EXPECT_EQ(run.code, 2) << c.filter << "\n" << run.both();
    EXPECT_TRUE(Contains(run.err, std::string("qhda: filter: ") + c.column)) << run.err;
    EXPECT_TRUE(Contains(run.err, c.caret)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(QhdaMessagesTest, RefusedArgumentsSayWhatToFix) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"messages append x body", "'x' is not a category number"},
      {"messages append 5 body --attr 7", "'7' is not ID=VALUE"},
      {"messages append 5 body --attr x=1", "'x=1' is not ID=VALUE"},
      {"messages append 5 body -q excellent", "--quality: 'excellent' is not a quality"},
      {"messages delete", "name what to delete"},
      {"messages delete --at now --start -1h", "either --at TIME or --start/--end"},
      {"messages read --start now --end -1h", "is later than --end"},
      {"messages read --start yesterday", "--start"},
      {"categories --attributes 5x", "'5x' is not a category number"},
  };
  for (const Case& c : cases) {
    const Outcome run = Qhda(c.args);
    // Exit code 2 marks a command line that the tool itself rejects; a well-formed request that
    // fails later gives 1, as for category 99 in the next test.
    EXPECT_EQ(run.code, 2) << c.args << "\n" << run.both();
    EXPECT_TRUE(Contains(run.err, c.message)) << c.args << "\n" << run.err;
  }
  // Stored, but a category Message.conf does not name is pointed out.
  const Outcome unknown = Qhda("messages append 9 body");
  EXPECT_EQ(unknown.code, 0) << unknown.both();
  EXPECT_TRUE(Contains(unknown.err, "category 9 is not in Message.conf")) << unknown.err;
}

TEST_F(QhdaMessagesTest, CategoriesAndAttributesComeFromMessageConf) {
  const Outcome categories = Qhda("categories --csv");
  ASSERT_EQ(categories.code, 0) << categories.both();
  EXPECT_EQ(categories.out, "category,description\n5,Process alarm\n6,Operator action\n");
  const Outcome attributes = Qhda("categories --attributes 5 --csv");
  ASSERT_EQ(attributes.code, 0) << attributes.both();
  // I4 and R8 from Message.conf are shown as VT_I4 and VT_R8. Attribute 32 is not in the file but
  // is added to the list, also for category 6, which declares none.
  EXPECT_EQ(attributes.out,
            "attribute,description,type\n7,Priority,VT_I4\n9,Value,VT_R8\n32,Event notification message,VT_BSTR\n");
  const Outcome none = Qhda("categories --attributes 6 --csv");
  EXPECT_EQ(none.out, "attribute,description,type\n32,Event notification message,VT_BSTR\n") << none.both();
  const Outcome unknown = Qhda("categories --attributes 99");
  // 99 is a valid number, so it passes the argument check that refuses '5x' and fails with exit
  // code 1 instead of 2.
  EXPECT_EQ(unknown.code, 1) << unknown.both();
  EXPECT_TRUE(Contains(unknown.err, "E_INVALIDARG (0x80070057)")) << unknown.err;
  EXPECT_TRUE(Contains(unknown.err, "not in Message.conf")) << unknown.err;

  // Without Message.conf there are simply no categories; this is not an error.
  std::filesystem::remove(store_ + "/Message.conf");
  const Outcome empty = Qhda("categories --csv");
  EXPECT_EQ(empty.code, 0) << empty.both();
  EXPECT_EQ(empty.out, "category,description\n");
}

TEST_F(QhdaMessagesTest, InspectTakesTheMessageFileApartAndDescribesDamage) {
  StoreTen();
  const Outcome replace = Qhda("messages replace " + Iso(kT0 + 3) + " 'm3 acknowledged'");
  ASSERT_EQ(replace.code, 0) << replace.both();
  const Outcome inspect = Qhda("inspect Message/Messages.dat --csv --limit 0");
  ASSERT_EQ(inspect.code, 0) << inspect.both();
  const std::vector<std::string> lines = Lines(inspect.out);
  // The header, the ten messages and the replacement, which is an entry of its own beside the one
  // it replaces.
  ASSERT_EQ(lines.size(), 12u) << inspect.out;
  EXPECT_EQ(lines[0], "entry,byte,status,order,time,category,quality,length,textPos,body,attributes,read,readOrder");
  // Texts of 8 code units ("m0", RS, "1", RS, "7", US, "0"), 16 bytes each.
  EXPECT_EQ(lines[1], "0,64,current,0," + Iso(kT0) + ",5,good,8,0,m0,7=0,read,0");
  // Entries are 32 bytes each after the first 64: 64 + 3 * 32 = 160. The texts before it take 3 *
  // 16 = 48 bytes. A replaced entry has no place in the normal read, so readOrder is empty.
  EXPECT_EQ(lines[4], "3,160,replaced,3," + Iso(kT0 + 3) + ",6,good,8,48,m3,7=0,modified read,");
  // The replacement is stored last, at 64 + 10 * 32 = 384 with its text at 10 * 16 = 160, yet is
  // read in fourth place because of its time. No --attr was given, and the old 7=0 is not carried
  // over.
  EXPECT_EQ(lines[11], "10,384,current,10," + Iso(kT0 + 3) + ",6,good,15,160,m3 acknowledged,,read,3");

  const Outcome json = Qhda("inspect " + store_ + "/Message/Messages.dat --json");
  ASSERT_EQ(json.code, 0) << json.both();
  const nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["kind"], "message");
  EXPECT_EQ(j["corrupt"], false);
  EXPECT_EQ(j["summary"]["current"], 10);
  EXPECT_EQ(j["summary"]["replaced"], 1);

  // Cut short: the size no longer fits the head.
  const std::string path = store_ + "/Message/Messages.dat";
  // Taken before the cut, since the report must name the number of bytes missing from the original
  // size.
  const uintmax_t size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, 5000);
  const Outcome damaged = Qhda("inspect Message/Messages.dat");
  // The report is still printed on stdout; the exit code and the line on stderr mark the file as
  // corrupt.
  EXPECT_EQ(damaged.code, 1) << damaged.both();
  EXPECT_TRUE(Contains(damaged.out, "problems  file is 5000 bytes;")) << damaged.out;
  EXPECT_TRUE(Contains(damaged.out, std::to_string(size - 5000) + " bytes missing from byte 5000")) << damaged.out;
  EXPECT_TRUE(Contains(damaged.err, "is corrupt: 1 problem, the first at byte 5000")) << damaged.err;
  // The message commands get the class's refusal.
  const Outcome read = Qhda("messages read");
  EXPECT_EQ(read.code, 1) << read.both();
  // 0x8007000D is ERROR_INVALID_DATA as an HRESULT: the read is refused as a whole instead of
  // returning the messages before the cut.
  EXPECT_TRUE(Contains(read.err, "0x8007000D")) << read.err;
}

TEST_F(QhdaMessagesTest, TheSampleStoreHasMessages) {
  const std::string sample = dir_.join("sample");
  const Outcome init = qhdatest::RunQhda("QRV_REGISTRY_FILE=" + dir_.join("registry.ini"),
                                         "--store " + sample + " init --sample", dir_.path());
  ASSERT_EQ(init.code, 0) << init.both();
  EXPECT_TRUE(Contains(init.err, "14 messages")) << init.err;
  // Qhda() is tied to the fixture's store, so the sample store beside it needs its own runner.
  const auto run = [&](const std::string& args) {
    return qhdatest::RunQhda("QRV_REGISTRY_FILE=" + dir_.join("registry.ini"), "--store " + sample + " " + args,
                             dir_.path());
  };
  const Outcome categories = run("categories --csv");
  EXPECT_EQ(categories.out, "category,description\n5,Process alarm\n6,Operator action\n7,Batch event\n")
      << categories.both();
  const Outcome read = run("messages read --start -25h --csv");
  EXPECT_EQ(Rows(read.out).size(), 14u) << read.both();
  // The README's example: the two alarms of category 5, and the priority 3
  // messages.
  const Outcome search = run("messages search \"cat=5 and body='*alarm*' or attr7=3\" --csv --start -25h");
  ASSERT_EQ(search.code, 0) << search.both();
  EXPECT_EQ(Rows(search.out).size(), 6u) << search.out;
}

TEST_F(QhdaMessagesTest, EveryMessageCommandHasHelp) {
  const Outcome top = Qhda("--help");
  // The spaces on both sides match the command's own entry in the list, not a mention of the word
  // in some description.
  EXPECT_TRUE(Contains(top.out, "  messages ")) << top.out;
  EXPECT_TRUE(Contains(top.out, "  categories ")) << top.out;
  for (const char* name : {"messages", "messages read", "messages search", "messages append", "messages replace",
                           "messages delete", "categories"}) {
    const Outcome help = Qhda(std::string(name) + " --help");
    EXPECT_EQ(help.code, 0) << name << "\n" << help.both();
    EXPECT_TRUE(Contains(help.out, "Usage:")) << name;
  }
  // The search in the paging test depends on this rule: "cat=5 and attr7=0 or body=m7" finds m7
  // although it is of category 6.
  EXPECT_TRUE(Contains(Qhda("messages search --help").out, "'and' binds tighter"));
}

}  // namespace
