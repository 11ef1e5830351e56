// Pieces the units of the storage library share; not exported.
#ifndef OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_
#define OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_

#include <cstdint>
#include <string>

#include "QRVSvrCmn.h"

namespace qrvs {

// Little-endian loads and stores at any alignment.
inline uint16_t Load16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Load32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Load64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}
inline void Store16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void Store64(uint8_t* p, uint64_t v) noexcept {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Head field offsets of the trend file.
inline constexpr uint32_t kHeadNextRecord = 0;
inline constexpr uint32_t kHeadRecordCount = 4;
inline constexpr uint32_t kHeadAppendCount = 8;
inline constexpr uint32_t kHeadDataType = 12;
inline constexpr uint32_t kHeadValueSize = 14;
// 64 bits: +1 by every writer, under the exclusive lock, before its first
// change (see the top of QRVSTrendFileAccess.cpp).
inline constexpr uint32_t kHeadChangeCount = 16;
inline constexpr uint32_t kHeadReserved = 24;

// True when a trend file of this shape is acceptable (the rules Open and
// QRVSCreateTrendFile apply to the head).
bool ShapeIsValid(uint32_t recordCount, uint16_t dataType, uint16_t valueSize) noexcept;
// Bytes of a trend file of this shape, computed in 64 bits.
inline uint64_t TrendFileSize(uint32_t recordCount, uint16_t valueSize) noexcept {
  return kQRVSTrHeadSize +
         static_cast<uint64_t>(recordCount) * (kQRVSTrRecordFixedSize + static_cast<uint64_t>(valueSize));
}

// The Windows-shaped code of a system error number.
HRESULT FromErrno(int error) noexcept;
// The code of a failed open/stat of `path` with `error`: a missing file is
// kQRVSFileNotFound, a missing directory on the way kQRVSPathNotFound.
HRESULT FromOpenErrno(const char* path, int error) noexcept;

// Creates `dir` and every missing parent (mode 0777 less the umask). 0 when
// the directory exists afterwards.
HRESULT MakeDirectories(const std::string& dir) noexcept;

}  // namespace qrvs

#endif  // OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_
