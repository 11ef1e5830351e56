// A reader in this process that keeps views of trend files across calls, and
// another process that changes a file between its reads (the built qhda
// tool, or a forked writer that keeps its mapping): after every change the
// reader's next read returns exactly what a fresh process (qhda read) reads.
// Each case runs on tmpfs (/dev/shm), where writes through a mapping never
// change a file's times, and on the file system of the build directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "QRKHDARawData.h"
#include "run_qhda.h"
#include "temp_dir.h"
#include "trend_fixture.h"

namespace {

using trendtest::Seconds;
using trendtest::ToSeconds;
using trendtest::Wide;

constexpr int64_t kT0 = 1704067200;  // 2024-01-01T00:00:00Z: record i is at kT0 + i, value i
constexpr uint32_t kRecords = 600;
constexpr uint32_t kSlots = 1000;

std::string Iso(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

struct Value {
  std::string time;
  double value;
  bool operator==(const Value& o) const { return time == o.time && value == o.value; }
};

void PrintTo(const Value& v, std::ostream* out) { *out << v.time << "=" << v.value; }

// Where a case's store lies.
struct Place {
  const char* name;
  std::string root;
  bool mustBeTmpfs;
};

void PrintTo(const Place& p, std::ostream* out) { *out << p.name << " (" << p.root << ")"; }

// `type` is statfs's f_type, whose width differs between 32- and 64-bit
// builds; the magic numbers are 32-bit values.
std::string FileSystemName(unsigned long type) {
  switch (static_cast<uint32_t>(type)) {
    case TMPFS_MAGIC:
      return "tmpfs";
    case EXT4_SUPER_MAGIC:
      return "ext4";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case XFS_SUPER_MAGIC:
      return "xfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "file system 0x%lx", type);
      return text;
    }
  }
}

class ViewAgainstOtherProcesses : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    const Place& place = GetParam();
    struct statfs fs;
    if (statfs(place.root.c_str(), &fs) != 0) {
      GTEST_SKIP() << place.root << " is missing (" << std::strerror(errno) << "): no tmpfs to test on";
    }
    if (place.mustBeTmpfs && fs.f_type != TMPFS_MAGIC) {
      GTEST_SKIP() << place.root << " is " << FileSystemName(static_cast<unsigned long>(fs.f_type)) << ", not tmpfs";
    }
    std::printf("store on %s (%s)\n", place.root.c_str(), FileSystemName(static_cast<unsigned long>(fs.f_type)).c_str());
    dir_ = std::make_unique<qrktest::TempDir>("views", place.root);
    end_ = static_cast<int64_t>(std::time(nullptr)) + 3600;
  }

  void TearDown() override {
    if (started_) QRKHDAStopHistorian();
  }

  qhdatest::Outcome Qhda(const std::string& args) const {
    return qhdatest::RunQhda("", "--store " + store_ + " " + args, dir_->path());
  }

  // A store of its own made by qhda holding `item`, with kRecords records
  // written in this process, and the library of this process started on it.
  void MakeItem(const std::string& item) {
    if (started_) QRKHDAStopHistorian();
    started_ = false;
    store_ = dir_->join("store-" + item);
    std::ofstream(dir_->join("items.conf")) << "item 1 " << item << " R8 " << kSlots << "\n";
    const qhdatest::Outcome init = Qhda("init --config " + dir_->join("items.conf"));
    ASSERT_EQ(init.code, 0) << init.both();
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(Path(item).c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0), S_OK);
    for (uint32_t i = 0; i < kRecords; ++i) {
      tagQRVSTrFileDataRecVal rec{};
      rec.status = kQRVSStatusValid;
      rec.quality = 0xC0;
      rec.recordTime = static_cast<QRVSTime32>(kT0 + i);
      const double value = i;
      std::memcpy(rec.value, &value, sizeof value);
      ASSERT_EQ(file.AppendRecord(&rec), S_OK);
    }
    ASSERT_EQ(file.Close(), S_OK);
    ASSERT_EQ(QRKHDAStartHistorian(store_.c_str()), S_OK);
    started_ = true;
  }

  std::string Path(const std::string& item) const { return store_ + "/Trend/Period0001/" + item; }

  // The long-lived reader: this process, which keeps views across calls.
  std::vector<Value> ReadHere(const std::string& item) const {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDAReadRaw(Seconds(kT0 - 10), Seconds(end_), 0, FALSE, Wide(item).c_str(), 1, &list);
    EXPECT_TRUE(hr == S_OK || hr == QRKHDA_S_NO_DATA) << std::hex << hr;
    std::vector<Value> out;
    for (DWORD i = 0; list != nullptr && i < list->count; ++i) {
      out.push_back({Iso(ToSeconds(list->timeStamps[i])), list->values[i].dblVal});
    }
    if (list != nullptr) QRKHDAFreeValueList(list);
    return out;
  }

  // What a fresh process reads.
  std::vector<Value> ReadFresh(const std::string& item) const {
    const qhdatest::Outcome read = Qhda("--json read " + item + " -p 1 -s " + Iso(kT0 - 10) + " -e " + Iso(end_));
    EXPECT_EQ(read.code, 0) << read.both();
    std::vector<Value> out;
    for (const nlohmann::json& v : nlohmann::json::parse(read.out.empty() ? "[]" : read.out)) {
      out.push_back({v["time"].get<std::string>(), v["value"].get<double>()});
    }
    return out;
  }

  // Whether this process now holds a view of the item that it proved current.
  bool ViewIsKept(const std::string& item) const {
    CQRVSTrendFileAccess file;
    EXPECT_EQ(file.Open(Path(item).c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
    const bool kept = qrkhda::CurrentReadableView(file, 0) != nullptr;
    file.Close();
    return kept;
  }

  // Reads here until the reader has taken a view (at once where the file's
  // times prove nothing, after they settled where writes stamp them).
  void ReadUntilViewIsKept(const std::string& item) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ViewIsKept(item) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ViewIsKept(item)) << "the reader never took a view, so the case shows nothing";
  }

  // The reader's next read, right after a change and once a view could be
  // taken again, is what a fresh process reads, and holds `count` values.
  void ExpectReaderSeesTheChange(const std::string& item, size_t count, const std::string& what) {
    const std::vector<Value> fresh = ReadFresh(item);
    EXPECT_EQ(fresh.size(), count) << what << ": the change did not do what the case means";
    ExpectSame(ReadHere(item), fresh, what + ", right after");
    ReadUntilViewIsKept(item);
    ExpectSame(ReadHere(item), fresh, what + ", with a view taken again");
  }

  static void ExpectSame(const std::vector<Value>& here, const std::vector<Value>& fresh, const std::string& what) {
    EXPECT_EQ(here.size(), fresh.size()) << what << ": values this reader reads, and a fresh process";
    EXPECT_EQ(here, fresh) << what;
  }

  std::unique_ptr<qrktest::TempDir> dir_;
  std::string store_;
  int64_t end_ = 0;
  bool started_ = false;
};

struct ChangeCase {
  const char* name;
  std::string qhdaArgs;  // the other process's change, run as `qhda ARGS`
  size_t count;          // values a fresh process reads afterwards
  std::function<void(const std::vector<Value>&)> check;
};

// A delete of a range or at a time, a replace, an append and values through
// the engine's intake (import) by another process, each after the reader
// took its view.
TEST_P(ViewAgainstOtherProcesses, ChangesByQhdaAreReadAtOnce) {
  const std::string csv = dir_->join("import.csv");
  std::ofstream(csv) << Iso(kT0 + 1000) << ",1000\n" << Iso(kT0 + 1001) << ",1001\n";
  const std::vector<ChangeCase> cases = {
      {"range_delete", "delete ITEM -p 1 -s " + Iso(kT0 + 100) + " -e " + Iso(kT0 + 199), 500,
       [](const std::vector<Value>& v) {
         EXPECT_EQ(v[99].time, Iso(kT0 + 99));
         EXPECT_EQ(v[100].time, Iso(kT0 + 200));
       }},
      {"delete_at_a_time", "delete ITEM -p 1 --at " + Iso(kT0 + 300), 599,
       [](const std::vector<Value>& v) { EXPECT_EQ(v[300].time, Iso(kT0 + 301)); }},
      {"replace", "replace ITEM -p 1 " + Iso(kT0 + 400) + " 12345", 600,
       [](const std::vector<Value>& v) {
         EXPECT_EQ(v[400].time, Iso(kT0 + 400));
         EXPECT_EQ(v[400].value, 12345);
       }},
      {"append", "append ITEM -p 1 777", 601, [](const std::vector<Value>& v) { EXPECT_EQ(v.back().value, 777); }},
      {"engine_intake", "import ITEM -p 1 " + csv, 602,
       [](const std::vector<Value>& v) {
         EXPECT_EQ(v[600].time, Iso(kT0 + 1000));
         EXPECT_EQ(v[601].value, 1001);
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string item = std::string("Item.") + c.name;
    MakeItem(item);
    ReadUntilViewIsKept(item);
    ExpectSame(ReadHere(item), ReadFresh(item), "before the change");
    std::string args = c.qhdaArgs;
    args.replace(args.find("ITEM"), 4, item);
    const qhdatest::Outcome change = Qhda(args);
    ASSERT_EQ(change.code, 0) << change.both();
    ExpectReaderSeesTheChange(item, c.count, c.name);
    const std::vector<Value> now = ReadHere(item);
    if (now.size() == c.count) c.check(now);
  }
}

// The reader appends to the item itself (its own appends are taken from the
// head), then another process changes the file: that change is read too.
TEST_P(ViewAgainstOtherProcesses, AnotherProcessChangeAfterTheReadersOwnAppend) {
  const std::string item = "Item.own";
  MakeItem(item);
  ReadUntilViewIsKept(item);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 888;
  FILETIME unused{};
  DWORD quality = 0xC0;
  ValueList values{1, &unused, &quality, &v};
  ASSERT_EQ(QRKHDAAppendRaw(Wide(item).c_str(), 1, &values), S_OK);
  EXPECT_TRUE(ViewIsKept(item)) << "the reader's own append is taken from the head";
  ExpectSame(ReadHere(item), ReadFresh(item), "after the reader's own append");

  for (const int64_t at : {kT0 + 10, kT0 + 20}) {
    const qhdatest::Outcome change = Qhda("delete " + item + " -p 1 --at " + Iso(at));
    ASSERT_EQ(change.code, 0) << change.both();
    ExpectReaderSeesTheChange(item, at == kT0 + 10 ? 600 : 599, "delete at " + Iso(at));
  }
}

// Another process keeps one mapping of the file and takes the exclusive lock
// around each of its changes, stepping the change counter as every writer
// must; its pages stay dirty between changes.
TEST_P(ViewAgainstOtherProcesses, AWriterThatKeepsItsMappingAcrossChanges) {
  const std::string item = "Item.mapped";
  MakeItem(item);
  ReadUntilViewIsKept(item);
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  constexpr int kChanges = 3;
  const std::string path = Path(item);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) _exit(2);
    const size_t size = 32 + static_cast<size_t>(kSlots) * 20;
    auto* image = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (image == MAP_FAILED) _exit(3);
    for (int k = 0; k < kChanges; ++k) {
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(4);
      if (flock(fd, LOCK_EX) != 0) _exit(5);
      uint64_t changeCount;
      std::memcpy(&changeCount, image + 16, sizeof changeCount);
      ++changeCount;
      std::memcpy(image + 16, &changeCount, sizeof changeCount);
      image[32 + static_cast<size_t>(50 + 100 * k) * 20] = kQRVSStatusDeleted;  // the value at kT0 + 50 + 100 k
      flock(fd, LOCK_UN);
      if (write(done[1], &byte, 1) != 1) _exit(6);
    }
    _exit(0);
  }
  for (int k = 0; k < kChanges; ++k) {
    const char byte = 1;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    char reply;
    ASSERT_EQ(read(done[0], &reply, 1), 1);
    ExpectReaderSeesTheChange(item, kRecords - 1 - k, "change " + std::to_string(k + 1));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Stores, ViewAgainstOtherProcesses,
                         ::testing::Values(Place{"tmpfs", "/dev/shm", true},
                                           Place{"build_dir", QRK_TEST_BUILD_DIR, false}),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The log and the registry of this process and of the qhda it runs.
  qrktest::TempDir settings("views-settings");
  setenv("QRV_LOG_DIR", settings.join("log").c_str(), 1);
  setenv("QRV_REGISTRY_FILE", settings.join("registry.ini").c_str(), 1);
  return RUN_ALL_TESTS();
}
