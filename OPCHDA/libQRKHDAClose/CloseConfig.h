// The configuration of the close engine ("<basePath>/Close.conf", README.md).
#ifndef OPCHDA_LIBQRKHDACLOSE_CLOSECONFIG_H_
#define OPCHDA_LIBQRKHDACLOSE_CLOSECONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "CloseAggregate.h"
#include "qrkplatform/win32.h"

namespace qrkclose {

inline constexpr uint32_t kDefaultTimerSeconds = 60;
inline constexpr uint32_t kMaxTimerSeconds = 86400;
// Records of a close file made by the engine: a leap year of hours, ten
// years of days, a hundred years of months.
inline constexpr uint32_t kDefaultRecordCounts[kCloseKindCount] = {8784, 3660, 1200};
inline constexpr uint32_t kMaxRecordCount = 1000000;

struct CloseItem {
  std::string ansiId;                // the item ID as in the file
  std::basic_string<WCHAR> wideId;   // the same ID as the raw read takes it
  DWORD period = 0;                  // update period of the raw read, 0 = any
  bool kinds[kCloseKindCount] = {};  // which closes it keeps
  int line = 0;
};

struct CloseConfig {
  uint32_t timerSeconds = kDefaultTimerSeconds;
  uint32_t recordCounts[kCloseKindCount] = {kDefaultRecordCounts[0], kDefaultRecordCounts[1],
                                            kDefaultRecordCounts[2]};
  std::vector<CloseItem> items;
};

// One problem line of a configuration file.
struct ConfigProblem {
  int line = 0;
  std::string text;
};

// Applies one line to `config`: an item, a setting, or nothing for a blank
// or comment line. False, with `error` set and `config` unchanged, for a line
// that cannot be used (an item already configured included).
bool ApplyConfigLine(const std::string& line, int lineNo, CloseConfig& config,
                     std::string& error);

// Parses a whole configuration text; lines that cannot be used are skipped
// and listed in `problems`.
CloseConfig ParseConfigText(const std::string& text, std::vector<ConfigProblem>& problems);

// The name of a close kind as the configuration spells it.
const char* CloseKindName(CloseKind kind);

}  // namespace qrkclose

#endif  // OPCHDA_LIBQRKHDACLOSE_CLOSECONFIG_H_
