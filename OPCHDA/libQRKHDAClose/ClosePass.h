// One pass of the close engine over the configured items (README.md, "A
// pass"), apart from the engine's threads and start and stop.
#ifndef OPCHDA_LIBQRKHDACLOSE_CLOSEPASS_H_
#define OPCHDA_LIBQRKHDACLOSE_CLOSEPASS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CloseAggregate.h"
#include "CloseConfig.h"
#include "QRKHDAClose.h"

namespace qrkclose {

// The close kinds of the close-data library, by engine kind.
inline constexpr DWORD kCloseKindValues[kCloseKindCount] = {kQRKCloseKindHour, kQRKCloseKindDay,
                                                            kQRKCloseKindMonth};

// The close file of an item and kind.
struct ClosePath {
  DWORD fileType = 0;
  char path[MAX_PATH] = {};
};
HRESULT ClosePathOf(const std::string& basePath, const CloseItem& item, CloseKind kind,
                    ClosePath& out);
// Makes the close file when it is missing; an existing file is kept as it is.
HRESULT EnsureCloseFile(const ClosePath& file, uint32_t recordCount);

// What a pass works with: a copy of the engine's state taken when it began.
struct PassContext {
  const tagQRKCloseCallback* table = nullptr;
  std::string basePath;
  std::shared_ptr<const CloseConfig> config;
  int64_t now = 0;
  const std::atomic<bool>* stopping = nullptr;
  QRKClosePassProgressFn progress = nullptr;
  void* progressContext = nullptr;
};

// Closes the periods of every configured item and kind (RunPass) and adds
// the records written to *closed. `reported` holds, per item and kind
// (index item * kCloseKindCount + kind), the failure last traced for it, so
// that a failure that lasts from pass to pass is traced once; the pass
// keeps it up to date (it is resized to the configuration's items).
// 0, QRKHDA_CLOSE_E_ABORTED, or the code of the first item and kind that
// failed.
HRESULT RunPass(const PassContext& c, std::vector<HRESULT>& reported, DWORD* closed);

// The aggregates the engine writes for a period, as one record's arrays:
// COUNT always; the value aggregates when it held usable values; the time
// average and total when some of its time had a known value.
struct CloseRecordValues {
  DWORD count = 0;
  DWORD ids[kQRKCloseStoredAggregateCount] = {};
  VARIANT values[kQRKCloseStoredAggregateCount] = {};
};
CloseRecordValues RecordValuesOf(const PeriodAggregates& a);

// True for a record that the engine began and did not finish: a close of
// the engine (a period start of `kind`, one of its three qualities, COUNT
// held) without all the aggregates it writes with that COUNT. Older
// versions wrote a record one aggregate at a time, so a writer stopped half
// way could leave one.
bool IsUnfinishedClose(CloseKind kind, const CQRKCloseDataRec& rec);

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSE_CLOSEPASS_H_
