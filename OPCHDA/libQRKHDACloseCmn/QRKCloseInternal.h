// Pieces the units of the close-data library share; not exported.
#ifndef OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_
#define OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "QRKHDACloseCmn.h"

namespace qrkclose {

// Little-endian loads and stores at any alignment.
inline uint32_t Load32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Store32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Doubles are stored as their IEEE 754 bits, little-endian.
inline double LoadDouble(const uint8_t* p) noexcept {
  const uint64_t bits = static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline void StoreDouble(uint8_t* p, double d) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  Store32(p, static_cast<uint32_t>(bits));
  Store32(p + 4, static_cast<uint32_t>(bits >> 32));
}

inline constexpr uint8_t kMagic[4] = {'Q', 'R', 'K', 'C'};
// Largest ring a close file may have: keeps every file below 2 GiB, so it
// maps whole in a 32-bit process.
inline constexpr uint32_t kMaxRecordCount = 16u * 1024u * 1024u;

inline bool IsFileType(DWORD fileType) noexcept {
  return fileType == kQRKCloseFileTypeHour || fileType == kQRKCloseFileTypeDay ||
         fileType == kQRKCloseFileTypeMonth;
}
// Bytes of a close file of `recordCount` slots, in 64 bits.
inline uint64_t CloseFileSize(uint32_t recordCount) noexcept {
  return kQRKCloseImageHeadSize + static_cast<uint64_t>(recordCount) * kQRKCloseImageEntrySize;
}

// Where aggregate `id` lives in an entry (and, at the same offset, in a
// CQRKCloseDataRec); 0 for one that is not stored.
uint32_t AggregateOffset(DWORD id) noexcept;
// Puts `value` into the entry (or record) bytes `p` as aggregate `id` and
// sets its held bit: 0, kQRKCloseAggregateNotHeld, kQRKCloseBadValueType,
// kQRKCloseBadArgument. Nothing is written on failure.
HRESULT PutAggregate(uint8_t* p, DWORD id, const VARIANT* value) noexcept;

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_
