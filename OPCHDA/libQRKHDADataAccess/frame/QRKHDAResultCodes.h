// The result codes and qualities of the public header under the names the
// library's units use.
#ifndef OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDARESULTCODES_H_
#define OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDARESULTCODES_H_

#include "QRKHDADataAccess.h"

namespace qrkhda {

inline constexpr HRESULT kItemNotFound = QRKHDA_S_ITEM_NOT_FOUND;
inline constexpr HRESULT kPeriodNotFound = QRKHDA_S_PERIOD_NOT_FOUND;
inline constexpr HRESULT kTooManyValues = QRKHDA_S_TOO_MANY_VALUES;
inline constexpr HRESULT kMoreData = QRKHDA_S_MORE_DATA;
inline constexpr HRESULT kNoData = QRKHDA_S_NO_DATA;
inline constexpr HRESULT kNoCloseData = QRKHDA_S_NO_CLOSE_DATA;
inline constexpr HRESULT kOutOfWorkMemory = QRKHDA_S_OUT_OF_WORK_MEMORY;

inline constexpr DWORD kQualityNoBound = QRKHDA_QUALITY_NOBOUND;
inline constexpr DWORD kQualityNoData = QRKHDA_QUALITY_NODATA;

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDARESULTCODES_H_
