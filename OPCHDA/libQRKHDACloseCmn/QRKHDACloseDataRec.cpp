// Close records and the aggregates they hold.
//
// A record's bytes 4..99 are the entry's bytes 4..99 as the file holds them,
// so ReadRecord is one copy and every aggregate sits at the same offset in
// both (kQRKCloseAggregates). Which aggregates a record has is the held word
// at byte 8: bit (1 << ID) per value written; RANGE is never stored, it is
// computed from minimum and maximum on read.
#include <cmath>
#include <cstring>

#include "QRKCloseInternal.h"
#include "QRVValueTypes.h"

namespace qrkclose {

HRESULT PutAggregate(uint8_t* p, DWORD id, const VARIANT* value) noexcept {
  if (value == nullptr) return kQRKCloseBadArgument;
  const QRKCloseAggregate* a = QRKCloseFindStoredAggregate(id);
  if (a == nullptr) return kQRKCloseAggregateNotHeld;
  double d = 0;
  if (a->type == VT_DATE) {
    // An actual time is an OLE date, given as one or as its double.
    if (value->vt != VT_DATE && value->vt != VT_R8) return kQRKCloseBadValueType;
    d = value->vt == VT_DATE ? value->date : value->dblVal;
  } else {
    // Only a value that is its number converts exactly.
    if (!QRVIsArithmeticType(value->vt) || !QRVValueAsDouble(*value, &d)) return kQRKCloseBadValueType;
    // A count is a whole number; a real one is taken only when it is one.
    if (a->type == VT_I4 && (!(d >= -2147483648.0 && d <= 2147483647.0) || std::floor(d) != d)) {
      return kQRKCloseBadValueType;
    }
  }
  QRKCloseSetAggregateField(p, *a, d);
  return S_OK;
}

}  // namespace qrkclose

HRESULT CQRKCloseDataRec::CopyData(const CQRKCloseDataRec* source) {
  if (source == nullptr) return kQRKCloseBadArgument;
  if (source != this) std::memcpy(static_cast<void*>(this), source, sizeof *this);
  return S_OK;
}

void CQRKCloseDataRec::ClearData() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

HRESULT CQRKCloseDataRec::GetDataByAgrID(DWORD aggregateId, VARIANT* value) const {
  if (value == nullptr) return kQRKCloseBadArgument;
  VariantClear(value);
  // Record byte b is entry byte b: the entry's codec reads the record.
  const auto* p = reinterpret_cast<const uint8_t*>(this);
  return QRKCloseEntryAggregate(p, aggregateId, value) ? S_OK : kQRKCloseAggregateNotHeld;
}
