// `qhda export -f influx` written into a real InfluxDB 1.x and read back:
// items whose IDs hold spaces, commas, equals signs and quotes, a name with
// backslashes, texts with quotes, backslashes and line breaks, every value
// type, compared value for value. The server is the influxd on PATH
// (Debian's influxdb package), started on a free loopback port with its
// files in a temporary directory and stopped by its pid on every way out of
// the test; without influxd the test is skipped and says why.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_qhda.h"
#include "temp_dir.h"

namespace {

using qhdatest::Outcome;
using qhdatest::ShellQuote;
using qhdatest::Slurp;
using Json = nlohmann::json;

std::string FindInfluxd() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/usr/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/influxd";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A loopback port nothing listens on now (the server may still lose it to
// another program before it binds; Start then tries another).
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

struct HttpReply {
  long status = 0;  // 0: no answer (error says why)
  std::string body;
  std::string error;
};

size_t Collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One request with bounded waits; a POST when `post` is given. No proxy,
// whatever the environment says: the server is on this machine.
HttpReply Http(const std::string& url, const std::string* post = nullptr, long timeout_seconds = 20) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (post != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(code);
  }
  curl_easy_cleanup(curl);
  return reply;
}

std::string UrlEscape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

// influxd with its files under `dir`, serving HTTP on 127.0.0.1 only; no
// usage reports, no monitor database, no subscriptions, no continuous
// queries. The backup service cannot be turned off in 1.x: it gets an
// ephemeral loopback port. Stopped by its pid when the object goes (an
// assertion that fails returns from the test and so stops it too); if this
// process dies first, the kernel kills the server (PR_SET_PDEATHSIG).
class InfluxServer {
 public:
  InfluxServer(std::string influxd, std::string dir) : influxd_(std::move(influxd)), dir_(std::move(dir)) {}
  ~InfluxServer() { Stop(); }
  InfluxServer(const InfluxServer&) = delete;
  InfluxServer& operator=(const InfluxServer&) = delete;

  // Starts the server and waits (at most 30 s an attempt) for /ping; a
  // port taken meanwhile is retried on another. False with *why otherwise.
  bool Start(std::string* why) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = FreeLoopbackPort();
      if (port == 0) {
        *why = "no free loopback port";
        return false;
      }
      base_ = "http://127.0.0.1:" + std::to_string(port);
      WriteConfig(port);
      if (!Spawn(why)) return false;
      if (WaitForPing(why)) return true;
      Stop();
      if (Slurp(log_).find("address already in use") == std::string::npos) return false;
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }

  const std::string& base() const { return base_; }
  std::string log() const { return Slurp(log_); }

 private:
  void WriteConfig(int port) {
    config_ = dir_ + "/influxdb.conf";
    log_ = dir_ + "/influxd.log";
    std::ofstream(config_) << "reporting-disabled = true\n"
                              "bind-address = \"127.0.0.1:0\"\n"
                              "[meta]\n  dir = \""
                           << dir_ << "/meta\"\n"
                           << "[data]\n  dir = \"" << dir_ << "/data\"\n  wal-dir = \"" << dir_
                           << "/wal\"\n  query-log-enabled = false\n"
                              "[monitor]\n  store-enabled = false\n"
                              "[subscriber]\n  enabled = false\n"
                              "[continuous_queries]\n  enabled = false\n"
                              "[http]\n  bind-address = \"127.0.0.1:"
                           << port
                           << "\"\n  log-enabled = false\n  pprof-enabled = false\n"
                              "[logging]\n  level = \"warn\"\n  suppress-logo = true\n";
  }

  bool Spawn(std::string* why) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      *why = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the test died before the line above
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, STDIN_FILENO);
      execl(influxd_.c_str(), "influxd", "run", "-config", config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return true;
  }

  bool WaitForPing(std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "influxd exited before it answered; its log:\n" + Slurp(log_);
        return false;
      }
      if (Http(base_ + "/ping", nullptr, 2).status == 204) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *why = "influxd did not answer /ping within 30 s; its log:\n" + Slurp(log_);
    return false;
  }

  std::string influxd_;
  std::string dir_;
  std::string config_;
  std::string log_;
  std::string base_;
  pid_t pid_ = -1;
};

// A measurement's name as an InfluxQL identifier.
std::string Identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Row {
  int64_t time = 0;  // seconds since 1970
  std::string quality;
  Json value;
  bool operator==(const Row& other) const {
    return time == other.time && quality == other.quality && value == other.value;
  }
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.time << " " << row.quality << " " << row.value.dump();
}

// One item of the store: its configuration line, the CSV imported into it
// and what InfluxDB must give back under `measurement`.
struct ItemCase {
  std::string id;
  std::string config;  // type and sizes
  std::string csv;
  std::string measurement;  // --measurement when it differs from the ID
  std::vector<Row> expected;
  size_t left_out = 0;
};

constexpr int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z

class QhdaInflux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  Outcome Qhda(const std::string& args) const {
    return qhdatest::RunQhda("", "--store " + ShellQuote(dir_.join("store")) + " " + args, dir_.path());
  }

  // Rows of one measurement, times in seconds.
  std::vector<Row> Query(const InfluxServer& server, const std::string& measurement, std::string* error) const {
    const HttpReply reply = Http(server.base() + "/query?db=qhda&epoch=s&q=" +
                                 UrlEscape("SELECT \"quality\", \"value\" FROM " + Identifier(measurement)));
    std::vector<Row> rows;
    if (reply.status != 200) {
      *error = std::to_string(reply.status) + " " + reply.error + " " + reply.body;
      return rows;
    }
    const Json doc = Json::parse(reply.body);
    const Json& series = doc["results"][0]["series"];
    if (!series.is_array() || series.empty()) {
      *error = "no series: " + reply.body;
      return rows;
    }
    for (const Json& v : series[0]["values"]) rows.push_back(Row{v[0].get<int64_t>(), v[1].get<std::string>(), v[2]});
    return rows;
  }

  qrktest::TempDir dir_{"qhda-influx"};
};

std::string Lines(const std::vector<std::pair<int, std::string>>& values) {
  std::string csv;
  for (const auto& [minute, rest] : values) {
    const int64_t t = kT0 + 60 * minute;
    char time[32];
    std::snprintf(time, sizeof time, "2026-12-22T%02d:%02d:00Z", static_cast<int>(t / 3600 % 24),
                  static_cast<int>(t / 60 % 60));
    csv += std::string(time) + "," + rest + "\n";
  }
  return csv;
}

TEST_F(QhdaInflux, ExportedLinesReadBackValueForValue) {
  const std::string influxd = FindInfluxd();
  if (influxd.empty()) {
    GTEST_SKIP() << "influxd is not on PATH (Debian's influxdb package): the export is not written into a real "
                    "InfluxDB";
  }
  const std::vector<ItemCase> items = {
      {"Pump 3,State=on", "R8 100",
       Lines({{0, "1.5,good"}, {1, "5.140000000000001,bad"}, {2, "-1e-05,uncertain:last-usable"}, {3, "1e+300"}}),
       "",
       {{kT0, "good", 1.5},
        {kT0 + 60, "bad", 5.140000000000001},
        {kT0 + 120, "uncertain:last-usable", -1e-05},
        {kT0 + 180, "good", 1e300}}},
      // An R4 reads back as its short decimal, not the widened float.
      {"Tank \"A\" Level", "R4 100", Lines({{0, "1.78"}, {1, "0.1"}, {2, "3.4e+38"}}), "",
       {{kT0, "good", 1.78}, {kT0 + 60, "good", 0.1}, {kT0 + 120, "good", 3.4e38}}},
      {"Counter = total, all", "I8 100", Lines({{0, "-9223372036854775808"}, {1, "42"}}), "",
       {{kT0, "good", std::numeric_limits<int64_t>::min()}, {kT0 + 60, "good", 42}}},
      // 1.x has no unsigned integers: the one above 2^63-1 is left out.
      {"Raw counts", "UI8 100", Lines({{0, "9223372036854775807"}, {1, "18446744073709551615"}, {2, "7"}}), "",
       {{kT0, "good", std::numeric_limits<int64_t>::max()}, {kT0 + 120, "good", 7}}, 1},
      {"Door open", "BOOL 100", Lines({{0, "true"}, {1, "false,bad"}}), "",
       {{kT0, "good", true}, {kT0 + 60, "bad", false}}},
      {"Batch, \"name\"", "BSTR 100 40",
       Lines({{0, "\"say \"\"hi\"\", a=b\""}, {1, "\"C:\\dir\\ , = x\""}, {2, "\"two\nlines\nthree\""},
              {3, "\"ends with \\\""}, {4, "\"\""}}),
       "",
       {{kT0, "good", "say \"hi\", a=b"},
        {kT0 + 60, "good", "C:\\dir\\ , = x"},
        {kT0 + 120, "good", "two\nlines\nthree"},
        {kT0 + 180, "good", "ends with \\"},
        {kT0 + 240, "good", ""}}},
      {" leading space", "R8 100", Lines({{0, "3"}}), "", {{kT0, "good", 3.0}}},
      // A leading '#' would make every line a comment: named otherwise (and
      // item IDs cannot hold backslashes, so the name brings them).
      {"#4 Valve", "R8 100", Lines({{0, "2.5"}}), "C:\\Plant\\Valve #4, main", {{kT0, "good", 2.5}}},
  };

  std::string config;
  for (const ItemCase& item : items) {
    std::string quoted;
    for (char c : item.id) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    config += "item 60 \"" + quoted + "\" " + item.config + "\n";
  }
  std::ofstream(dir_.join("items.conf")) << config;
  const Outcome init = Qhda("init --config " + ShellQuote(dir_.join("items.conf")));
  ASSERT_EQ(init.code, 0) << init.both();

  std::string lines;
  for (const ItemCase& item : items) {
    SCOPED_TRACE(item.id);
    const std::string csv = dir_.join("values.csv");
    std::ofstream(csv, std::ios::binary) << item.csv;
    const Outcome imported = Qhda("import " + ShellQuote(item.id) + " " + ShellQuote(csv));
    ASSERT_EQ(imported.code, 0) << imported.both();
    std::string args = "export " + ShellQuote(item.id) + " -f influx";
    if (!item.measurement.empty()) {
      // As the item's own name, nothing is written.
      const Outcome refused = Qhda(args);
      EXPECT_EQ(refused.code, 2) << refused.both();
      EXPECT_EQ(refused.out, "");
      EXPECT_NE(refused.err.find("begins with '#'"), std::string::npos) << refused.err;
      args += " --measurement " + ShellQuote(item.measurement);
    }
    const Outcome exported = Qhda(args);
    ASSERT_EQ(exported.code, 0) << exported.both();
    const std::string left_out = std::to_string(item.left_out) + " values left out";
    EXPECT_EQ(exported.err.find(left_out) != std::string::npos, item.left_out > 0) << exported.err;
    lines += exported.out;
  }

  InfluxServer server(influxd, dir_.path());
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  const std::string create = "q=" + UrlEscape("CREATE DATABASE qhda");
  const HttpReply created = Http(server.base() + "/query", &create);
  ASSERT_EQ(created.status, 200) << created.error << created.body;
  const HttpReply written = Http(server.base() + "/write?db=qhda&precision=ns", &lines);
  ASSERT_EQ(written.status, 204) << written.error << written.body << "\n" << lines;

  std::set<std::string> names;
  for (const ItemCase& item : items) {
    const std::string measurement = item.measurement.empty() ? item.id : item.measurement;
    SCOPED_TRACE(measurement);
    names.insert(measurement);
    std::string error;
    EXPECT_EQ(Query(server, measurement, &error), item.expected) << error;
  }
  // Every name read back as it was, and no other (no stray backslash).
  const HttpReply shown = Http(server.base() + "/query?db=qhda&q=" + UrlEscape("SHOW MEASUREMENTS"));
  ASSERT_EQ(shown.status, 200) << shown.error << shown.body;
  std::set<std::string> shown_names;
  const Json shown_doc = Json::parse(shown.body);
  for (const Json& v : shown_doc["results"][0]["series"][0]["values"]) shown_names.insert(v[0].get<std::string>());
  EXPECT_EQ(shown_names, names);

  // Why such names are refused: what escaping could make of them does not
  // read back as them.
  const std::string create_other = "q=" + UrlEscape("CREATE DATABASE other");
  ASSERT_EQ(Http(server.base() + "/query", &create_other).status, 200);
  const std::map<std::string, std::string> attempts = {
      {"\\#4\\ Valve value=1 1797933600", "#4 Valve"},  // an escaped '#' keeps its backslash
      {"\\\tTank value=1 1797933600", "\tTank"},        // so does an escaped tab
      {"a\\=b value=1 1797933600", "a\\=b"},            // a backslash before '=' is dropped
  };
  for (const auto& [line, name] : attempts) {
    SCOPED_TRACE(line);
    ASSERT_EQ(Http(server.base() + "/write?db=other&precision=s", &line).status, 204);
  }
  const HttpReply other = Http(server.base() + "/query?db=other&q=" + UrlEscape("SHOW MEASUREMENTS"));
  ASSERT_EQ(other.status, 200) << other.error;
  std::set<std::string> other_names;
  const Json other_doc = Json::parse(other.body);
  for (const Json& v : other_doc["results"][0]["series"][0]["values"]) other_names.insert(v[0].get<std::string>());
  EXPECT_EQ(other_names.size(), attempts.size()) << other.body;
  for (const auto& [line, name] : attempts) EXPECT_EQ(other_names.count(name), 0u) << name << " read back";
}

}  // namespace
