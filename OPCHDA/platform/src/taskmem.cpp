// The COM task allocator: the C heap, with a zero-byte request still giving
// a unique block.
//
// The BSTR and VARIANT code calls CoTaskMemAlloc/CoTaskMemFree through their
// exported symbols (they live in another source file, and the library is
// linked without symbol binding at link time), so a program that defines its
// own CoTaskMemAlloc/CoTaskMemFree replaces them for the whole library.
#include <qrkplatform/win32.h>

#if !defined(_WIN32)
#include <stdlib.h>

extern "C" void* CoTaskMemAlloc(SIZE_T size) { return malloc(size == 0 ? 1 : size); }

extern "C" void* CoTaskMemRealloc(void* block, SIZE_T size) {
  if (block == nullptr) return malloc(size == 0 ? 1 : size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  return realloc(block, size);  // on failure the old block stays valid
}

extern "C" void CoTaskMemFree(void* block) { free(block); }

#endif  // !_WIN32
