// Writers killed with SIGKILL at random points, round after round on one
// store. A writer process (crash_writer) starts the historian and appends,
// replaces and deletes through the entry points, telling this test before
// each call and once it returned. After each kill: every trend file opens
// with a consistent head, every change whose call returned 0 is there, and
// nothing else is but the one change the writer was making when it died.
//
// QRK_CRASH_SEED=<n> repeats the calls and delays of a run (the kills land
// where the machine's timing puts them); QRK_CRASH_ROUNDS=<n> runs longer.
#include <gtest/gtest.h>

#include "crash_protocol.h"
#include "windows_skip.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "QRKHDADataAccess.h"
#include "temp_dir.h"
#include "wide.h"
#endif

namespace crashtest {
namespace {

#if !defined(_WIN32)

FILETIME Seconds(int64_t s) {
  const uint64_t v = (static_cast<uint64_t>(s) + QRK_SECONDS_1601_TO_1970) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
int64_t ToSeconds(const FILETIME& t) {
  const uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ull) - static_cast<int64_t>(QRK_SECONDS_1601_TO_1970);
}
qrktest::WString Wide(const std::string& s) { return qrktest::WString(s.begin(), s.end()); }

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// A store with the three items, its registry file and log directory, and the
// historian of this process started on it (for the reads of the checks).
class Store {
 public:
  Store() {
    base_ = dir_.join("store");
    setenv("QRV_LOG_DIR", dir_.join("log").c_str(), 1);
    setenv("QRV_REGISTRY_FILE", dir_.join("registry.ini").c_str(), 1);
    std::filesystem::create_directories(base_);
    // Reads of a whole item in one call.
    std::ofstream(dir_.join("registry.ini")) << "[OPCHDA\\" << base_ << "\\NumRec]\nTrend=200000\n";
    std::ofstream(base_ + "/Historian.conf")
        << "item 1 " << kItemA << " R8 " << kRingA << "\n"
        << "item 1 " << kItemW << " R8 " << kRingW << "\n"
        << "item 1 " << kItemD << " R8 " << kRecordsD << "\n";
  }
  ~Store() { QRKHDAStopHistorian(); }

  // Starts the historian (which makes the trend files) and writes D's records.
  void Open() {
    ASSERT_EQ(QRKHDAStartHistorian(base_.c_str()), S_OK);
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(Path(kItemD).c_str(), 0, kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting, 0), S_OK);
    for (uint32_t i = 0; i < kRecordsD; ++i) {
      tagQRVSTrFileDataRecVal rec{};
      rec.status = kQRVSStatusValid;
      rec.quality = kQuality;
      rec.recordTime = kDFirstTime + static_cast<int32_t>(i);
      rec.dataType = VT_R8;
      rec.valueSize = 8;
      const double value = i;
      std::memcpy(rec.value, &value, sizeof value);
      ASSERT_EQ(file.AppendRecord(&rec), S_OK);
    }
    ASSERT_EQ(file.Close(), S_OK);
  }

  const std::string& base() const { return base_; }
  std::string Path(const char* item) const {
    char path[MAX_PATH];
    EXPECT_EQ(QRVSGetTrFilePath(base_.c_str(), kPeriod, 1, item, path), S_OK);
    return path;
  }

 private:
  qrktest::TempDir dir_{"qrkcrash"};
  std::string base_;
};

// Appends of one item: values count up, so each vector is sorted.
struct AppendModel {
  std::vector<double> completed;  // acknowledged, or cut and named by the head
  size_t acknowledged = 0;
  std::set<double> unacked;  // begun, never acknowledged: may be there or not
};

// What the writers were told to do and said they did, and what the store
// may hold because of it.
struct Model {
  double nextA = 1, nextW = 1, nextReplace = 1000000;
  AppendModel a, w;
  std::vector<double> replaced = std::vector<double>(kDReplaceCount);  // value at each replace time
  std::vector<bool> deleted = std::vector<bool>(kRecordsD - kDReplaceCount);
  Model() {
    for (uint32_t i = 0; i < kDReplaceCount; ++i) replaced[i] = i;
  }
};

// The figures of a run.
struct Figures {
  int rounds = 0;
  int killedInCall = 0;  // a call had begun and not returned (or not been acknowledged)
  std::map<uint32_t, int> killedInOp;
  int appendLanded = 0;     // the cut append's record is in the file
  int appendUnreferenced = 0;  // ... but the head does not name it
  int deletePartial = 0;    // the cut range delete marked some of its records, not all
  int replaceLanded = 0;
  std::map<uint32_t, int> acknowledged;
  uint64_t delayTotalUs = 0;
};

const char* OpName(uint32_t op) {
  switch (op) {
    case kAppendA: return "append A";
    case kAppendW: return "append W (wrapping)";
    case kReplace: return "replace";
    case kDeleteRange: return "range delete";
    case kDeleteAtTime: return "delete at time";
  }
  return "?";
}

struct Round {
  std::vector<Message> messages;  // after kReady
  int status = 0;                 // waitpid's
};

// Reads messages from `fd` into `out` until `until` (a count) or the end of
// the pipe; false when the writer took longer than `timeoutMs` to say more.
bool ReadMessages(int fd, std::vector<Message>* out, size_t until, int timeoutMs, std::string* buffer) {
  while (out->size() < until) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;  // the writer is gone
    buffer->append(chunk, static_cast<size_t>(got));
    while (buffer->size() >= sizeof(Message)) {
      Message m;
      std::memcpy(&m, buffer->data(), sizeof m);
      buffer->erase(0, sizeof m);
      out->push_back(m);
    }
  }
  return true;
}

// Starts the writer, lets it run `delayUs` microseconds after its historian
// start and kills it.
void RunWriter(const Store& store, const Model& model, uint32_t seed, uint32_t delayUs, Round* round) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
  const std::vector<std::string> args = {
      QRK_CRASH_WRITER, store.base(), std::to_string(fds[1]), std::to_string(seed),
      std::to_string(static_cast<int64_t>(model.nextA)), std::to_string(static_cast<int64_t>(model.nextW)),
      std::to_string(static_cast<int64_t>(model.nextReplace))};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::vector<Message> messages;
  std::string buffer;
  const bool started = ReadMessages(fds[0], &messages, 1, 30000, &buffer);
  if (started && !messages.empty()) {
    const timespec delay{0, static_cast<long>(delayUs) * 1000};
    nanosleep(&delay, nullptr);
  }
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, &round->status, 0), child);
  const bool drained = ReadMessages(fds[0], &messages, SIZE_MAX, 30000, &buffer);
  close(fds[0]);
  ASSERT_TRUE(started && drained) << "the writer did not answer";
  ASSERT_FALSE(messages.empty()) << "the writer ended before starting the historian, status " << round->status;
  ASSERT_EQ(messages[0].kind, kReady);
  ASSERT_EQ(messages[0].result, S_OK) << "the historian start in the writer";
  ASSERT_TRUE(WIFSIGNALED(round->status) && WTERMSIG(round->status) == SIGKILL)
      << "the writer ended by itself, status " << round->status;
  ASSERT_TRUE(buffer.empty()) << "half a message in the pipe";
  round->messages.assign(messages.begin() + 1, messages.end());
}

// Applies the acknowledged calls to the model; returns the call the writer
// was in when it was killed (kind 0 when none).
Message Apply(const std::vector<Message>& messages, Model* model, Figures* figures) {
  Message open{};
  for (const Message& m : messages) {
    if (m.kind == kBegin) {
      EXPECT_EQ(open.kind, 0u) << "two calls begun at once";
      open = m;
      if (m.op == kAppendA) model->nextA = m.value + 1;
      if (m.op == kAppendW) model->nextW = m.value + 1;
      if (m.op == kReplace) model->nextReplace = m.value + 1;
      continue;
    }
    EXPECT_EQ(m.kind, kEnd);
    EXPECT_EQ(open.kind, kBegin) << "a call returned that had not begun";
    EXPECT_EQ(m.op, open.op);
    open = Message{};
    const int32_t first = m.first - kDFirstTime - static_cast<int32_t>(kDReplaceCount);
    const int32_t last = m.last - kDFirstTime - static_cast<int32_t>(kDReplaceCount);
    bool anyValid = false;
    if (m.op == kDeleteRange || m.op == kDeleteAtTime) {
      for (int32_t i = first; i <= last; ++i) anyValid = anyValid || !model->deleted[i];
    }
    switch (m.op) {
      case kAppendA:
      case kAppendW:
        EXPECT_EQ(m.result, S_OK) << OpName(m.op) << " of " << m.value;
        if (m.result == S_OK) {
          AppendModel& item = m.op == kAppendA ? model->a : model->w;
          item.completed.push_back(m.value);
          ++item.acknowledged;
        }
        break;
      case kReplace:
        EXPECT_EQ(m.result, S_OK) << "replace at " << m.first;
        if (m.result == S_OK) model->replaced[m.first - kDFirstTime] = m.value;
        break;
      case kDeleteRange:
      case kDeleteAtTime:
        // 0 when it marked a record; "no data" only when none was left valid.
        EXPECT_EQ(m.result, anyValid ? S_OK : QRKHDA_S_NO_DATA)
            << OpName(m.op) << " " << m.first << ".." << m.last;
        if (m.result == S_OK) {
          for (int32_t i = first; i <= last; ++i) model->deleted[i] = true;
        }
        break;
      default:
        ADD_FAILURE() << "unknown call " << m.op;
    }
    if (m.result == S_OK) ++figures->acknowledged[m.op];
  }
  return open;
}

// Every trend file of the store opens for reading, its head within range and
// its size what the head says.
void CheckEveryFileOpens(const Store& store) {
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store.base() + "/Trend")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = entry.path().string();
    CQRVSTrendFileAccess file;
    ASSERT_EQ(file.Open(path.c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK) << path;
    tagQRVSTrFileHead head{};
    ASSERT_EQ(file.ReadFileHead(&head), S_OK) << path;
    EXPECT_LT(head.nextRecord, head.recordCount) << path;
    EXPECT_EQ(head.dataType, VT_R8) << path;
    EXPECT_EQ(head.valueSize, 8u) << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size),
              kQRVSTrHeadSize + static_cast<uint64_t>(head.recordCount) * (kQRVSTrRecordFixedSize + 8))
        << path;
  }
  EXPECT_EQ(files, 3);
}

struct Slot {
  bool valid;
  double value;
};
struct Ring {
  tagQRVSTrFileHead head{};
  std::vector<Slot> slots;  // in ring order, oldest slot (nextRecord) first
};
void ReadRing(const Store& store, const char* item, Ring* ring) {
  CQRVSTrendFileAccess file;
  ASSERT_EQ(file.Open(store.Path(item).c_str(), 0, kQRVSGenericRead, kQRVSOpenExisting, 0), S_OK);
  ASSERT_EQ(file.ReadFileHead(&ring->head), S_OK);
  const uint32_t count = ring->head.recordCount;
  for (uint32_t i = 0; i < count; ++i) {
    tagQRVSTrFileDataRecVal rec;
    ASSERT_EQ(file.ReadRecord((ring->head.nextRecord + i) % count, &rec), S_OK);
    double value;
    std::memcpy(&value, rec.value, sizeof value);
    if (rec.status == 0) {
      ring->slots.push_back({false, 0});
      continue;
    }
    ASSERT_EQ(rec.status, kQRVSStatusValid) << item << " slot " << (ring->head.nextRecord + i) % count;
    EXPECT_EQ(rec.quality, kQuality) << item << " value " << value;
    ring->slots.push_back({true, value});
  }
}

// The values a full raw read of an appended item returns, in time order.
std::vector<double> ReadAppended(const char* item, DWORD capacity) {
  const qrktest::WString id = Wide(item);
  ValueList* list = nullptr;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const HRESULT hr = QRKHDAReadRaw(Seconds(1), Seconds(now + 3600), capacity, FALSE, id.c_str(), kPeriod, &list);
  std::vector<double> values;
  EXPECT_TRUE(hr == S_OK || hr == QRKHDA_S_NO_DATA) << item << " read: " << std::hex << hr;
  if (list != nullptr) {
    for (DWORD i = 0; i < list->count; ++i) values.push_back(list->values[i].dblVal);
  }
  QRKHDAFreeValueList(list);
  return values;
}

// Appends of one item. The ring holds the newest completed appends (those
// acknowledged and a cut one whose head was written), in order; nothing else
// is there but values of calls that never returned. An append cut after its
// record and before its head leaves the record in the slot the head names
// next, unreferenced; in a wrapped ring it has overwritten the oldest record,
// so there the newest kRingW - 1 completed appends are what must stay.
void CheckAppended(const Store& store, const char* item, uint32_t op, const Message& cut, AppendModel* model,
                   Figures* figures) {
  SCOPED_TRACE(item);
  Ring ring;
  ReadRing(store, item, &ring);
  if (::testing::Test::HasFatalFailure()) return;
  const uint32_t count = ring.head.recordCount;
  const bool wraps = count == kRingW;
  if (!wraps) {
    ASSERT_LT(ring.head.appendCount, count - 1) << "the ring must not wrap in this run: make it larger";
  }
  // Referenced records: ring order after the oldest slot; while the ring has
  // not wrapped, the slots not written yet come first.
  std::vector<double> referenced;
  for (uint32_t i = 1; i < count; ++i) {
    if (!ring.slots[i].valid) {
      EXPECT_TRUE(referenced.empty()) << "an empty slot among the written ones";
      continue;
    }
    referenced.push_back(ring.slots[i].value);
  }
  for (size_t i = 1; i < referenced.size(); ++i) {
    EXPECT_LT(referenced[i - 1], referenced[i]) << "records out of append order";
  }
  // The oldest slot: the record of a cut append (newer than all the others),
  // the oldest record of a wrapped ring, or empty.
  const Slot& oldest = ring.slots[0];
  std::set<double> present(referenced.begin(), referenced.end());
  const bool cutHere = cut.kind == kBegin && cut.op == op;
  bool unreferencedCut = false;
  if (oldest.valid && (referenced.empty() || oldest.value > referenced.back())) {
    EXPECT_EQ(model->unacked.count(oldest.value), 1u)
        << "an unreferenced record of value " << oldest.value << " that no cut append wrote";
    unreferencedCut = cutHere && cut.value == oldest.value;
    present.insert(oldest.value);
  } else if (oldest.valid) {
    EXPECT_TRUE(wraps) << "slot " << ring.head.nextRecord << " past the newest record is written";
    referenced.insert(referenced.begin(), oldest.value);
    present.insert(oldest.value);
  }
  for (double v : present) {
    EXPECT_TRUE(std::binary_search(model->completed.begin(), model->completed.end(), v) ||
                model->unacked.count(v) == 1)
        << "value " << v << " was never appended";
  }
  // The cut append completed when the head names its record.
  if (cutHere && !referenced.empty() && referenced.back() == cut.value) model->completed.push_back(cut.value);
  const std::vector<double>& completed = model->completed;
  const size_t keep = wraps ? std::min<size_t>(completed.size(), count - 1) : completed.size();
  for (size_t i = completed.size() - keep; i < completed.size(); ++i) {
    EXPECT_EQ(present.count(completed[i]), 1u) << "completed append of " << completed[i] << " lost";
  }
  EXPECT_EQ(ring.head.nextRecord, completed.size() % count);
  EXPECT_GE(ring.head.appendCount, model->acknowledged);
  EXPECT_LE(ring.head.appendCount, completed.size());
  if (cutHere) {
    if (present.count(cut.value) == 1) ++figures->appendLanded;
    if (unreferencedCut) ++figures->appendUnreferenced;
  }
  // The library's own read agrees: the newest referenced value comes last,
  // and all it returns are records of the ring, in order.
  const std::vector<double> read = ReadAppended(item, count + 1);
  if (!referenced.empty()) {
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), referenced.back());
  }
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(present.count(read[i]), 1u) << "read returned " << read[i];
    if (i > 0) {
      EXPECT_LT(read[i - 1], read[i]);
    }
  }
}

// D through a full raw read: the acknowledged replaces are read at their
// times, the acknowledged deletes leave their records out, and every other
// record is read with its value. What the cut call did shows and becomes
// part of the model.
void CheckReplacedAndDeleted(const Message& cut, Model* model, Figures* figures) {
  const qrktest::WString id = Wide(kItemD);
  ValueList* list = nullptr;
  const int32_t lastTime = kDFirstTime + static_cast<int32_t>(kRecordsD) - 1;
  ASSERT_EQ(QRKHDAReadRaw(Seconds(kDFirstTime), Seconds(lastTime), kRecordsD, FALSE, id.c_str(), kPeriod, &list),
            S_OK);
  std::unique_ptr<ValueList, void (*)(ValueList*)> owner(list, QRKHDAFreeValueList);
  const bool cutReplace = cut.kind == kBegin && cut.op == kReplace;
  const bool cutDelete = cut.kind == kBegin && (cut.op == kDeleteRange || cut.op == kDeleteAtTime);
  std::vector<bool> seen(kRecordsD);
  int64_t previous = 0;
  for (DWORD n = 0; n < list->count; ++n) {
    const int64_t t = ToSeconds(list->timeStamps[n]);
    ASSERT_TRUE(t >= kDFirstTime && t <= lastTime) << "time " << t;
    ASSERT_GT(t, previous) << "times out of order";
    previous = t;
    const uint32_t i = static_cast<uint32_t>(t - kDFirstTime);
    seen[i] = true;
    EXPECT_EQ(list->qualities[n], kQuality) << t;
    ASSERT_EQ(list->values[n].vt, VT_R8);
    const double v = list->values[n].dblVal;
    if (i < kDReplaceCount) {
      if (v != model->replaced[i]) {
        EXPECT_TRUE(cutReplace && cut.first == t && cut.value == v)
            << "at " << t << " value " << v << ", the last acknowledged replace wrote " << model->replaced[i];
        model->replaced[i] = v;
      }
      if (cutReplace && cut.first == t && cut.value == v) ++figures->replaceLanded;
    } else {
      EXPECT_FALSE(model->deleted[i - kDReplaceCount]) << "the deleted value at " << t << " was read";
      EXPECT_EQ(v, static_cast<double>(i)) << t;
    }
  }
  int newlyDeleted = 0, stillValid = 0;
  for (uint32_t i = 0; i < kRecordsD; ++i) {
    const int32_t t = kDFirstTime + static_cast<int32_t>(i);
    const bool inCut = cutDelete && t >= cut.first && t <= cut.last;
    if (i < kDReplaceCount) {
      EXPECT_TRUE(seen[i]) << "the value at " << t << " is gone";
      continue;
    }
    const bool wasDeleted = model->deleted[i - kDReplaceCount];
    if (!seen[i] && !wasDeleted) {
      EXPECT_TRUE(inCut) << "the value at " << t << " is gone, no delete covered it";
      model->deleted[i - kDReplaceCount] = true;
      ++newlyDeleted;
    } else if (seen[i] && inCut) {
      ++stillValid;
    }
  }
  if (cutDelete && cut.op == kDeleteRange && newlyDeleted > 0 && stillValid > 0) ++figures->deletePartial;
}

void CheckStore(const Store& store, const Message& cut, Model* model, Figures* figures) {
  CheckEveryFileOpens(store);
  CheckAppended(store, kItemA, kAppendA, cut, &model->a, figures);
  CheckAppended(store, kItemW, kAppendW, cut, &model->w, figures);
  CheckReplacedAndDeleted(cut, model, figures);
}

#endif  // !_WIN32

TEST(Crash, KilledWritersLoseNoAcknowledgedChange) {
#if defined(_WIN32)
  QRK_SKIP_ON_WINDOWS("the writer is a child process killed with SIGKILL (fork, kill)");
#else
  const uint64_t seed = EnvNumber("QRK_CRASH_SEED", std::random_device{}());
  const int rounds = static_cast<int>(EnvNumber("QRK_CRASH_ROUNDS", 200));
  SCOPED_TRACE("QRK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Kill points from the writer's first call to about a dozen calls in.
  std::uniform_int_distribution<uint32_t> delayUs(0, 4000);

  Store store;
  store.Open();
  ASSERT_FALSE(HasFatalFailure());
  Model model;
  Figures figures;
  const auto began = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const uint32_t delay = delayUs(random);
    const uint32_t writerSeed = static_cast<uint32_t>(random());
    Round round;
    RunWriter(store, model, writerSeed, delay, &round);
    if (HasFatalFailure()) break;
    ++figures.rounds;
    figures.delayTotalUs += delay;
    const Message cut = Apply(round.messages, &model, &figures);
    if (cut.kind == kBegin) {
      ++figures.killedInCall;
      ++figures.killedInOp[cut.op];
      if (cut.op == kAppendA) model.a.unacked.insert(cut.value);
      if (cut.op == kAppendW) model.w.unacked.insert(cut.value);
    }
    CheckStore(store, cut, &model, &figures);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::printf("seed %llu: %d rounds in %.2f s (mean kill delay %llu us)\n", static_cast<unsigned long long>(seed),
              figures.rounds, seconds,
              static_cast<unsigned long long>(figures.rounds > 0 ? figures.delayTotalUs / figures.rounds : 0));
  std::printf("acknowledged calls:");
  for (const auto& [op, n] : figures.acknowledged) std::printf(" %s %d;", OpName(op), n);
  std::printf("\nkilled inside a call: %d of %d rounds (", figures.killedInCall, figures.rounds);
  for (const auto& [op, n] : figures.killedInOp) std::printf(" %s %d;", OpName(op), n);
  std::printf(" )\ncut calls whose change shows: appends %d (record not named by the head %d), "
              "replaces %d, range deletes part done %d\n",
              figures.appendLanded, figures.appendUnreferenced, figures.replaceLanded, figures.deletePartial);
  EXPECT_GT(figures.killedInCall, 0) << "no kill landed inside a call";
#endif
}

}  // namespace
}  // namespace crashtest
