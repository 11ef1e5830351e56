// The trace log, through its files in a scratch log directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QRVErrorInfo.h"
#include "QRVSvrLog.h"
#include "env_guard.h"
#include "temp_dir.h"
#include "utc_time.h"
#include "windows_skip.h"

namespace fs = std::filesystem;

namespace {

// A layer id with no row here prints as its number, so 0x0B000000 shows as "layer 0x0B000000". The
// line feed inside the third name is deliberate: LayerAndRecordNamesStayOnOneLine expects it to
// come out as a space, since a raw one would split the record over two lines.
const _QRVSLogLayerInf kLayers[] = {
    {0x01000000, "HDA OPC I/F"},
    {0x02000000, "Access Lib"},
    {0x05000000, "Sanpling Mngr\nThread"},
    // 28 bytes and no NUL: the whole field is the name.
    {0x07000000, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N',
                  'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', '0', '1'}},
};
// Derived from the array, 4 at present, so the count handed to Create cannot drift from the table
// when a row is added.
constexpr int kLayerCount = static_cast<int>(sizeof(kLayers) / sizeof(kLayers[0]));
constexpr DWORD kOpcIf = 0x01000000;
constexpr DWORD kAccessLib = 0x02000000;

// Matches the fixed start of every record and captures time, thread and level.
const std::regex kPrefix(
    R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) tid=(\d+) lvl=(-?\d+) (.*)$)");

// Reads in binary mode so that carriage returns and line feeds reach the checks unchanged. A file
// that cannot be opened gives an empty string, the same as an empty file; callers notice it
// through their size or content checks.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's lines; fails the test when the last line has no line feed.
std::vector<std::string> Lines(const fs::path& path) {
  const std::string text = Slurp(path);
  std::vector<std::string> lines;
  // Leaves before text.back(), which is undefined on an empty string. A missing file therefore
  // also counts as no lines.
  if (text.empty()) return lines;
  // A non-fatal check: the lines are still returned, so the caller's own comparisons can show what
  // the file held.
  EXPECT_EQ(text.back(), '\n') << path << " ends in the middle of a line";
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // An unterminated tail still becomes a line. For "a\nb" the first pass takes "a" and sets
    // begin to 2; the second finds no line feed, takes end as 3, pushes "b" and ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// What follows "lvl=N " in a record line; fails when the prefix is malformed.
std::string Body(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kPrefix)) {
    // The fatal ASSERT macros need a function that returns void, so the failure is recorded here
    // and an empty body is returned.
    ADD_FAILURE() << "malformed record: " << line;
    return {};
  }
  return m[4].str();
}

// Keeps one entry per line in file order. A malformed line yields an empty string as well as a
// failure, so the entries after it keep their positions.
std::vector<std::string> Bodies(const fs::path& path) {
  std::vector<std::string> bodies;
  for (const std::string& line : Lines(path)) bodies.push_back(Body(line));
  return bodies;
}

// Directory iteration has no fixed order, so the names are sorted before tests compare them with
// literal lists. A missing directory makes the iterator throw, which fails the test.
std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a scratch tree and points the log at it through the environment. The environment
// belongs to the whole process, so what one test sets must be cleared before the next one starts.
class LogTest : public ::testing::Test {
 protected:
  // Names the log directory without making it. Tests that check that nothing was created yet
  // depend on that. The three unset variables leave level, size cap and file count at the log's
  // defaults.
  void SetUp() override {
    setenv("QRV_LOG_DIR", dir_.string().c_str(), 1);
    unsetenv("QRV_LOG_LEVEL");
    unsetenv("QRV_LOG_MAX_BYTES");
    unsetenv("QRV_LOG_FILES");
  }
  // Tests set these variables freely and do not tidy up themselves; clearing them here also covers
  // a test that an ASSERT ended early.
  void TearDown() override {
    unsetenv("QRV_LOG_DIR");
    unsetenv("QRV_LOG_LEVEL");
    unsetenv("QRV_LOG_MAX_BYTES");
    unsetenv("QRV_LOG_FILES");
  }

  // The order of these three members matters: root_ is initialised from temp_, and dir_ from
  // root_.
  qrktest::TempDir temp_{"qrvlog"};
  fs::path root_{temp_.path()};
  fs::path dir_{root_ / "logs"};  // the log directory; Create makes it
};

TEST_F(LogTest, RecordsHaveTheDocumentedLineFormat) {
  // A local zone far from UTC: a local-time stamp would show.
  const char* oldTz = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer that getenv returned. After this,
  // oldTz serves just to tell an unset TZ from an empty one.
  const std::string savedTz = oldTz ? oldTz : "";
  // In the POSIX notation a positive offset lies west of UTC, so local time here is five hours
  // behind. A local stamp would be 18000 seconds off and fall outside the before and after window
  // checked below.
  setenv("TZ", "QRV+5", 1);
  tzset();
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("/data/hist1", kLayerCount, kLayers), S_OK);
  const time_t before = qrktest::NowSeconds();
  // The arguments are level, source layer, target layer and record name, then triples of type,
  // address and size up to the end mark. This record has no triples.
  log.PutLog(3, kOpcIf, kAccessLib, "QRKHDAReadRaw", kQRVSLogEnd);
  HRESULT result = 0x27216004;
  log.PutLog(3, kAccessLib, kOpcIf, "QRKHDAReadRaw", VT_INT, &result, 4, kQRVSLogEnd);
  log.PutLogString(3, kAccessLib, "Time Convert Error File=%s, Rec:%d", "a.trd", 7);
  const time_t after = qrktest::NowSeconds();
  ASSERT_EQ(log.LogClose(), S_OK);
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library keeps its own parsed zone, so changing TZ back needs another tzset to take
  // effect.
  tzset();

  // The log name "/data/hist1" becomes the file name data_hist1.log;
  // TheFileNameIsMadeSafeFromTheLogName covers the mapping in detail.
  const std::vector<std::string> lines = Lines(dir_ / "data_hist1.log");
  ASSERT_EQ(lines.size(), 3u);
  const char* const bodies[] = {
      "HDA OPC I/F -> Access Lib: QRKHDAReadRaw",
      "Access Lib -> HDA OPC I/F: QRKHDAReadRaw 0x27216004",
      "Access Lib: Time Convert Error File=a.trd, Rec:7",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kPrefix)) << lines[i];
    EXPECT_EQ(m[4].str(), bodies[i]);
    // The records were written by the test's own thread, so the id asked for here must be the one
    // in the prefix.
    EXPECT_EQ(m[2].str(), std::to_string(QRKCurrentThreadId()));
    EXPECT_EQ(m[3].str(), "3");
    // The stamp is UTC: it converts back to the seconds of the call.
    time_t stamp = 0;
    ASSERT_TRUE(qrktest::ParseUtcStamp(m[1].str(), &stamp)) << m[1].str();
    // Both bounds are whole seconds and inclusive, because the three records may well fall within
    // a single second.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST_F(LogTest, LayerAndRecordNamesStayOnOneLine) {
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("Close", kLayerCount, kLayers), S_OK);
  // The target id is not in kLayers and the record name holds a line feed, so this one record
  // tests the numeric fallback and the line break replacement together.
  log.PutLog(3, 0x05000000, 0x0B000000, "split\nname", kQRVSLogEnd);
  // The source is the 28-byte name without a terminator: reading past its field would show extra
  // characters after "01". The null record name must print as "(null)".
  log.PutLog(3, 0x07000000, 0x05000000, nullptr, kQRVSLogEnd);
  // Carriage return and line feed are replaced one for one, which is why two spaces stand between
  // x and y in the expected text.
  log.PutLogString(3, 0x00000000, "x\r\ny");
  log.PutLogString(3, kAccessLib, nullptr);
  ASSERT_EQ(log.LogClose(), S_OK);

  EXPECT_EQ(Bodies(dir_ / "Close.log"),
            (std::vector<std::string>{
                "Sanpling Mngr Thread -> layer 0x0B000000: split name",
                "ABCDEFGHIJKLMNOPQRSTUVWXYZ01 -> Sanpling Mngr Thread: (null)",
                "layer 0x00000000: x  y",
                "Access Lib: (null)",
            }));
}

TEST_F(LogTest, WithoutALayerTableEveryLayerShowsItsNumber) {
  CQRVSLogEx log;
  // A count of zero makes a null table acceptable; CreateRefusesABadLayerTable shows that a null
  // table with a count of 2 is refused.
  ASSERT_EQ(log.Create("bare", 0, nullptr), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "n", kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);
  EXPECT_EQ(Bodies(dir_ / "bare.log"),
            std::vector<std::string>{"layer 0x01000000 -> layer 0x02000000: n"});
}

TEST_F(LogTest, ValuesAreRenderedByTheirType) {
  const int32_t invalidArg = static_cast<int32_t>(0x80070057u);
  const int32_t minusOne = -1;
  // Larger than the signed 32-bit maximum of 2147483647, so a rendering through a signed int would
  // come out negative.
  const uint32_t big = 4000000000u;
  const int16_t minusFive = -5;
  const uint16_t maxU16 = 65535;
  const double twoAndHalf = 2.5;
  const char abc[] = "abc";
  // Two bytes passed as VT_INT, which is expected to have four. The record falls back to a byte
  // dump in memory order, so on a little-endian machine 0x1234 appears as 3412.
  const uint16_t shortInt = 0x1234;
  unsigned char many[100];
  for (int i = 0; i < 100; ++i) many[i] = static_cast<unsigned char>(i);
  // Builds the expected dump of the first 64 bytes, "000102" up to "3f", which is 128 hex digits.
  // The other 36 bytes of the array must not show.
  std::string first64;
  for (int i = 0; i < 64; ++i) {
    // Two hex digits and the terminator that snprintf writes.
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", i);
    first64 += hex;
  }

  struct Case {
    int type;
    const void* address;
    int size;
    std::string shown;
  };
  // Known types with a fitting size get a readable form: VT_INT and VT_I4 as hex, the others here
  // as decimal. Anything else becomes "vt", the type number, a colon and the raw bytes, so "abc"
  // under VT_BSTR gives vt8:616263. A null address prints null, and a negative size prints no
  // bytes.
  const Case cases[] = {
      {VT_INT, &invalidArg, 4, "0x80070057"},
      {VT_I4, &minusOne, 4, "0xFFFFFFFF"},
      {VT_UI4, &big, 4, "4000000000"},
      {VT_I2, &minusFive, 2, "-5"},
      {VT_UI2, &maxU16, 2, "65535"},
      {VT_R8, &twoAndHalf, 8, "2.5"},
      {VT_BSTR, abc, 3, "vt8:616263"},
      {VT_INT, &shortInt, 2, "vt22:3412"},  // a size that does not fit the type
      {VT_INT, nullptr, 4, "vt22:null"},
      {VT_UI1, many, 100, "vt17:" + first64},  // at most 64 bytes shown
      {VT_R8, &twoAndHalf, -3, "vt5:"},
  };

  CQRVSLogEx log;
  ASSERT_EQ(log.Create("values", kLayerCount, kLayers), S_OK);
  // One record per case, in table order, so that case i can be compared with line i below.
  for (const Case& c : cases) log.PutLog(3, kAccessLib, kOpcIf, "v", c.type, c.address, c.size, kQRVSLogEnd);
  log.PutLog(3, kAccessLib, kOpcIf, "three", VT_UI4, &big, 4, VT_I2, &minusFive, 2, VT_INT,
             &invalidArg, 4, kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);

  const std::vector<std::string> bodies = Bodies(dir_ / "values.log");
  // The extra line is the record with three triples. The fatal check also protects the indexing in
  // the loop that follows.
  ASSERT_EQ(bodies.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(bodies[i], "Access Lib -> HDA OPC I/F: v " + cases[i].shown) << "case " << i;
  }
  EXPECT_EQ(bodies.back(), "Access Lib -> HDA OPC I/F: three 4000000000 -5 0x80070057");
}

TEST_F(LogTest, AtMostSixteenTriplesAreReadWhenTheEndMarkIsMissing) {
  // Values equal their index, so the printed numbers show directly which triples were read.
  uint32_t v[20];
  for (uint32_t i = 0; i < 20; ++i) v[i] = i;
// A macro rather than a function because one use must expand into three separate variadic
// arguments.
#define QRV_T(i) VT_UI4, &v[i], 4
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("triples", kLayerCount, kLayers), S_OK);
  // Twenty triples and no end mark, so nothing but the limit of 16 stops the reading. Values 0 to
  // 15 are printed, and 16 to 19 are passed but must not appear.
  log.PutLog(3, kAccessLib, kOpcIf, "many", QRV_T(0), QRV_T(1), QRV_T(2), QRV_T(3), QRV_T(4),
             QRV_T(5), QRV_T(6), QRV_T(7), QRV_T(8), QRV_T(9), QRV_T(10), QRV_T(11), QRV_T(12),
             QRV_T(13), QRV_T(14), QRV_T(15), QRV_T(16), QRV_T(17), QRV_T(18), QRV_T(19));
#undef QRV_T
  ASSERT_EQ(log.LogClose(), S_OK);
  EXPECT_EQ(Bodies(dir_ / "triples.log"),
            std::vector<std::string>{
                "Access Lib -> HDA OPC I/F: many 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"});
}

TEST_F(LogTest, RecordsBeforeCreateAreDroppedAndRecordsAfterLogCloseReopenTheFile) {
  CQRVSLogEx log;
  // Even level 1, well under the default threshold of 3, is off until the log has been created or
  // closed once.
  EXPECT_FALSE(log.Enabled(1));
  log.PutLog(3, kOpcIf, kAccessLib, "before", kQRVSLogEnd);
  log.PutLogString(3, kAccessLib, "before %d", 1);
  EXPECT_FALSE(fs::exists(dir_));  // nothing was even created

  ASSERT_EQ(log.Create("life", kLayerCount, kLayers), S_OK);
  EXPECT_TRUE(log.Enabled(3));
  // Refused because the log is open at this point; the same call succeeds further down, after
  // LogClose.
  EXPECT_NE(log.Create("life", kLayerCount, kLayers), S_OK) << "a second Create must be refused";
  log.PutLog(3, kOpcIf, kAccessLib, "open", kQRVSLogEnd);
  EXPECT_EQ(log.LogClose(), S_OK);
  // S_FALSE tells that no file was open to close, while S_OK tells that one was closed.
  EXPECT_EQ(log.LogClose(), S_FALSE);
  // Closed, the log keeps its name, layers and level: a record opens the
  // file again, and the next LogClose closes it.
  EXPECT_TRUE(log.Enabled(3));
  // Level 4 lies above the default threshold of 3, so closing must not have widened what is
  // accepted.
  EXPECT_FALSE(log.Enabled(4));
  log.PutLog(3, kOpcIf, kAccessLib, "after", kQRVSLogEnd);
  log.PutLogString(3, kAccessLib, "after");
  EXPECT_EQ(log.LogClose(), S_OK);

  // A new Create appends to the same file.
  ASSERT_EQ(log.Create("life", kLayerCount, kLayers), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "again", kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);
  // A Create after LogClose may give another name; the old file gets no more.
  ASSERT_EQ(log.Create("other", 0, nullptr), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "elsewhere", kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);
  // Expects the records of three openings in the order written and neither "before" record.
  // "elsewhere" must be missing too, since it was written after the log had moved to the name
  // "other".
  EXPECT_EQ(Bodies(dir_ / "life.log"),
            (std::vector<std::string>{"HDA OPC I/F -> Access Lib: open",
                                      "HDA OPC I/F -> Access Lib: after", "Access Lib: after",
                                      "HDA OPC I/F -> Access Lib: again"}));
  EXPECT_EQ(Bodies(dir_ / "other.log"),
            std::vector<std::string>{"layer 0x01000000 -> layer 0x02000000: elsewhere"});
  EXPECT_EQ(FileNames(dir_), (std::vector<std::string>{"life.log", "other.log"}));
}

TEST_F(LogTest, RecordsAfterClosingANeverCreatedLogGoToTheDefaultFile) {
  CQRVSLogEx log;
  // Closing a log that was never created still changes its state: Enabled(3) is true afterwards,
  // whereas RecordsBeforeCreateAreDroppedAndRecordsAfterLogCloseReopenTheFile sees it false before
  // any close.
  EXPECT_EQ(log.LogClose(), S_FALSE);
  EXPECT_FALSE(fs::exists(dir_));  // nothing is made until a record comes
  EXPECT_TRUE(log.Enabled(3));
  log.PutLog(3, kOpcIf, kAccessLib, "first", kQRVSLogEnd);
  EXPECT_EQ(log.LogClose(), S_OK);
  // No Create has supplied a name or a layer table, so the record goes to default.log and shows
  // layer numbers.
  EXPECT_EQ(Bodies(dir_ / "default.log"),
            std::vector<std::string>{"layer 0x01000000 -> layer 0x02000000: first"});
  // A reopen makes the log directory again when it went away.
  fs::remove_all(dir_);
  log.PutLogString(3, kAccessLib, "second");
  EXPECT_EQ(log.LogClose(), S_OK);
  // Just "second" is expected, because the file with "first" was removed together with the
  // directory.
  EXPECT_EQ(Bodies(dir_ / "default.log"), std::vector<std::string>{"layer 0x02000000: second"});
  // Create still gives the log its name.
  ASSERT_EQ(log.Create("named", kLayerCount, kLayers), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "third", kQRVSLogEnd);
  EXPECT_EQ(log.LogClose(), S_OK);
  EXPECT_EQ(Bodies(dir_ / "named.log"), std::vector<std::string>{"HDA OPC I/F -> Access Lib: third"});
  // The count stays at 1: once Create has named the log, records stop going to default.log.
  EXPECT_EQ(Bodies(dir_ / "default.log").size(), 1u);
}

TEST_F(LogTest, TheProcessLogObjectWorksWithoutConstruction) {
  // Relies on nothing earlier in the process having created or closed this global object, since
  // either would make it accept records.
  EXPECT_FALSE(g_qrvsLogDefault.Enabled(3));
  g_qrvsLogDefault.PutLog(3, kOpcIf, kAccessLib, "early", kQRVSLogEnd);
  // The close must come after the "early" record. A closed log takes records into default.log, so
  // the other order would have kept it.
  EXPECT_EQ(g_qrvsLogDefault.LogClose(), S_FALSE);
  ASSERT_EQ(g_qrvsLogDefault.Create("MsgHist", kLayerCount, kLayers), S_OK);
  g_qrvsLogDefault.PutLog(3, kOpcIf, kAccessLib, "QRKHDAStartHistorian", kQRVSLogEnd);
  EXPECT_EQ(g_qrvsLogDefault.LogClose(), S_OK);
  // "early" was written before the log had been created or closed, so it is missing from the file.
  EXPECT_EQ(Bodies(dir_ / "MsgHist.log"),
            std::vector<std::string>{"HDA OPC I/F -> Access Lib: QRKHDAStartHistorian"});
}

TEST_F(LogTest, TheLevelThresholdSelectsRecords) {
  struct Case {
    const char* env;  // QRV_LOG_LEVEL, null for unset
    std::vector<int> written;  // of the levels 0..5
  };
  // A record is written when its level is at or below the threshold, which is 3 by default. Zero
  // is the exception: it turns tracing off, so even level 0 is dropped.
  const Case cases[] = {
      {nullptr, {0, 1, 2, 3}},
      {"3", {0, 1, 2, 3}},
      {"1", {0, 1}},
      {"5", {0, 1, 2, 3, 4, 5}},
      {"0", {}},  // tracing off
      {"loud", {0, 1, 2, 3}},  // not a number: the default
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.env != nullptr) {
      setenv("QRV_LOG_LEVEL", c.env, 1);
    } else {
      unsetenv("QRV_LOG_LEVEL");
    }
    // Create appends to an existing file, so each case gets a file name of its own to keep earlier
    // records out of its count.
    const std::string name = "level" + std::to_string(n++);
    CQRVSLogEx log;
    ASSERT_EQ(log.Create(name.c_str(), kLayerCount, kLayers), S_OK);
    std::vector<int> enabled;
    for (int level = 0; level <= 5; ++level) {
      // Enabled is recorded beside the actual writes because callers use it to decide whether to
      // log; the two answers must agree.
      if (log.Enabled(level)) enabled.push_back(level);
      log.PutLog(level, kOpcIf, kAccessLib, "p", kQRVSLogEnd);
      log.PutLogString(level, kAccessLib, "s");
    }
    ASSERT_EQ(log.LogClose(), S_OK);
    EXPECT_EQ(enabled, c.written) << "QRV_LOG_LEVEL=" << (c.env ? c.env : "(unset)");
    std::vector<int> levels;
    for (const std::string& line : Lines(dir_ / (name + ".log"))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kPrefix)) << line;
      levels.push_back(std::stoi(m[3].str()));
    }
    std::vector<int> expected;
    // Each accepted level leaves two lines, one from PutLog and one from PutLogString, so a
    // written list of 0, 1 becomes 0, 0, 1, 1.
    for (int level : c.written) expected.insert(expected.end(), {level, level});
    EXPECT_EQ(levels, expected) << "QRV_LOG_LEVEL=" << (c.env ? c.env : "(unset)");
  }
}

// Levels print as "%d" does, the extremes included (every level up to the
// threshold is written, negative ones too).
TEST_F(LogTest, LevelsPrintAsSignedDecimals) {
  // INT_MIN is the hard case: its magnitude does not fit in an int, so a printer that simply
  // negated the value first would overflow.
  const int levels[] = {INT_MIN, -1000000, -1, 0, 1, 3};
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("levels", kLayerCount, kLayers), S_OK);
  for (int level : levels) log.PutLog(level, kOpcIf, kAccessLib, "p", kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);
  const std::vector<std::string> lines = Lines(dir_ / "levels.log");
  ASSERT_EQ(lines.size(), std::size(levels));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kPrefix)) << lines[i];
    EXPECT_EQ(m[3].str(), std::to_string(levels[i]));
  }
}

// Each record names the thread that wrote it: threads of their own, and the
// thread of a forked child after its parent has written from the same
// thread.
TEST_F(LogTest, EachRecordCarriesItsWritersThreadId) {
  QRK_SKIP_ON_WINDOWS("no fork; the thread ids come from the system per call");
#if !defined(_WIN32)
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("threads", kLayerCount, kLayers), S_OK);
  // Written before the fork on purpose. If the log remembered the id of this thread, the child
  // would inherit that memory and its record would show the parent's id.
  log.PutLogString(3, kAccessLib, "parent %u", static_cast<unsigned>(QRKCurrentThreadId()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&log] {
      for (int k = 0; k < 2; ++k) {
        log.PutLogString(3, kAccessLib, "thread %u", static_cast<unsigned>(QRKCurrentThreadId()));
      }
    });
  }
  // Joining before the fork matters: the child receives a copy of memory but just the calling
  // thread, so a lock held by another thread at that moment would stay locked in the child.
  for (std::thread& t : threads) t.join();
  const pid_t child = fork();
  if (child == 0) {
    log.PutLogString(3, kAccessLib, "child %u", static_cast<unsigned>(QRKCurrentThreadId()));
    // Leaves without running destructors or exit handlers, so the child neither continues the test
    // nor removes the scratch directory its parent still uses.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // Waiting here puts the child's record in the file before the parent writes again and closes the
  // log.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  log.PutLogString(3, kAccessLib, "parent %u", static_cast<unsigned>(QRKCurrentThreadId()));
  ASSERT_EQ(log.LogClose(), S_OK);

  const std::vector<std::string> lines = Lines(dir_ / "threads.log");
  // Nine lines: two from the parent, two from each of three threads, and one from the child.
  ASSERT_EQ(lines.size(), 9u);
  std::set<std::string> ids;
  int children = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kPrefix)) << line;
    // The body ends in the id the writer asked the system for.
    const std::string body = m[4].str();
    // Takes the text after the last space, so for "Access Lib: thread 4711" the id 4711 must equal
    // the tid in the prefix.
    EXPECT_EQ(body.substr(body.rfind(' ') + 1), m[2].str()) << line;
    ids.insert(m[2].str());
    if (body.find(": child ") != std::string::npos) {
      ++children;
      EXPECT_EQ(m[2].str(), std::to_string(child)) << "a child's only thread has the child's id";
    }
  }
  EXPECT_EQ(children, 1);
  EXPECT_EQ(ids.size(), 5u) << "the parent, three threads, the child";
#endif
}

// Records on both sides of a second boundary carry their own second.
TEST_F(LogTest, StampsFollowTheClockAcrossSeconds) {
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("seconds", kLayerCount, kLayers), S_OK);
  // The clock may tick while the record is written: its stamp lies between
  // the two looks at the clock.
  const time_t before = qrktest::NowSeconds();
  log.PutLog(3, kOpcIf, kAccessLib, "before", kQRVSLogEnd);
  // Taken after the write, so it is an upper bound for the first stamp. The loop below then waits
  // until the clock shows a different second.
  const time_t first = qrktest::NowSeconds();
  while (qrktest::NowSeconds() == first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const time_t second = qrktest::NowSeconds();
  log.PutLog(3, kOpcIf, kAccessLib, "after", kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);
  const std::vector<std::string> lines = Lines(dir_ / "seconds.log");
  ASSERT_EQ(lines.size(), 2u);
  time_t stamps[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kPrefix)) << lines[i];
    ASSERT_TRUE(qrktest::ParseUtcStamp(m[1].str(), &stamps[i])) << m[1].str();
  }
  EXPECT_GE(stamps[0], before);
  EXPECT_LE(stamps[0], first);
  // The second record has a lower bound alone. That is enough to catch a stamp carried over from
  // the earlier second.
  EXPECT_GE(stamps[1], second);
}

TEST_F(LogTest, ManyThreadsWriteCompleteLinesWithoutLoss) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kRecords = 500;
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("threads", kLayerCount, kLayers), S_OK);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    // t is captured by value: the loop variable goes on changing while the thread runs, and each
    // writer must report its own number.
    threads.emplace_back([&log, t] {
      for (uint32_t i = 0; i < kRecords; ++i) {
        // Even records use PutLog and odd ones PutLogString, so both ways of writing contend for
        // the same file.
        if (i % 2 == 0) {
          log.PutLog(3, kAccessLib, kOpcIf, "rec", VT_UI4, &t, 4, VT_UI4, &i, 4, kQRVSLogEnd);
        } else {
          log.PutLogString(3, kAccessLib, "txt %u %u", t, i);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(log.LogClose(), S_OK);

  const std::regex putLog(R"(Access Lib -> HDA OPC I/F: rec (\d+) (\d+))");
  const std::regex putText(R"(Access Lib: txt (\d+) (\d+))");
  // Holds the thread and record numbers seen so far. Together with the line count of 8 * 500 =
  // 4000, a set of 4000 distinct pairs shows that nothing was lost or written twice.
  std::set<std::pair<uint32_t, uint32_t>> seen;
  const std::vector<std::string> bodies = Bodies(dir_ / "threads.log");
  EXPECT_EQ(bodies.size(), kThreads * kRecords);
  for (const std::string& body : bodies) {
    std::smatch m;
    const bool isLog = std::regex_match(body, m, putLog);
    if (!isLog) {
      ASSERT_TRUE(std::regex_match(body, m, putText)) << body;
    }
    const uint32_t t = static_cast<uint32_t>(std::stoul(m[1].str()));
    const uint32_t i = static_cast<uint32_t>(std::stoul(m[2].str()));
    // Ties the form of the line to its number: an even number in a PutLogString line would mean
    // that two records had been mixed.
    EXPECT_EQ(isLog, i % 2 == 0) << body;
    EXPECT_TRUE(seen.emplace(t, i).second) << "duplicate " << body;
  }
  EXPECT_EQ(seen.size(), kThreads * kRecords);
}

TEST_F(LogTest, WritersRacingWithCloseAndCreateLeaveOnlyCompleteLines) {
  CQRVSLogEx log;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // The writers start before the first Create, so their records meet the log in its not yet
  // created, open and closed states.
  for (uint32_t t = 0; t < 4; ++t) {
    writers.emplace_back([&log, &stop, t] {
      uint32_t i = 0;
      while (!stop.load()) {
        log.PutLog(3, kAccessLib, kOpcIf, "race", VT_UI4, &t, 4, VT_UI4, &i, 4, kQRVSLogEnd);
        log.PutLogString(3, kAccessLib, "race text %u", i);
        ++i;
      }
    });
  }
  int created = 0;
  for (int cycle = 0; cycle < 300; ++cycle) {
    // A writer may have reopened the file since the last LogClose. Create must still return S_OK
    // then, unlike a second Create on a log that Create itself opened; the check for 300 successes
    // below depends on it.
    if (log.Create("race", kLayerCount, kLayers) == S_OK) ++created;
    std::this_thread::yield();
    EXPECT_EQ(log.LogClose(), S_OK);
  }
  // Must come before the joins, since the writers loop until they see it.
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(created, 300);

  const std::regex body(R"(Access Lib( -> HDA OPC I/F: race \d \d+|: race text \d+))");
  // Read after the joins, so no other thread can add to the file between this count and the "late"
  // record.
  const std::vector<std::string> lines = Lines(dir_ / "race.log");
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_match(Body(line), body)) << line;
  }
  // A record written after the last close reopens the file.
  log.PutLog(3, kAccessLib, kOpcIf, "late", kQRVSLogEnd);
  // Read without a LogClose, so the record has to be in the file by the time PutLog returns.
  const std::vector<std::string> after = Lines(dir_ / "race.log");
  ASSERT_EQ(after.size(), lines.size() + 1);
  EXPECT_EQ(Body(after.back()), "Access Lib -> HDA OPC I/F: late");
}

TEST_F(LogTest, RotationKeepsTheConfiguredFilesUnderTheCap) {
  struct Case {
    const char* maxBytes;
    const char* files;
    uintmax_t cap;
    int kept;
  };
  // The cap applies to each file, and the file count includes the one being written. The second
  // case sets 100 bytes but is held to 4096, and it keeps a single file, so nothing with a numeric
  // suffix may appear.
  const Case cases[] = {
      {"4096", "3", 4096, 3},
      {"100", "1", 4096, 1},  // below the smallest cap: 4 KiB
      {"8192", "5", 8192, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QRV_LOG_MAX_BYTES=") + c.maxBytes + " QRV_LOG_FILES=" + c.files);
    setenv("QRV_LOG_MAX_BYTES", c.maxBytes, 1);
    setenv("QRV_LOG_FILES", c.files, 1);
    const std::string name = "rot" + std::to_string(n++);
    // Each body is at least 37 bytes long, so 3000 records need over 110000 bytes, while the
    // largest case keeps at most 5 * 8192 = 40960.
    constexpr uint32_t kRecords = 3000;  // far more than all kept files hold
    CQRVSLogEx log;
    ASSERT_EQ(log.Create(name.c_str(), kLayerCount, kLayers), S_OK);
    for (uint32_t i = 0; i < kRecords; ++i) {
      log.PutLog(3, kAccessLib, kOpcIf, "rotation", VT_UI4, &i, 4, kQRVSLogEnd);
    }
    ASSERT_EQ(log.LogClose(), S_OK);

    std::vector<std::string> expected;
    for (int k = 0; k < c.kept; ++k) {
      // The current file has no suffix and older ones count upwards: three kept files for rot0 are
      // rot0.log, rot0.log.1 and rot0.log.2.
      expected.push_back(name + ".log" + (k == 0 ? "" : "." + std::to_string(k)));
    }
    std::vector<std::string> present;
    for (const std::string& file : FileNames(dir_)) {
      // The directory still holds the files of earlier cases, so names are filtered by prefix. The
      // dot is part of the prefix so that rot1 would not match a name such as rot10.log.
      if (file.rfind(name + ".", 0) == 0) present.push_back(file);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(present, expected);

    // Oldest file first, the records run on without a gap and end with the
    // last one written.
    std::vector<uint32_t> numbers;
    // A higher suffix means an older file, so counting down to 0 reads the records in the order
    // they were written.
    for (int k = c.kept - 1; k >= 0; --k) {
      const fs::path file = dir_ / (name + ".log" + (k == 0 ? "" : "." + std::to_string(k)));
      EXPECT_LE(fs::file_size(file), c.cap) << file;
      EXPECT_GT(fs::file_size(file), 0u) << file;
      for (const std::string& body : Bodies(file)) {
        const std::string prefix = "Access Lib -> HDA OPC I/F: rotation ";
        ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
        numbers.push_back(static_cast<uint32_t>(std::stoul(body.substr(prefix.size()))));
      }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kRecords - 1);
    // Without this check a log that ignored the cap and kept record 0 could still pass the check
    // for consecutive numbers.
    EXPECT_GT(numbers.front(), 0u) << "the oldest records must have been dropped";
    // Comparing neighbours across the joined files also catches a record lost or repeated at the
    // moment of a rotation.
    for (size_t k = 1; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], numbers[k - 1] + 1);
  }
}

TEST_F(LogTest, AnOversizedFileFromEarlierIsRotatedOnTheFirstWrite) {
  setenv("QRV_LOG_MAX_BYTES", "4096", 1);
  setenv("QRV_LOG_FILES", "2", 1);
  fs::create_directories(dir_);
  {
    // The inner block closes the stream, so the whole 10001 bytes are on disk before the log looks
    // at the file.
    std::ofstream old(dir_ / "big.log", std::ios::binary);
    old << std::string(10000, 'o') << '\n';
  }
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("big", kLayerCount, kLayers), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "fresh", kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);
  // The old text has no valid record prefix, so Body would report a failure if the new record had
  // been appended to it.
  EXPECT_EQ(Bodies(dir_ / "big.log"), std::vector<std::string>{"HDA OPC I/F -> Access Lib: fresh"});
  // 10000 letters and one line feed: the old file is moved whole, neither cut down to the cap nor
  // split.
  EXPECT_EQ(fs::file_size(dir_ / "big.log.1"), 10001u);
  EXPECT_FALSE(fs::exists(dir_ / "big.log.2"));
}

TEST_F(LogTest, LongTextsAndNamesAreCutWithinOneLine) {
  const std::string longText(5000, 'x');
  // The text limit is 2000 bytes. Here the two-byte character takes bytes 2000 and 2001, so a
  // plain cut would leave half of it; it has to be dropped, which leaves 1999 bytes.
  const std::string cutInsideChar = std::string(1999, 'a') + "\xC3\xA9" "zzz";
  // One byte shorter before the character, so it ends exactly at byte 2000 and must be kept whole.
  const std::string wholeCharAtEnd = std::string(1998, 'b') + "\xC3\xA9" "zzz";
  // The line break turns into one space and counts towards the limit: 1500 + 1 + 499 = 2000, so
  // 499 of the letters d remain.
  const std::string withBreaks = std::string(1500, 'c') + "\n" + std::string(1500, 'd');
  const std::string longName(3000, 'n');

  CQRVSLogEx log;
  ASSERT_EQ(log.Create("long", kLayerCount, kLayers), S_OK);
  log.PutLogString(3, kAccessLib, "%s", longText.c_str());
  log.PutLogString(3, kAccessLib, "%s", cutInsideChar.c_str());
  log.PutLogString(3, kAccessLib, "%s", wholeCharAtEnd.c_str());
  log.PutLogString(3, kAccessLib, "%s", withBreaks.c_str());
  log.PutLog(3, kAccessLib, kOpcIf, longName.c_str(), kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);

  const std::vector<std::string> bodies = Bodies(dir_ / "long.log");
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[0], "Access Lib: " + std::string(2000, 'x'));
  EXPECT_EQ(bodies[1], "Access Lib: " + std::string(1999, 'a'));
  EXPECT_EQ(bodies[2], "Access Lib: " + std::string(1998, 'b') + "\xC3\xA9");
  EXPECT_EQ(bodies[3], "Access Lib: " + std::string(1500, 'c') + " " + std::string(499, 'd'));
  // Record names have a limit of their own, 1024 bytes, apart from the 2000 for texts.
  EXPECT_EQ(bodies[4], "Access Lib -> HDA OPC I/F: " + std::string(1024, 'n'));
}

TEST_F(LogTest, TheFileNameIsMadeSafeFromTheLogName) {
  const std::string longName(150, 'a');
  // Slashes, backslashes, spaces and colons become underscores, then leading dots and underscores
  // are dropped, so "../../etc/passwd" ends as etc_passwd. If nothing remains, the name is
  // default. The last row shows the cut at 100 characters before ".log".
  const std::pair<const char*, std::string> cases[] = {
      {"/data/hist1", "data_hist1.log"},
      {"Close", "Close.log"},
      {"MsgHist", "MsgHist.log"},
      {"../../etc/passwd", "etc_passwd.log"},
      {"a b:c\\d", "a_b_c_d.log"},
      {"_.-x", "-x.log"},
      {"//..//", "default.log"},
      {"", "default.log"},
      {nullptr, "default.log"},
      {longName.c_str(), std::string(100, 'a') + ".log"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name ? name : "(null)");
    std::error_code ignored;
    // Empties the directory so that the check below can demand exactly one file. Several rows map
    // to default.log, and a leftover could hide a wrong name.
    fs::remove_all(dir_, ignored);
    CQRVSLogEx log;
    ASSERT_EQ(log.Create(name, kLayerCount, kLayers), S_OK);
    log.PutLog(3, kOpcIf, kAccessLib, "n", kQRVSLogEnd);
    ASSERT_EQ(log.LogClose(), S_OK);
    EXPECT_EQ(FileNames(dir_), std::vector<std::string>{file});
  }
}

TEST_F(LogTest, TheLogDirectoryAndItsParentsAreCreated) {
  // None of the three levels exists yet, so making just the last one would fail.
  const fs::path nested = root_ / "a" / "b" / "c";
  setenv("QRV_LOG_DIR", nested.string().c_str(), 1);
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("nested", kLayerCount, kLayers), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "n", kQRVSLogEnd);
  ASSERT_EQ(log.LogClose(), S_OK);
  EXPECT_EQ(Lines(nested / "nested.log").size(), 1u);
}

// Without QRV_LOG_DIR the logs go to the user's own state directory, made
// private; nothing goes to the shared temporary directory.
TEST_F(LogTest, TheDefaultDirectoryIsTheUsersStateDirectory) {
  qrktest::EnvGuard xdg{"XDG_STATE_HOME"}, home{"HOME"}, tmp{"TMPDIR"}, local{"LOCALAPPDATA"};
  // The fixture has set this variable, and it would take precedence over the default location
  // under test.
  unsetenv("QRV_LOG_DIR");
  struct Case {
    const char* name;
    const char* stateHome;  // XDG_STATE_HOME below root_; null: unset
    bool absolute;          // root_ / stateHome, else stateHome as it is
    fs::path expected;      // below root_
    std::vector<fs::path> made;  // directories the log makes, below root_
  };
#if defined(_WIN32)
  const std::vector<Case> cases = {
      {"the local application data folder", nullptr, false, "local/qrvlog", {"local/qrvlog"}},
  };
#else
  // The last two cases lead to the same directory as the relative path does. Their lists are empty
  // because home/.local and home/.local/state already exist by then.
  const std::vector<Case> cases = {
      {"XDG_STATE_HOME", "xdg", true, "xdg/qrvlog", {"xdg", "xdg/qrvlog"}},
      {"XDG_STATE_HOME ending in a slash", "xdg2/", true, "xdg2/qrvlog", {"xdg2", "xdg2/qrvlog"}},
      {"a relative XDG_STATE_HOME is ignored", "relative/state", false, "home/.local/state/qrvlog",
       {"home/.local", "home/.local/state", "home/.local/state/qrvlog"}},
      {"an empty XDG_STATE_HOME", "", false, "home/.local/state/qrvlog", {}},
      {"no XDG_STATE_HOME", nullptr, false, "home/.local/state/qrvlog", {}},
  };
#endif
  // Made by the test itself, so home is not in any case's list and its permissions are not
  // checked.
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "local");
  setenv("HOME", (root_ / "home").string().c_str(), 1);
  setenv("TMPDIR", (root_ / "tmp").string().c_str(), 1);
  setenv("LOCALAPPDATA", (root_ / "local").string().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stateHome == nullptr) {
      unsetenv("XDG_STATE_HOME");
    } else {
      // The temporary string lives until the end of the full expression, so the pointer stays
      // valid for the setenv call, which copies the value.
      setenv("XDG_STATE_HOME", c.absolute ? (root_.string() + "/" + c.stateHome).c_str() : c.stateHome, 1);
    }
    CQRVSLogEx log;
    ASSERT_EQ(log.Create("state", kLayerCount, kLayers), S_OK);
    log.PutLog(3, kOpcIf, kAccessLib, "n", kQRVSLogEnd);
    ASSERT_EQ(log.LogClose(), S_OK);
    EXPECT_EQ(Lines(root_ / c.expected / "state.log").size(), 1u);
#if !defined(_WIN32)
    for (const fs::path& dir : c.made) {
      // Exactly read, write and search for the owner, with nothing for group or others. Parents
      // that the log had to make are held to the same rule.
      EXPECT_EQ(fs::status(root_ / dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    }
#endif
    // Later cases share this directory and Create appends, so a file left behind would raise their
    // line count to 2.
    fs::remove_all(root_ / c.expected);
  }
  // TMPDIR pointed here through all the cases, so any file or directory in it would mean the log
  // had fallen back to temporary storage.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

#if !defined(_WIN32)
// The error report of the calling thread, as the error reports keep it.
std::string LastErrorText() {
  char text[4096];
  QRVGetLastErrorText(text, sizeof text);
  return text;
}

// The *.log and qrverror.log files anywhere below `dir`.
std::vector<std::string> LogFilesBelow(const fs::path& dir) {
  std::vector<std::string> found;
  // The iterator does not follow directory links. A file written through a link is still found
  // when the link's target lies below `dir` itself.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // Searches for ".log" anywhere in the name, so rotated files such as trace.log.1 count as
    // well.
    if (name.find(".log") != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// A directory that belongs to another user: as root one made and given
// away, otherwise the root directory.
fs::path AnotherUsersDirectory(const fs::path& root) {
  // Without root rights a directory cannot be given away, so the test uses one that already
  // belongs to root.
  if (geteuid() != 0) return "/";
  const fs::path dir = root / "theirs";
  fs::create_directories(dir);
  EXPECT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  return dir;
}

// A directory that others could use to read the trace or plant files in it
// is refused: no file is opened, the records go nowhere, and one error
// report says why. A directory chosen by QRV_LOG_DIR may be shared with its
// group; the default one may not.
TEST_F(LogTest, DirectoriesOthersCouldUseAreRefused) {
  qrktest::EnvGuard xdg{"XDG_STATE_HOME"};
  // Link target owned by the user running the test, so those cases can be refused for being links
  // and not for their owner.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  setenv("XDG_STATE_HOME", (root_ / "xdg").string().c_str(), 1);
  const fs::path defaultDir = root_ / "xdg" / "qrvlog";
  auto withMode = [](const fs::path& dir, fs::perms mode) {
    fs::create_directories(dir);
    // Set separately because the mode of a newly made directory is narrowed by the process umask,
    // which would take away the very bits under test.
    fs::permissions(dir, mode);
    return dir;
  };
  auto linkTo = [](const fs::path& target, const fs::path& link) {
    // The parent has to be made anew for the default directory, since root_/xdg is removed after
    // each case.
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    return link;
  };
  using P = fs::perms;
  struct Case {
    const char* name;
    // A function rather than a ready path: several cases put different things at the same default
    // directory, so each must be built just before its own run.
    std::function<fs::path()> make;  // the directory, made as the case needs it
    bool chosen;                     // named by QRV_LOG_DIR, else the default
    const char* refusal;             // null: the directory is used
  };
  // The accepted case has to stay last. It leaves root_/shared/trace.log behind, and the refused
  // cases check that no log file exists anywhere below root_.
  const Case cases[] = {
      {"a chosen link to the user's own directory", [&] { return linkTo(outside, root_ / "link"); }, true,
       "the log directory is a link"},
      {"the default directory a link", [&] { return linkTo(outside, defaultDir); }, false,
       "the log directory is a link"},
      {"a dangling link", [&] { return linkTo(root_ / "nowhere", root_ / "dangling"); }, true,
       "the log directory is a link"},
      {"chosen, writable by every user", [&] { return withMode(root_ / "open", P::all); }, true,
       "the log directory is writable by every user"},
      {"the default, writable by every user", [&] { return withMode(defaultDir, P::all); }, false,
       "the log directory is writable by every user"},
      {"the default, writable by its group", [&] { return withMode(defaultDir, P::owner_all | P::group_all); },
       false, "the default log directory is writable by its group"},
      {"another user's", [&] { return AnotherUsersDirectory(root_); }, true,
       "the log directory belongs to another user"},
      {"chosen, writable by its group", [&] { return withMode(root_ / "shared", P::owner_all | P::group_all); },
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = c.make();
    if (c.chosen) {
      setenv("QRV_LOG_DIR", dir.string().c_str(), 1);
    } else {
      unsetenv("QRV_LOG_DIR");
    }
    CQRVSLogEx log;
    const HRESULT created = log.Create("trace", kLayerCount, kLayers);
    const bool enabled = log.Enabled(3);
    // Written after a refused Create as well, to show that the record is dropped and opens no file
    // by itself.
    log.PutLog(3, kOpcIf, kAccessLib, "kept or dropped", kQRVSLogEnd);
    if (c.refusal == nullptr) {
      EXPECT_EQ(created, S_OK);
      EXPECT_EQ(log.LogClose(), S_OK);
      EXPECT_EQ(Lines(dir / "trace.log").size(), 1u);
    } else {
      EXPECT_EQ(created, static_cast<HRESULT>(0x80070005u));
      EXPECT_FALSE(enabled);
      EXPECT_EQ(QRVGetLastErrorCode(), static_cast<HRESULT>(0x80070005u));
      EXPECT_EQ(LastErrorText(), std::string("trace log refused: ") + c.refusal + "; its records are dropped");
      EXPECT_EQ(LogFilesBelow(root_), std::vector<std::string>{});
      // Without root rights the foreign directory is "/", which the search below root_ does not
      // cover.
      EXPECT_FALSE(fs::exists("/trace.log"));
    }
    // Clears the default directory for the next case. Where it is a link, the link is removed and
    // its target is left alone.
    fs::remove_all(root_ / "xdg");
  }
}

// A log file in the directory that is not the user's own regular file is
// not opened: a link is not followed, a FIFO is not waited on. The report
// goes to the error log of the directory, once, also when a log reopened
// after LogClose meets such a file.
TEST_F(LogTest, LogFilesOthersCouldUseAreRefused) {
  const fs::path outside = root_ / "outside.txt";
  struct Case {
    const char* name;
    // Returns void so that the ASSERT macros can be used inside; a failure there leaves the
    // function but not the test.
    std::function<void(const fs::path&)> plant;  // puts the entry at the log file's place
    const char* refusal;
  };
  std::vector<Case> cases = {
      {"a link", [&](const fs::path& file) { fs::create_symlink(outside, file); }, "the log file is a link"},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "the log file is not a regular file"},
      {"a directory", [](const fs::path& file) { fs::create_directory(file); },
       "the log file is not a regular file"},
  };
  // Giving a file to another user takes root rights, so this case is added just when they are
  // present.
  if (geteuid() == 0) {
    cases.push_back({"another user's file",
                     [](const fs::path& file) {
                       { std::ofstream(file) << ""; }
                       ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
                     },
                     "the log file belongs to another user"});
  }
  const std::string report = " error=4915201 code=0x80070005 ";
  for (const Case& c : cases) {
    // Each entry is met in two ways: already present when Create opens the file, and put there
    // after a close, so that the next record meets it.
    for (bool atReopen : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (atReopen ? ", met by a reopen" : ", met by Create"));
      fs::remove_all(dir_);
      { std::ofstream(outside, std::ios::trunc) << "outside\n"; }
      fs::create_directories(dir_);
      // Rules out the directory's own mode as a reason for refusal, so that the log file is what
      // is judged.
      fs::permissions(dir_, fs::perms::owner_all);
      const fs::path file = dir_ / "trace.log";
      CQRVSLogEx log;
      if (atReopen) {
        ASSERT_EQ(log.Create("trace", kLayerCount, kLayers), S_OK);
        ASSERT_EQ(log.LogClose(), S_OK);
        // Create has just made the real file, and the planted entry needs its name free.
        fs::remove(file);
        c.plant(file);
        // Five records, yet one report is expected below: the refusal must not be reported again
        // for every dropped record.
        for (int i = 0; i < 5; ++i) log.PutLog(3, kOpcIf, kAccessLib, "dropped", kQRVSLogEnd);
        EXPECT_EQ(log.LogClose(), S_FALSE);  // never reopened
      } else {
        c.plant(file);
        EXPECT_EQ(log.Create("trace", kLayerCount, kLayers), static_cast<HRESULT>(0x80070005u));
        log.PutLog(3, kOpcIf, kAccessLib, "dropped", kQRVSLogEnd);
      }
      // A write or truncation through the planted link would have changed this text.
      EXPECT_EQ(Slurp(outside), "outside\n");
      const std::vector<std::string> reports = Lines(dir_ / "qrverror.log");
      ASSERT_EQ(reports.size(), 1u);
      // The report carries the full path of the refused file followed by ":0", then the reason.
      // Prefix fields before the error number are not compared.
      EXPECT_NE(reports[0].find(report + file.string() + ":0 trace log refused: " + c.refusal +
                                "; its records are dropped"),
                std::string::npos)
          << reports[0];
    }
  }
}

// The log keeps to the directory it checked: a directory swapped for a link
// later does not take the files a rotation makes.
TEST_F(LogTest, ARotationStaysInTheDirectoryThatWasChecked) {
  setenv("QRV_LOG_MAX_BYTES", "4096", 1);
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  CQRVSLogEx log;
  ASSERT_EQ(log.Create("swap", kLayerCount, kLayers), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "before", kQRVSLogEnd);
  const fs::path moved = root_ / "moved";
  // The log is open at this moment, so its file moves along with the directory, while the old path
  // is taken over by a link to `outside`.
  fs::rename(dir_, moved);
  fs::create_directory_symlink(outside, dir_);
  const std::string text(1000, 'x');
  // Each record takes a little over 1000 bytes, so three fit under the cap of 4096 and a fourth
  // does not. Twelve of them force several rotations after the swap.
  for (int i = 0; i < 12; ++i) log.PutLogString(3, kAccessLib, "%s", text.c_str());
  ASSERT_EQ(log.LogClose(), S_OK);
  EXPECT_TRUE(fs::is_empty(outside));
  // The rotated files must appear in the moved directory. With QRV_LOG_FILES unset three files are
  // kept, although the records would fill four.
  EXPECT_EQ(FileNames(moved), (std::vector<std::string>{"swap.log", "swap.log.1", "swap.log.2"}));
}
#endif

TEST_F(LogTest, CreateFailsWhenTheFileCannotBeOpened) {
  const fs::path blocker = root_ / "blocker";
  { std::ofstream(blocker, std::ios::binary) << "a file, not a directory\n"; }
  fs::create_directories(root_ / "ok");
  fs::create_directories(root_ / "ok" / "taken.log");  // a directory where the file belongs
  struct Case {
    fs::path dir;
    const char* name;
  };
  // The cases are a directory whose parent is a plain file, a plain file in place of the
  // directory, and a usable directory where the log file's name is taken.
  std::vector<Case> cases = {{blocker / "sub", "x"}, {blocker, "x"}, {root_ / "ok", "taken"}};
  if (geteuid() != 0) {  // permissions do not stop root
    fs::create_directories(root_ / "readonly");
    // Readable and searchable but not writable, so the directory itself passes and making the file
    // fails.
    fs::permissions(root_ / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({root_ / "readonly", "x"});
  }
  // One object goes through all the failures and is then used successfully, so a failed Create
  // must not leave it unusable.
  CQRVSLogEx log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string() + " " + c.name);
    setenv("QRV_LOG_DIR", c.dir.string().c_str(), 1);
    const HRESULT created = log.Create(c.name, kLayerCount, kLayers);
    EXPECT_TRUE(FAILED(created)) << std::hex << created;
    EXPECT_FALSE(log.Enabled(3));
    log.PutLog(3, kOpcIf, kAccessLib, "dropped", kQRVSLogEnd);
  }
  EXPECT_EQ(Slurp(blocker), "a file, not a directory\n");

  // The same object opens once the directory is usable.
  setenv("QRV_LOG_DIR", dir_.string().c_str(), 1);
  EXPECT_EQ(log.LogClose(), S_FALSE);  // nothing was open
  ASSERT_EQ(log.Create("fine", kLayerCount, kLayers), S_OK);
  log.PutLog(3, kOpcIf, kAccessLib, "kept", kQRVSLogEnd);
  EXPECT_EQ(log.LogClose(), S_OK);
  EXPECT_EQ(Bodies(dir_ / "fine.log"), std::vector<std::string>{"HDA OPC I/F -> Access Lib: kept"});
  // Also shows that the records dropped during the failures were not kept back and written
  // elsewhere later.
  EXPECT_EQ(FileNames(dir_), std::vector<std::string>{"fine.log"});
}

TEST_F(LogTest, CreateRefusesABadLayerTable) {
  // One row more than the largest accepted table of 64. The rows share one id, so the success
  // below also shows that duplicate ids are accepted.
  std::vector<_QRVSLogLayerInf> table(65, _QRVSLogLayerInf{0x01000000, "L"});
  CQRVSLogEx log;
  EXPECT_EQ(log.Create("bad", 2, nullptr), E_INVALIDARG);
  // The pointer is valid here and in the next call, so the count alone is the reason for the
  // refusal.
  EXPECT_EQ(log.Create("bad", -1, table.data()), E_INVALIDARG);
  EXPECT_EQ(log.Create("bad", 65, table.data()), E_INVALIDARG);
  // None of the refused calls may have opened a file.
  EXPECT_EQ(log.LogClose(), S_FALSE);
  ASSERT_EQ(log.Create("bad", 64, table.data()), S_OK);
  EXPECT_EQ(log.LogClose(), S_OK);
}

}  // namespace
