// Faults of the storage's system calls, through its table of them
// (QRVSSystemCalls.h): while an object of SystemCallFaults lives, the
// storage calls a table in which the writes (pwrite, msync, fsync and
// fdatasync as one, posix_fallocate) are counted and the k-th of one of
// them can be made to fail, or a pwrite to write short; every other entry
// is the system's. A
// step of the test's own can be run after each mapping the storage makes
// (another program changing the file between its open and the work).
//
// One object at a time; the counts and faults are the process's.
#ifndef TESTS_SUPPORT_SYSTEM_CALL_FAULTS_H_
#define TESTS_SUPPORT_SYSTEM_CALL_FAULTS_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "QRVSSystemCalls.h"

namespace qrktest {

enum class WriteCall { kPwrite = 0, kMsync, kFsync, kFallocate, kCount };

enum class WriteFault {
  kError,  // the call fails (EIO; ENOSPC for posix_fallocate) and does nothing
  // A pwrite writes the first half of its bytes and says so; the next
  // pwrite, the rest of that write, finds the disk full (ENOSPC).
  kShort,
};

inline const char* WriteCallName(WriteCall call) {
  switch (call) {
    case WriteCall::kPwrite:
      return "pwrite";
    case WriteCall::kMsync:
      return "msync";
    case WriteCall::kFsync:
      return "fsync";
    case WriteCall::kFallocate:
      return "posix_fallocate";
    case WriteCall::kCount:
      break;
  }
  return "?";
}

class SystemCallFaults {
 public:
  SystemCallFaults() {
    State& s = TheState();
    s.Reset();
    calls_ = *QRVSDefaultSystemCalls();
    calls_.pwrite = &Pwrite;
    calls_.msync = &Msync;
    calls_.fsync = &Fsync;
    calls_.fdatasync = &Fdatasync;
    calls_.posix_fallocate = &Fallocate;
    calls_.mmap = &Mmap;
    previous_ = QRVSSetSystemCalls(&calls_);
  }
  ~SystemCallFaults() {
    QRVSSetSystemCalls(previous_);
    TheState().Reset();
  }
  SystemCallFaults(const SystemCallFaults&) = delete;
  SystemCallFaults& operator=(const SystemCallFaults&) = delete;

  // Counts from 0 again; disarms.
  void Reset() { TheState().Reset(); }
  // Counts from 0 again, armed or not.
  void ResetCounts() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int& n : s.count) n = 0;
  }
  // From now on, the k-th call (1 is the next) of `call` gets `fault`; k 0:
  // every call does.
  void Arm(WriteCall call, WriteFault fault, int k) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int& n : s.count) n = 0;
    s.armed = true;
    s.call = call;
    s.fault = fault;
    s.at = k;
    s.fired = false;
    s.failNextPwrite = false;
  }
  // From now on, every call of `call` fails (kError).
  void FailAll(WriteCall call) { Arm(call, WriteFault::kError, 0); }
  void Disarm() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
    s.failNextPwrite = false;
  }
  // Calls of `call` since the last Reset or Arm.
  int Count(WriteCall call) const {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.count[static_cast<int>(call)];
  }
  // True once the armed fault was dealt.
  bool Fired() const {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fired;
  }
  // Every later posix_fallocate answers EOPNOTSUPP (a file system that
  // cannot allocate ahead), or again the system's answer.
  void SetFallocateUnsupported(bool unsupported) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fallocateUnsupported = unsupported;
  }
  // Runs `step` after each mapping the storage makes (null: none).
  void AfterMap(std::function<void()> step) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.afterMap = std::move(step);
  }

 private:
  struct State {
    std::mutex mutex;
    int count[static_cast<int>(WriteCall::kCount)] = {};
    bool armed = false;
    WriteCall call = WriteCall::kPwrite;
    WriteFault fault = WriteFault::kError;
    int at = 0;
    bool fired = false;
    bool failNextPwrite = false;
    bool fallocateUnsupported = false;
    std::function<void()> afterMap;
    void Reset() {
      std::lock_guard<std::mutex> lock(mutex);
      for (int& n : count) n = 0;
      armed = false;
      fired = false;
      failNextPwrite = false;
      fallocateUnsupported = false;
      afterMap = nullptr;
    }
  };
  static State& TheState() {
    static State state;
    return state;
  }
  // Counts a call of `call`; true when it is the one armed (its fault is
  // then dealt).
  static bool Strikes(WriteCall call, WriteFault* fault) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int n = ++s.count[static_cast<int>(call)];
    if (!s.armed || s.call != call) return false;
    if (s.at != 0 && (s.fired || n != s.at)) return false;
    s.fired = true;
    *fault = s.fault;
    return true;
  }
  static const QRVSSystemCalls& System() { return *QRVSDefaultSystemCalls(); }

  static ssize_t Pwrite(int fd, const void* buffer, size_t size, int64_t offset) {
    {
      State& s = TheState();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.failNextPwrite) {
        s.failNextPwrite = false;
        ++s.count[static_cast<int>(WriteCall::kPwrite)];
        errno = ENOSPC;
        return -1;
      }
    }
    WriteFault fault;
    if (!Strikes(WriteCall::kPwrite, &fault)) return System().pwrite(fd, buffer, size, offset);
    if (fault == WriteFault::kError) {
      errno = EIO;
      return -1;
    }
    const size_t half = size / 2;
    if (half == 0) return 0;
    const ssize_t written = System().pwrite(fd, buffer, half, offset);
    if (written > 0) {
      State& s = TheState();
      std::lock_guard<std::mutex> lock(s.mutex);
      s.failNextPwrite = true;
    }
    return written;
  }
  static int Msync(void* address, size_t length, int flags) {
    WriteFault fault;
    if (!Strikes(WriteCall::kMsync, &fault)) return System().msync(address, length, flags);
    errno = EIO;
    return -1;
  }
  static int Fsync(int fd) {
    WriteFault fault;
    if (!Strikes(WriteCall::kFsync, &fault)) return System().fsync(fd);
    errno = EIO;
    return -1;
  }
  // A data sync is a sync as fsync is: counted and failed with it.
  static int Fdatasync(int fd) {
    WriteFault fault;
    if (!Strikes(WriteCall::kFsync, &fault)) return System().fdatasync(fd);
    errno = EIO;
    return -1;
  }
  static int Fallocate(int fd, int64_t offset, int64_t length) {
    {
      State& s = TheState();
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.fallocateUnsupported) return EOPNOTSUPP;
    }
    WriteFault fault;
    if (!Strikes(WriteCall::kFallocate, &fault)) return System().posix_fallocate(fd, offset, length);
    return ENOSPC;
  }
  static void* Mmap(void* address, size_t length, int protection, int flags, int fd, int64_t offset) {
    void* image = System().mmap(address, length, protection, flags, fd, offset);
    std::function<void()> step;
    {
      State& s = TheState();
      std::lock_guard<std::mutex> lock(s.mutex);
      step = s.afterMap;
    }
    if (step) step();
    return image;
  }

  QRVSSystemCalls calls_{};
  const QRVSSystemCalls* previous_ = nullptr;
};

}  // namespace qrktest

#endif  // TESTS_SUPPORT_SYSTEM_CALL_FAULTS_H_
