// A task allocator that can be told to fail, and counts the blocks it has
// handed out, for tests of what a call does when CoTaskMemAlloc fails.
//
//   qrktest::alloc::FailAt(3);       // the third allocation from now fails
//   qrktest::alloc::FailFrom(1);     // every allocation from now fails
//   qrktest::alloc::NeverFail();
//   qrktest::alloc::LiveBlocks();    // handed out and not yet freed
//   qrktest::alloc::Allocations();   // successful allocations, ever
//
// Each platform has its own form, linked into the test program
// (QRK_FAILING_ALLOCATOR_SOURCES in tests/CMakeLists.txt):
// - failing_allocator_posix.cpp defines CoTaskMemAlloc, CoTaskMemRealloc and
//   CoTaskMemFree in the program itself; the program exports them
//   (ENABLE_EXPORTS) and the platform library's calls bind to them.
// - failing_allocator_win32.cpp registers an IMallocSpy with the system's
//   task allocator (CoRegisterMallocSpy): every CoTaskMemAlloc of every
//   module passes through it, and a PreAlloc that returns 0 fails the
//   allocation. Blocks allocated before the spy was registered (on the first
//   call of any function here) are not counted.
// Reallocations never fail and do not count as allocations.
#ifndef QRK_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
#define QRK_TESTS_SUPPORT_FAILING_ALLOCATOR_H_

#include <stddef.h>

namespace qrktest::alloc {

// Only the k-th allocation from now fails (1: the next one); 0: none.
void FailAt(long k);
// The k-th allocation from now and every later one fail.
void FailFrom(long k);
void NeverFail();

size_t LiveBlocks();
long Allocations();

}  // namespace qrktest::alloc

#endif  // QRK_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
