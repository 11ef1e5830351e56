// Close records and the aggregates they hold.
//
// A record's bytes 4..99 are the entry's bytes 4..99 as the file holds them,
// so ReadRecord is one copy and every aggregate sits at the same offset in
// both (kQRKCloseEntry*). Which aggregates a record has is the held word at
// byte 8: bit (1 << ID) per value written; RANGE is never stored, it is
// computed from minimum and maximum on read.
#include <cmath>
#include <cstring>

#include "QRKCloseInternal.h"
#include "QRVValueTypes.h"

namespace qrkclose {

uint32_t AggregateOffset(DWORD id) noexcept {
  switch (id) {
    case kQRKAggTotal: return kQRKCloseEntryTotal;
    case kQRKAggAverage: return kQRKCloseEntryAverage;
    case kQRKAggTimeAverage: return kQRKCloseEntryTimeAverage;
    case kQRKAggCount: return kQRKCloseEntryCount;
    case kQRKAggMinimumActualTime: return kQRKCloseEntryMinimumTime;
    case kQRKAggMinimum: return kQRKCloseEntryMinimum;
    case kQRKAggMaximumActualTime: return kQRKCloseEntryMaximumTime;
    case kQRKAggMaximum: return kQRKCloseEntryMaximum;
    case kQRKAggStart: return kQRKCloseEntryStart;
    case kQRKAggEnd: return kQRKCloseEntryEnd;
    case kQRKAggDelta: return kQRKCloseEntryDelta;
    default: return 0;
  }
}

namespace {

// The value of a VARIANT that is its number (an integer or a real) as a
// double; false for any other type.
bool AsDouble(const VARIANT& v, double* out) noexcept {
  return QRVIsArithmeticType(v.vt) && QRVValueAsDouble(v, out);
}

}  // namespace

HRESULT PutAggregate(uint8_t* p, DWORD id, const VARIANT* value) noexcept {
  if (value == nullptr) return kQRKCloseBadArgument;
  const uint32_t offset = AggregateOffset(id);
  if (offset == 0) return kQRKCloseAggregateNotHeld;
  if (id == kQRKAggCount) {
    // A count is a whole number; a real one is taken only when it is one.
    double d;
    if (!AsDouble(*value, &d) || !(d >= -2147483648.0 && d <= 2147483647.0) || std::floor(d) != d) {
      return kQRKCloseBadValueType;
    }
    Store32(p + offset, static_cast<uint32_t>(static_cast<int32_t>(d)));
  } else if (id == kQRKAggMinimumActualTime || id == kQRKAggMaximumActualTime) {
    if (value->vt != VT_DATE && value->vt != VT_R8) return kQRKCloseBadValueType;
    StoreDouble(p + offset, value->vt == VT_DATE ? value->date : value->dblVal);
  } else {
    double d;
    if (!AsDouble(*value, &d)) return kQRKCloseBadValueType;
    StoreDouble(p + offset, d);
  }
  Store32(p + kQRKCloseEntryHeld, Load32(p + kQRKCloseEntryHeld) | (1u << id));
  return S_OK;
}

}  // namespace qrkclose

using qrkclose::Load32;
using qrkclose::LoadDouble;

HRESULT CQRKCloseDataRec::CopyData(const CQRKCloseDataRec* source) {
  if (source == nullptr) return kQRKCloseBadArgument;
  if (source != this) std::memcpy(static_cast<void*>(this), source, sizeof *this);
  return S_OK;
}

void CQRKCloseDataRec::ClearData() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

HRESULT CQRKCloseDataRec::GetDataByAgrID(DWORD aggregateId, VARIANT* value) const {
  if (value == nullptr) return kQRKCloseBadArgument;
  VariantClear(value);
  const auto* p = reinterpret_cast<const uint8_t*>(this);
  const uint32_t held = Load32(p + kQRKCloseEntryHeld);
  auto has = [held](DWORD id) { return (held & (1u << id)) != 0; };
  if (aggregateId == kQRKAggRange) {
    if (!has(kQRKAggMinimum) || !has(kQRKAggMaximum)) return kQRKCloseAggregateNotHeld;
    value->vt = VT_R8;
    value->dblVal = LoadDouble(p + kQRKCloseEntryMaximum) - LoadDouble(p + kQRKCloseEntryMinimum);
    return S_OK;
  }
  const uint32_t offset = qrkclose::AggregateOffset(aggregateId);
  if (offset == 0 || !has(aggregateId)) return kQRKCloseAggregateNotHeld;
  if (aggregateId == kQRKAggCount) {
    value->vt = VT_I4;
    value->lVal = static_cast<LONG>(static_cast<int32_t>(Load32(p + offset)));
  } else if (aggregateId == kQRKAggMinimumActualTime || aggregateId == kQRKAggMaximumActualTime) {
    value->vt = VT_DATE;
    value->date = LoadDouble(p + offset);
  } else {
    value->vt = VT_R8;
    value->dblVal = LoadDouble(p + offset);
  }
  return S_OK;
}
