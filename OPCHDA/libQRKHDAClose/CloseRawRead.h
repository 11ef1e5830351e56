// The raw values of an item, read through the callback table's raw read.
#ifndef OPCHDA_LIBQRKHDACLOSE_CLOSERAWREAD_H_
#define OPCHDA_LIBQRKHDACLOSE_CLOSERAWREAD_H_

#include <optional>
#include <vector>

#include "CloseAggregate.h"
#include "CloseConfig.h"
#include "QRKHDAClose.h"

namespace qrkclose {

// Codes of the raw and close reads that the engine tells apart.
inline constexpr HRESULT kRawMoreData = static_cast<HRESULT>(0x27216004);
inline constexpr HRESULT kRawNoData = static_cast<HRESULT>(0x27216005);

// One answer of the raw read: its values in time order (no-bound entries
// left out) and whether the range holds more than it returned.
struct RawPage {
  std::vector<Sample> samples;
  bool more = false;
};

// The values of [from, to] (seconds since 1970, both ends in), with the
// value before `from` first when `bounds`, as many as one raw read returns
// (the raw read's own limit). 0 also for "no data" (no samples); any other
// answer of the raw read is its code (an item or period it does not know,
// a historian not started, a file that changed, no memory): the values are
// not known, which is not the same as none.
HRESULT ReadRawPage(const tagQRKCloseCallback& table, const CloseItem& item, int64_t from,
                    int64_t to, bool bounds, RawPage& page);

// The time of the item's newest raw value in [from, to]; none when the range
// holds none. 0, or the read's code as ReadRawPage.
HRESULT NewestRawTime(const tagQRKCloseCallback& table, const CloseItem& item, int64_t from,
                      int64_t to, std::optional<int64_t>& newest);

// The FILETIME of `t` seconds since 1970 (t >= 0), and back (sub-second
// parts cut).
FILETIME ToFileTime(int64_t t);
int64_t FileTimeToSeconds(const FILETIME& ft);

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSE_CLOSERAWREAD_H_
