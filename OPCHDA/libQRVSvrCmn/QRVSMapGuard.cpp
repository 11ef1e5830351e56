// The SIGBUS guard of mapped file images (see QRVSMapGuard.h).
//
// The table of guarded mappings is read by the signal handler, so it is a
// fixed array of lock-free atomics: registering takes a free slot, the
// handler scans the slots below the high-water mark. The handler calls only
// fstat and mmap (system calls) and atomic loads and stores.
#include "QRVSMapGuard.h"

#if defined(_WIN32)

namespace qrvs {

MapGuardSlot GuardMapping(void*, size_t, int) noexcept { return 0; }
MapFault MappingFault(MapGuardSlot) noexcept { return MapFault::kNone; }
void ReleaseMapping(MapGuardSlot) noexcept {}

}  // namespace qrvs

#else

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace qrvs {
namespace {

// Mappings guarded at once: one per open trend or close file of the process.
constexpr int kSlots = 4096;

struct GuardEntry {
  std::atomic<int> taken{0};
  std::atomic<uintptr_t> begin{0};  // 0 while the slot guards nothing
  std::atomic<uintptr_t> end{0};
  std::atomic<int> fd{-1};     // the mapped file's descriptor, or -1
  std::atomic<int> fault{0};   // a MapFault: the kind of the first fault
};

GuardEntry g_entries[kSlots];
std::atomic<int> g_highWater{0};  // every taken slot lies below it
struct sigaction g_previous;      // the handler the guard chains to
uintptr_t g_pageSize = 4096;

void RestoreDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

// Hands a fault that is not ours to whoever had SIGBUS before the guard.
void ChainToPrevious(int sig, siginfo_t* info, void* context) {
  const bool fromFault = info != nullptr && info->si_code > 0;  // raised by the kernel
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN) {
    // The kernel does not let a fault be ignored: returning would retry the
    // faulting instruction for ever. Let it take its default course.
    if (fromFault) RestoreDefault(sig);
    return;
  }
  if (g_previous.sa_handler == SIG_DFL) {
    RestoreDefault(sig);
    // A fault is raised again when the instruction is retried; a signal
    // that was sent must be raised again by hand.
    if (!fromFault) raise(sig);
    return;
  }
  g_previous.sa_handler(sig);
}

void OnBusError(int sig, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    const int high = g_highWater.load(std::memory_order_acquire);
    for (int i = 0; i < high; ++i) {
      GuardEntry& entry = g_entries[i];
      const uintptr_t begin = entry.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address >= entry.end.load(std::memory_order_acquire)) {
        continue;
      }
      const int savedErrno = errno;
      // The file still has the page when its size covers the address: then
      // the system refused the store (no block for it), the file did not
      // change. Taken now, before a program that shortens and rewrites the
      // file (cp) could make it whole again.
      int kind = static_cast<int>(MapFault::kFileChanged);
      const int fd = entry.fd.load(std::memory_order_acquire);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_size) > address - begin) {
        kind = static_cast<int>(MapFault::kPageRefused);
      }
      // Only the first fault is told: what a writer finds in the file
      // depends on where its stores first failed. Marked before the zero
      // page goes in: a mapping may be shared by the objects of several
      // threads, and one that reads the zero page must find the mark when it
      // checks afterwards.
      int none = static_cast<int>(MapFault::kNone);
      entry.fault.compare_exchange_strong(none, kind, std::memory_order_seq_cst);
      void* page = reinterpret_cast<void*>(address & ~(g_pageSize - 1));
      void* zero = mmap(page, g_pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                        -1, 0);
      errno = savedErrno;
      if (zero == MAP_FAILED) break;  // cannot absorb it: the host's handler decides
      return;
    }
  }
  ChainToPrevious(sig, info, context);
}

bool InstallHandler() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_pageSize = static_cast<uintptr_t>(page);
  struct sigaction ours {};
  ours.sa_sigaction = OnBusError;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  return sigaction(SIGBUS, &ours, &g_previous) == 0;
}

}  // namespace

MapGuardSlot GuardMapping(void* image, size_t size, int fd) noexcept {
  static const bool installed = InstallHandler();
  if (!installed || image == nullptr || size == 0) return kNoMapGuard;
  for (int i = 0; i < kSlots; ++i) {
    GuardEntry& entry = g_entries[i];
    if (entry.taken.exchange(1, std::memory_order_acq_rel) != 0) continue;
    entry.fault.store(0, std::memory_order_relaxed);
    entry.fd.store(fd, std::memory_order_relaxed);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(image);
    entry.end.store(begin + size, std::memory_order_release);
    entry.begin.store(begin, std::memory_order_release);
    int high = g_highWater.load(std::memory_order_relaxed);
    while (high < i + 1 &&
           !g_highWater.compare_exchange_weak(high, i + 1, std::memory_order_acq_rel)) {
    }
    return i;
  }
  return kNoMapGuard;
}

MapFault MappingFault(MapGuardSlot slot) noexcept {
  if (slot < 0 || slot >= kSlots) return MapFault::kNone;
  // The handler runs on the thread whose store faulted: a signal fence keeps
  // the caller's stores before this load, so a check after a step sees a
  // fault any store of the step raised.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return static_cast<MapFault>(g_entries[slot].fault.load(std::memory_order_acquire));
}

void ReleaseMapping(MapGuardSlot slot) noexcept {
  if (slot < 0 || slot >= kSlots) return;
  GuardEntry& entry = g_entries[slot];
  entry.begin.store(0, std::memory_order_release);
  entry.end.store(0, std::memory_order_release);
  entry.fd.store(-1, std::memory_order_relaxed);
  entry.fault.store(0, std::memory_order_relaxed);
  entry.taken.store(0, std::memory_order_release);
}

}  // namespace qrvs

#endif
