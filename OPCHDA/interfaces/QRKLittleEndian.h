// Little-endian loads and stores at any alignment: how every number of the
// binary files (doc/file-formats.md: "All numbers in the binary files are
// little-endian, with no alignment padding") is read and written, by the
// storage libraries, the engines and the tool alike. Doubles are their IEEE
// 754 bits. Compilers turn each into one load or store on a little-endian
// machine.
#ifndef OPCHDA_INTERFACES_QRKLITTLEENDIAN_H_
#define OPCHDA_INTERFACES_QRKLITTLEENDIAN_H_

#include <cstdint>
#include <cstring>

namespace qrkle {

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
inline double LoadDouble(const uint8_t* p) noexcept {
  const uint64_t bits = Load64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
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
inline void StoreDouble(uint8_t* p, double d) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  Store64(p, bits);
}

}  // namespace qrkle

#endif  // OPCHDA_INTERFACES_QRKLITTLEENDIAN_H_
