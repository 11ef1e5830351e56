// The failing task allocator on Linux: this program's own CoTaskMemAlloc,
// CoTaskMemRealloc and CoTaskMemFree, in front of the platform library's
// (the program exports them; see failing_allocator.h).
#include "failing_allocator.h"

#include <qrkplatform/win32.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace {

std::mutex g_mutex;
std::set<void*> g_live;   // blocks handed out and not yet freed
long g_allocations = 0;   // successful allocations, ever
long g_failAt = 0;        // the allocation number that fails; 0 = none
bool g_failLater = false; // and every one after it
long g_count = 0;         // allocations since FailAt/FailFrom

void Arm(long k, bool later) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failAt = k;
  g_failLater = later;
  g_count = 0;
}

}  // namespace

extern "C" {
void* CoTaskMemAlloc(SIZE_T size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_failAt != 0) {
    ++g_count;
    if (g_count == g_failAt || (g_failLater && g_count > g_failAt)) return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) {
    g_live.insert(block);
    ++g_allocations;
  }
  return block;
}
void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_live.erase(block);
  std::free(block);
}
void* CoTaskMemRealloc(void* block, SIZE_T size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  void* moved = std::realloc(block, size == 0 ? 1 : size);
  if (moved != nullptr) {
    g_live.erase(block);
    g_live.insert(moved);
  }
  return moved;
}
}

namespace qrktest::alloc {

void FailAt(long k) { Arm(k, false); }
void FailFrom(long k) { Arm(k, true); }
void NeverFail() { Arm(0, false); }

size_t LiveBlocks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_live.size();
}
long Allocations() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_allocations;
}

}  // namespace qrktest::alloc
