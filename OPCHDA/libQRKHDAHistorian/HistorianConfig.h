// The item configuration of the trend historian engine ("Historian.conf").
#ifndef OPCHDA_LIBQRKHDAHISTORIAN_HISTORIANCONFIG_H_
#define OPCHDA_LIBQRKHDAHISTORIAN_HISTORIANCONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "qrkplatform/win32.h"

namespace qrkh {

struct ItemConfig {
  DWORD period = 0;          // seconds, 1..3600
  std::string ansiId;        // the item ID as in the file (UTF-8, the ANSI code page)
  std::basic_string<WCHAR> wideId;     // the same ID as the callers name it
  VARTYPE dataType = VT_EMPTY;
  uint32_t recordCount = 0;
  uint16_t valueSize = 0;
  std::string description;
  std::string units;
  int line = 0;              // line of the configuration that named it
};

// Parses one line of the configuration. Returns true and fills `item` for an
// item line; returns true with item.period 0 for a blank or comment line;
// returns false with `error` set for a line that cannot be used.
bool ParseConfigLine(const std::string& line, ItemConfig& item, std::string& error);

// The natural value size of a supported data type, 0 for an unsupported one.
uint16_t NaturalValueSize(VARTYPE type);

}  // namespace qrkh

#endif  // OPCHDA_LIBQRKHDAHISTORIAN_HISTORIANCONFIG_H_
