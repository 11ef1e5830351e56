// What the fuzz targets share: a store in a temporary directory with the
// historian started (quiet log, own registry file), reading of argument
// bytes, and small second counts as FILETIMEs.
#ifndef FUZZ_FUZZ_STORE_H_
#define FUZZ_FUZZ_STORE_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QRKHDADataAccess.h"
#include "QRVSvrCmn.h"
#include "temp_dir.h"

namespace fuzzstore {

// A base path whose period 1 holds the one-record VT_R8 trend file of item
// "F" (creating it makes the period directory), the historian started on
// it. Made once per process and never torn down.
struct Store {
  qrktest::TempDir dir;
  std::string trendFile;
  explicit Store(const char* prefix) : dir(prefix) {
    setenv("QRV_LOG_DIR", (dir.path() + "/log").c_str(), 1);
    setenv("QRV_LOG_LEVEL", "0", 1);
    setenv("QRV_REGISTRY_FILE", (dir.path() + "/registry.ini").c_str(), 1);
    trendFile = Path(1);
    if (QRVSCreateTrendFile(trendFile.c_str(), VT_R8, 8, 1) != 0) std::abort();
    if (QRKHDAStartHistorian(dir.path().c_str()) != 0) std::abort();
  }
  // The path of item F's file of `kind` in period 1.
  std::string Path(DWORD kind) const {
    char path[MAX_PATH];
    if (QRVSGetTrFilePath(dir.path().c_str(), 1, kind, "F", path) != 0) std::abort();
    return path;
  }
};

template <typename T>
T Take(const uint8_t* data, size_t at) {
  T v;
  std::memcpy(&v, data + at, sizeof(T));
  return v;
}

// 0 stays the zero FILETIME ("no time given").
inline FILETIME FromSeconds(int32_t s) {
  if (s == 0) return FILETIME{0, 0};
  const uint64_t v =
      static_cast<uint64_t>(static_cast<int64_t>(s) + static_cast<int64_t>(QRK_SECONDS_1601_TO_1970)) * 10000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Replaces the file at `path` with `bytes`.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

}  // namespace fuzzstore

#endif  // FUZZ_FUZZ_STORE_H_
