// Trend file mappings kept across objects (see QRVSKeptMappings.h).
//
// The table is a small array searched in order under one mutex, held only
// to look a mapping up, count a user in or out, or put one in; unmapping (a
// page-table teardown of up to the whole file) is done after the mutex is
// let go, once nobody uses the mapping.
#include "QRVSKeptMappings.h"

#include "QRVSInternal.h"

#include <sys/mman.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <atomic>

#include <cstring>
#include <new>

namespace qrvs {

struct KeptMapping {
  MappedFileKey key;
  char path[MAX_PATH];
  uint8_t* image = nullptr;
  MapGuardSlot guard = kNoMapGuard;
  int users = 0;          // objects using it now
  bool kept = false;      // in the table: handed out to later objects
  uint64_t lastUse = 0;   // the table's use clock at its last Enter or Keep
  KeptMapping* next = nullptr;  // on the list of mappings to unmap
  int fd = -1;            // a reader's descriptor of the file, closed with the mapping
  bool fdLent = false;    // in use by an object now
  unsigned fdForks = 0;   // the fork count when it was kept: lent only in that process
};

namespace {

// Forks seen by this process's children: a descriptor kept before a fork
// shares its lock with the parent, so the child never lends it.
std::atomic<unsigned> g_forks{0};
#if !defined(_WIN32)
void CountFork() noexcept { g_forks.fetch_add(1, std::memory_order_relaxed); }
#endif
void WatchForks() noexcept {
#if !defined(_WIN32)
  static const bool watched = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)watched;
#endif
}

bool SameFile(const MappedFileKey& a, const MappedFileKey& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool SameShape(const MappedFileKey& a, const MappedFileKey& b) {
  return a.size == b.size && a.shape == b.shape;
}

}  // namespace

KeptMappings::~KeptMappings() {
  DropAll();
  delete[] table_;
}

void KeptMappings::Remove(size_t index, Mapping** unmap) noexcept {
  Mapping* m = table_[index];
  table_[index] = table_[--count_];
  bytes_ -= m->key.size;
  m->kept = false;
  if (m->users == 0) {
    m->next = *unmap;
    *unmap = m;
  }
}

void KeptMappings::UnmapAll(Mapping* list) noexcept {
  while (list != nullptr) {
    Mapping* m = list;
    list = m->next;
    // The guard lets go first, as for every mapping: the addresses may be
    // mapped again by anyone once they are free.
    ReleaseMapping(m->guard);
    Sys().munmap(m->image, static_cast<size_t>(m->key.size));
    if (m->fd >= 0) Sys().close(m->fd);
    delete m;
  }
}

KeptMappings::Mapping* KeptMappings::Enter(const MappedFileKey& key) noexcept {
  Mapping* unmap = nullptr;
  Mapping* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count_; ++i) {
      Mapping* m = table_[i];
      if (!SameFile(m->key, key)) continue;
      if (SameShape(m->key, key) && !MappingFaulted(m->guard)) {
        ++m->users;
        m->lastUse = ++useClock_;
        found = m;
      } else {
        Remove(i, &unmap);
      }
      break;
    }
  }
  UnmapAll(unmap);
  return found;
}

KeptMappings::Mapping* KeptMappings::Keep(const MappedFileKey& key, const char* path, void* image,
                                          MapGuardSlot guard) noexcept {
  const size_t pathLength = path == nullptr ? MAX_PATH : strnlen(path, MAX_PATH);
  if (limits_.files == 0 || key.size > limits_.bytes || pathLength >= MAX_PATH || image == nullptr) {
    return nullptr;
  }
  Mapping* kept = new (std::nothrow) Mapping;
  if (kept == nullptr) return nullptr;
  kept->key = key;
  std::memcpy(kept->path, path, pathLength + 1);
  kept->image = static_cast<uint8_t*>(image);
  kept->guard = guard;
  kept->users = 1;
  kept->kept = true;

  Mapping* unmap = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (table_ == nullptr) {
      table_ = new (std::nothrow) Mapping*[limits_.files];
      if (table_ == nullptr) {
        delete kept;
        return nullptr;
      }
      capacity_ = limits_.files;
    }
    // An older mapping of the same file, or of another file now found under
    // the same path (replaced), is not handed out again: the new one is
    // current, and a replaced file's blocks are given back once it goes.
    for (size_t i = count_; i-- > 0;) {
      if (SameFile(table_[i]->key, key) || std::strcmp(table_[i]->path, kept->path) == 0) Remove(i, &unmap);
    }
    while (count_ > 0 && (count_ >= capacity_ || bytes_ + key.size > limits_.bytes)) {
      size_t oldest = 0;
      for (size_t i = 1; i < count_; ++i) {
        if (table_[i]->lastUse < table_[oldest]->lastUse) oldest = i;
      }
      Remove(oldest, &unmap);
    }
    kept->lastUse = ++useClock_;
    table_[count_++] = kept;
    bytes_ += key.size;
  }
  UnmapAll(unmap);
  return kept;
}

KeptMappings::Mapping* KeptMappings::EnterByPath(const char* path, int* fd, MappedFileKey* key) noexcept {
  *fd = -1;
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < count_; ++i) {
    Mapping* m = table_[i];
    if (std::strcmp(m->path, path) != 0) continue;
    if (m->fd < 0 || m->fdLent || m->fdForks != forks || MappingFaulted(m->guard)) return nullptr;
    ++m->users;
    m->lastUse = ++useClock_;
    m->fdLent = true;
    *fd = m->fd;
    *key = m->key;
    return m;
  }
  return nullptr;
}

int KeptMappings::Leave(Mapping* m, bool drop, int fd) noexcept {
  if (m == nullptr) return fd;
  Mapping* unmap = nullptr;
  int toClose = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --m->users;
    if (fd >= 0 && fd == m->fd) {
      m->fdLent = false;  // the mapping's own: closed with it
      toClose = -1;
    } else if (fd >= 0 && m->fd < 0 && m->kept && !drop && !MappingFaulted(m->guard)) {
      WatchForks();
      m->fd = fd;
      m->fdForks = g_forks.load(std::memory_order_relaxed);
      toClose = -1;
    }
    if (m->kept && (drop || MappingFaulted(m->guard))) {
      for (size_t i = 0; i < count_; ++i) {
        if (table_[i] == m) {
          Remove(i, &unmap);
          break;
        }
      }
    } else if (!m->kept && m->users == 0) {
      m->next = unmap;
      unmap = m;
    }
  }
  UnmapAll(unmap);
  return toClose;
}

void KeptMappings::DropAll() noexcept {
  Mapping* unmap = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (count_ > 0) Remove(count_ - 1, &unmap);
  }
  UnmapAll(unmap);
}

uint8_t* KeptMappings::Image(const Mapping* m) noexcept { return m->image; }
MapGuardSlot KeptMappings::Guard(const Mapping* m) noexcept { return m->guard; }

size_t KeptMappings::KeptFiles() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

uint64_t KeptMappings::KeptBytes() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

KeptMappings& TrendFileMappings() noexcept {
  // Address space is what a 32-bit process runs short of first.
  constexpr uint64_t kBytes = sizeof(void*) >= 8 ? uint64_t{1} << 30 : uint64_t{128} << 20;
  static KeptMappings* mappings = new KeptMappings(KeptMappingLimits{64, kBytes});  // used until exit
  return *mappings;
}

KeptMappings& CloseFileMappings() noexcept {
  constexpr uint64_t kBytes = sizeof(void*) >= 8 ? uint64_t{256} << 20 : uint64_t{32} << 20;
  static KeptMappings* mappings = new KeptMappings(KeptMappingLimits{64, kBytes});  // used until exit
  return *mappings;
}

}  // namespace qrvs
