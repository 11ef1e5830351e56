// Pieces the units of the close-data library share; not exported.
#ifndef OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_
#define OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "QRKHDACloseCmn.h"
#include "QRKLittleEndian.h"

namespace qrkclose {

using qrkle::Load32;
using qrkle::Store32;

// Puts `value` into the entry (or record) bytes `p` as aggregate `id` and
// sets its held bit: 0, kQRKCloseAggregateNotHeld (none a record stores),
// kQRKCloseBadValueType, kQRKCloseBadArgument. Nothing is written on
// failure.
HRESULT PutAggregate(uint8_t* p, DWORD id, const VARIANT* value) noexcept;

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSECMN_QRKCLOSEINTERNAL_H_
