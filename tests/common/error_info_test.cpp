// Error reports: the error log line and the calling thread's last error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QRVCommon.h"
#include "QRVErrorInfo.h"
#include "env_guard.h"
#include "temp_dir.h"
#include "utc_time.h"

namespace fs = std::filesystem;

namespace {

// Exercises error reporting end to end: a single _QRVSetError call should append a line to
// qrverror.log and also become the calling thread's last error, which QRVGetLastErrorCode and
// QRVGetLastErrorText read back. The fixture directs the log into a scratch directory through
// QRV_LOG_DIR; a test makes its reports, splits the log with Lines and matches the result against
// kLine. The environment is shared by the whole process, so the variables must be set before the
// first report of a test. A log that does not exist reads as no lines, so the line-count checks
// catch a report that was never written.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<std::string> lines;
  if (all.empty()) return lines;
  EXPECT_EQ(all.back(), '\n') << path << " ends in the middle of a line";
  size_t begin = 0;
  while (begin < all.size()) {
    size_t end = all.find('\n', begin);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The buffer is larger than the 2000 characters a stored text is cut to, so the copy is whole and
// the returned length can be ignored.
std::string LastText() {
  char buffer[4096];
  QRVGetLastErrorText(buffer, sizeof(buffer));
  return buffer;
}

// Groups: 1 the UTC stamp, 2 the thread id, 3 the error number in decimal, 4 the HRESULT as eight
// upper-case hex digits, 5 the source, line and text. The dot matches neither CR nor LF, so a
// carriage return left in a text fails the match.
const std::regex kLine(
    R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) tid=(\d+) error=(\d+) code=(0x[0-9A-F]{8}) (.*)$)");

class ErrorInfoTest : public ::testing::Test {
 protected:
  // A cap inherited from the caller's environment could rotate the log in the middle of a test, so
  // it is cleared here.
  void SetUp() override {
    setenv("QRV_LOG_DIR", dir_.string().c_str(), 1);
    unsetenv("QRV_LOG_MAX_BYTES");
  }
  void TearDown() override {
    unsetenv("QRV_LOG_DIR");
    unsetenv("QRV_LOG_MAX_BYTES");
  }
  // The order of these members matters: root_ is built from temp_, and dir_ from root_. Nothing
  // here creates dir_, so reading a log from it also shows that the report made both missing
  // levels.
  qrktest::TempDir temp_{"qrverr"};
  fs::path root_{temp_.path()};
  fs::path dir_{root_ / "logs" / "nested"};
};

TEST_F(ErrorInfoTest, AReportIsOneLogLineAndTheThreadsLastError) {
  const time_t before = qrktest::NowSeconds();
  _QRVSetError(8546, "OPCHDA/libQRKHDADataAccess/libQRKHDAMsgDataAccess", 761, E_INVALIDARG,
               "Bat Message");
  const time_t after = qrktest::NowSeconds();

  const std::vector<std::string> lines = Lines(dir_ / "qrverror.log");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[2].str(), std::to_string(QRKCurrentThreadId()));
  EXPECT_EQ(m[3].str(), "8546");
  EXPECT_EQ(m[4].str(), "0x80070057");
  EXPECT_EQ(m[5].str(), "OPCHDA/libQRKHDADataAccess/libQRKHDAMsgDataAccess:761 Bat Message");
  // The stamp is compared in whole seconds, taken before and after the call, so the test does not
  // depend on how long the report takes.
  time_t stamp = 0;
  ASSERT_TRUE(qrktest::ParseUtcStamp(m[1].str(), &stamp)) << m[1].str();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  EXPECT_EQ(QRVGetLastErrorCode(), E_INVALIDARG);
  EXPECT_EQ(LastText(), "Bat Message");
  // A short buffer gets a cut, terminated copy and the full length.
  char small[4] = {'x', 'x', 'x', 'x'};
  // "Bat Message" has 11 characters; four bytes hold "Bat" and the terminator, which must come
  // from the call because the buffer was filled with 'x'.
  EXPECT_EQ(QRVGetLastErrorText(small, sizeof(small)), 11u);
  EXPECT_EQ(std::string(small), "Bat");
  EXPECT_EQ(QRVGetLastErrorText(nullptr, 0), 11u);
}

// The error log lives in the trace log's directory and is checked as it
// is: without QRV_LOG_DIR the user's state directory; a directory others
// could use gets no line (the thread's last error still has the report).
TEST_F(ErrorInfoTest, TheErrorLogGoesOnlyWhereTheTraceLogMay) {
  // HOME differs from XDG_STATE_HOME so that a line written to the wrong default shows up below
  // home.
  qrktest::EnvGuard xdg{"XDG_STATE_HOME"}, home{"HOME"}, local{"LOCALAPPDATA"};
  setenv("XDG_STATE_HOME", (root_ / "state").string().c_str(), 1);
  setenv("LOCALAPPDATA", (root_ / "state").string().c_str(), 1);  // the default on Windows
  setenv("HOME", (root_ / "home").string().c_str(), 1);
  const fs::path target = root_ / "target";
  fs::create_directories(target);
  struct Case {
    const char* name;
    const char* logDir;    // QRV_LOG_DIR below root_; null: unset
    fs::path file;         // where the line goes, below root_; empty: nowhere
  };
  std::vector<Case> cases = {
      {"the user's state directory", nullptr, "state/qrvlog/qrverror.log"},
      {"a chosen directory", "chosen", "chosen/qrverror.log"},
  };
#if !defined(_WIN32)
  fs::create_directory_symlink(target, root_ / "link");
  fs::create_directories(root_ / "open");
  // The directory exists and can be written to, so a missing log there means a refusal and not a
  // failed write.
  fs::permissions(root_ / "open", fs::perms::all);
  cases.push_back({"a link", "link", ""});
  cases.push_back({"a directory writable by every user", "open", ""});
#endif
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logDir == nullptr) {
      unsetenv("QRV_LOG_DIR");
    } else {
      setenv("QRV_LOG_DIR", (root_ / c.logDir).string().c_str(), 1);
    }
    // A new number per case keeps the previous case's text from passing as this one's last error.
    const std::string text = "report " + std::to_string(++id);
    _QRVSetError(static_cast<DWORD>(id), "where.cpp", 1, E_FAIL, text.c_str());
    EXPECT_EQ(LastText(), text);
    if (!c.file.empty()) {
      const std::vector<std::string> lines = Lines(root_ / c.file);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("where.cpp:1 " + text), std::string::npos) << lines[0];
    }
  }
  // Had the link been followed, the log would have appeared in its target.
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(root_ / "open" / "qrverror.log"));
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local"));
}

TEST_F(ErrorInfoTest, NullAndMultiLineTextsStayOneLine) {
  _QRVSetError(1, nullptr, 0, E_FAIL, nullptr);
  EXPECT_EQ(QRVGetLastErrorCode(), E_FAIL);
  // The last error turns a null text into an empty one, while the log line below spells it
  // "(null)".
  EXPECT_EQ(LastText(), "");
  _QRVSetError(2, "src\nfile.cpp", -4, static_cast<HRESULT>(0x27216005), "two\nlines\r\n");
  // Each CR or LF becomes one blank, so the final "\r\n" leaves two blanks and the length stays
  // the same.
  EXPECT_EQ(LastText(), "two lines  ");
  const std::string longText(3000, 't');
  _QRVSetError(3, "s", 1, S_OK, longText.c_str());
  EXPECT_EQ(QRVGetLastErrorText(nullptr, 0), 2000u);

  const std::vector<std::string> lines = Lines(dir_ / "qrverror.log");
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[3].str() + " " + m[4].str() + " " + m[5].str(), "1 0x80004005 (null):0 (null)");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[3].str() + " " + m[4].str() + " " + m[5].str(),
            "2 0x27216005 src file.cpp:-4 two lines  ");
  ASSERT_TRUE(std::regex_match(lines[2], m, kLine)) << lines[2];
  EXPECT_EQ(m[5].str(), "s:1 " + std::string(2000, 't'));
}

TEST_F(ErrorInfoTest, TheLastErrorBelongsToEachThread) {
  _QRVSetError(10, "main.cpp", 1, E_INVALIDARG, "main thread");
  // The starting values are the opposite of what is expected, so a value the thread never stored
  // fails the checks. They are compared after the join, when the other thread can no longer write
  // them.
  HRESULT otherBefore = E_FAIL;
  std::string otherTextBefore = "unset";
  HRESULT otherAfter = S_OK;
  std::string otherTextAfter;
  std::thread other([&] {
    otherBefore = QRVGetLastErrorCode();
    otherTextBefore = LastText();
    _QRVSetError(11, "other.cpp", 2, E_OUTOFMEMORY, "other thread");
    otherAfter = QRVGetLastErrorCode();
    otherTextAfter = LastText();
  });
  other.join();
  EXPECT_EQ(otherBefore, S_OK);
  EXPECT_EQ(otherTextBefore, "");
  EXPECT_EQ(otherAfter, E_OUTOFMEMORY);
  EXPECT_EQ(otherTextAfter, "other thread");
  EXPECT_EQ(QRVGetLastErrorCode(), E_INVALIDARG);
  EXPECT_EQ(LastText(), "main thread");
  // The last error is per thread, but the log is shared: both reports are in it.
  EXPECT_EQ(Lines(dir_ / "qrverror.log").size(), 2u);
}

TEST_F(ErrorInfoTest, TheErrorLogStaysUnderItsCap) {
  setenv("QRV_LOG_MAX_BYTES", "4096", 1);
  constexpr int kReports = 300;  // about 25 KB of lines
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kReports / 3; ++i) {
        const std::string text = "report " + std::to_string(t) + " " + std::to_string(i);
        _QRVSetError(static_cast<DWORD>(t), "cap.cpp", i, E_FAIL, text.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Made after the joins, so this must be the last line of the current file even if it triggers a
  // rotation itself.
  _QRVSetError(99, "cap.cpp", 0, E_FAIL, "the last one");

  const fs::path current = dir_ / "qrverror.log";
  const fs::path previous = dir_ / "qrverror.log.1";
  EXPECT_LE(fs::file_size(current), 4096u);
  // file_size throws when the file is missing, so this also proves that the log was rotated at
  // least once.
  EXPECT_LE(fs::file_size(previous), 4096u);
  EXPECT_FALSE(fs::exists(dir_ / "qrverror.log.2"));
  const std::vector<std::string> lines = Lines(current);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("cap.cpp:0 the last one"), std::string::npos) << lines.back();
  for (const fs::path& file : {current, previous}) {
    // A line torn by a rotation or mixed with another thread's would not match.
    for (const std::string& line : Lines(file)) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
}

}  // namespace
