// The raw values of a period, read through the callback table's raw read.
#ifndef OPCHDA_LIBQRKHDACLOSE_CLOSERAWREAD_H_
#define OPCHDA_LIBQRKHDACLOSE_CLOSERAWREAD_H_

#include <optional>
#include <vector>

#include "CloseAggregate.h"
#include "CloseConfig.h"
#include "QRKHDAClose.h"

namespace qrkclose {

// Codes of the raw and close reads that the engine tells apart.
inline constexpr HRESULT kRawItemNotFound = static_cast<HRESULT>(0x27216001);
inline constexpr HRESULT kRawPeriodNotFound = static_cast<HRESULT>(0x27216002);
inline constexpr HRESULT kRawMoreData = static_cast<HRESULT>(0x27216004);
inline constexpr HRESULT kRawNoData = static_cast<HRESULT>(0x27216005);

struct PeriodValues {
  std::optional<Sample> previous;  // the last value before the period
  std::vector<Sample> samples;     // the values of the period, ascending
};

// Reads the values of [start, end) with the bounding value before it, page
// after page while the raw read answers more data. 0, or the code of a
// failed read; an item or period the raw read does not know, and no data,
// give no values.
HRESULT ReadPeriodValues(const tagQRKCloseCallback& table, const CloseItem& item, int64_t start,
                         int64_t end, PeriodValues& out);

// The time of the item's oldest raw value between `from` and `to`, none
// when it has none (or the item is not known yet). 0, or the read's code.
HRESULT OldestRawTime(const tagQRKCloseCallback& table, const CloseItem& item, FILETIME from,
                      FILETIME to, std::optional<int64_t>& oldest);

// The FILETIME of `t` seconds since 1970 (t >= 0), and back (sub-second
// parts cut).
FILETIME ToFileTime(int64_t t);
int64_t FileTimeToSeconds(const FILETIME& ft);

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSE_CLOSERAWREAD_H_
