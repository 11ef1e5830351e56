// The failing task allocator on Windows: an IMallocSpy registered with the
// system's task allocator (see failing_allocator.h). Every CoTaskMemAlloc,
// CoTaskMemRealloc and CoTaskMemFree of the process, the system's BSTR code
// included, passes through it. The spy is registered on the first call of a
// function here and revoked when the program ends.
#include "failing_allocator.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace {

class Spy final : public IMallocSpy {
 public:
  // IUnknown: one object for the program's life, never released.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
      *out = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  // 0 makes the allocation fail.
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failAt_ != 0) {
      ++count_;
      if (count_ == failAt_ || (failLater_ && count_ > failAt_)) return 0;
    }
    return request;
  }
  void* STDMETHODCALLTYPE PostAlloc(void* actual) override {
    if (actual != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.insert(actual);
      ++allocations_;
    }
    return actual;
  }
  void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override {
    if (request != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.erase(request);
    }
    return request;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  // The block handed in stays live until the reallocation has succeeded; a
  // request for 0 bytes frees it.
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** newRequest, BOOL) override {
    pendingRealloc_ = request;
    pendingSize_ = size;
    *newRequest = request;
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (actual != nullptr) {
      if (pendingRealloc_ != nullptr) live_.erase(pendingRealloc_);
      live_.insert(actual);
      if (pendingRealloc_ == nullptr) ++allocations_;
    } else if (pendingSize_ == 0 && pendingRealloc_ != nullptr) {
      live_.erase(pendingRealloc_);
    }
    return actual;
  }
  void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T actual, BOOL) override { return actual; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

  void Arm(long k, bool later) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAt_ = k;
    failLater_ = later;
    count_ = 0;
  }
  size_t LiveBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  long Allocations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return allocations_;
  }

 private:
  std::mutex mutex_;
  std::set<void*> live_;  // blocks handed out since registration, not yet freed
  long allocations_ = 0;
  long failAt_ = 0;
  bool failLater_ = false;
  long count_ = 0;
  // Between PreRealloc and PostRealloc of one call on this thread.
  static thread_local void* pendingRealloc_;
  static thread_local SIZE_T pendingSize_;
};

thread_local void* Spy::pendingRealloc_ = nullptr;
thread_local SIZE_T Spy::pendingSize_ = 0;

// Registered once; the object is never destroyed, as the system may call it
// until the last block it saw is freed, past the end of main.
Spy& TheSpy() {
  static Spy* const spy = [] {
    Spy* s = new Spy();
    if (FAILED(CoRegisterMallocSpy(s))) std::abort();  // no test here could mean anything
    std::atexit([] { CoRevokeMallocSpy(); });  // deferred by the system while blocks are live
    return s;
  }();
  return *spy;
}

}  // namespace

namespace qrktest::alloc {

void FailAt(long k) { TheSpy().Arm(k, false); }
void FailFrom(long k) { TheSpy().Arm(k, true); }
void NeverFail() { TheSpy().Arm(0, false); }
size_t LiveBlocks() { return TheSpy().LiveBlocks(); }
long Allocations() { return TheSpy().Allocations(); }

}  // namespace qrktest::alloc
