// The COM task allocator: the C heap, with a zero-byte request still giving
// a unique block.
//
// The BSTR and VARIANT code calls CoTaskMemAlloc/CoTaskMemFree through their
// exported symbols (they live in another source file, and the library is
// linked without symbol binding at link time), so a program that defines its
// own CoTaskMemAlloc/CoTaskMemFree replaces them for the whole library.
//
// Large blocks freed are kept for the next large request. The C heap maps a
// large block afresh and gives its pages back at the free (or trims them off
// the heap's top), so every read that hands out large result arrays would
// pay one page fault a page of them, call after call: on a virtual machine
// that is most of a large read's time. A few of them, bounded in count and
// in bytes, are kept instead, and a request of at most that size takes the
// smallest that fits.
#include <qrkplatform/win32.h>

#if !defined(_WIN32)
#include <malloc.h>
#include <stdlib.h>

#include <mutex>

namespace {

// Blocks below this come and go through the heap's own free lists.
constexpr size_t kKeepFrom = size_t{128} << 10;
constexpr int kKeptMost = 8;
// All kept blocks together; a 32-bit process keeps less of its address space.
constexpr size_t kKeptBytesMost = sizeof(void*) == 4 ? size_t{8} << 20 : size_t{64} << 20;

struct KeptBlocks {
  std::mutex mutex;
  void* block[kKeptMost] = {};
  size_t size[kKeptMost] = {};  // usable bytes of each
  size_t bytes = 0;
};

// Made on first use and never destroyed: blocks may be freed until the
// process ends.
KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks();
  return *kept;
}

// A kept block of at least `size` bytes and not more than twice that, or
// null.
void* TakeKept(size_t size) {
  KeptBlocks& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  int best = -1;
  for (int i = 0; i < kKeptMost; ++i) {
    if (kept.block[i] == nullptr || kept.size[i] < size || kept.size[i] - size > size) continue;
    if (best < 0 || kept.size[i] < kept.size[best]) best = i;
  }
  if (best < 0) return nullptr;
  void* block = kept.block[best];
  kept.bytes -= kept.size[best];
  kept.block[best] = nullptr;
  kept.size[best] = 0;
  return block;
}

// Keeps `block` of `size` usable bytes in place of the smallest kept one when
// the bounds allow; false when it is to be freed.
bool Keep(void* block, size_t size) {
  KeptBlocks& kept = Kept();
  void* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    int slot = -1;
    for (int i = 0; i < kKeptMost && slot < 0; ++i) {
      if (kept.block[i] == nullptr) slot = i;
    }
    if (slot < 0) {
      // All slots taken: the smallest makes room, when this one is larger.
      slot = 0;
      for (int i = 1; i < kKeptMost; ++i) {
        if (kept.size[i] < kept.size[slot]) slot = i;
      }
      if (kept.size[slot] >= size) return false;
    }
    if (kept.bytes - kept.size[slot] + size > kKeptBytesMost) return false;
    dropped = kept.block[slot];
    kept.bytes = kept.bytes - kept.size[slot] + size;
    kept.block[slot] = block;
    kept.size[slot] = size;
  }
  free(dropped);
  return true;
}

}  // namespace

extern "C" void* CoTaskMemAlloc(SIZE_T size) {
  if (size >= kKeepFrom) {
    if (void* block = TakeKept(size)) return block;
  }
  return malloc(size == 0 ? 1 : size);
}

extern "C" void* CoTaskMemRealloc(void* block, SIZE_T size) {
  if (block == nullptr) return malloc(size == 0 ? 1 : size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  return realloc(block, size);  // on failure the old block stays valid
}

extern "C" void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  const size_t size = malloc_usable_size(block);
  if (size >= kKeepFrom && Keep(block, size)) return;
  free(block);
}

#endif  // !_WIN32
