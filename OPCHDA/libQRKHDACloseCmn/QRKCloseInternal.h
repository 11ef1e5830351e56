// Pieces the units of the close-data library share; not exported.
#ifndef OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_
#define OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "QRKHDACloseCmn.h"
#include "QRKLittleEndian.h"

namespace qrkclose {

// The little-endian loads and stores of the file formats (QRKLittleEndian.h).
using qrkle::Load32;
using qrkle::LoadDouble;
using qrkle::Store32;
using qrkle::StoreDouble;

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

// The Windows-shaped code of a system error number.
HRESULT FromErrno(int error) noexcept;

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_
