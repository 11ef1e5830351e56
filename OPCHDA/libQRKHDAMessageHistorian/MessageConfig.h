// The configuration of the message historian ("<basePath>/Message.conf",
// README.md and doc/file-formats.md#messageconf).
#ifndef OPCHDA_LIBQRKHDAMESSAGEHISTORIAN_MESSAGECONFIG_H_
#define OPCHDA_LIBQRKHDAMESSAGEHISTORIAN_MESSAGECONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "QRVSMsgFileAccess.h"
#include "qrkplatform/win32.h"

namespace qrkmsg {

using WideText = std::basic_string<WCHAR>;

// Messages held in the cache before it is written out.
inline constexpr uint32_t kDefaultCacheSize = 1000;
// The most messages the cache holds while it cannot be written out.
inline constexpr uint32_t kMaxCachedMessages = 65536;
// The attribute ID the data-access library gives the message body.
inline constexpr DWORD kBodyTextAttribute = 32;

struct MsgAttribute {
  DWORD id = 0;
  VARTYPE type = VT_EMPTY;
  WideText description;
  int line = 0;
};

struct MsgCategory {
  DWORD id = 0;
  WideText description;
  std::vector<MsgAttribute> attributes;
  int line = 0;
};

struct MessageConfig {
  uint32_t entryCount = kQRVSMsgDefaultEntries;           // of a message file the engine makes
  uint32_t textAreaSize = kQRVSMsgDefaultTextAreaSize;    // of a message file the engine makes
  uint32_t cacheSize = kDefaultCacheSize;
  std::vector<MsgCategory> categories;

  const MsgCategory* Find(DWORD category) const;
};

// One problem line of a configuration file.
struct ConfigProblem {
  int line = 0;
  std::string text;
};

// Applies one line to `config`: a category, an attribute, a setting, or
// nothing for a blank or comment line. False, with `error` set and `config`
// unchanged, for a line that cannot be used.
bool ApplyConfigLine(const std::string& line, int lineNo, MessageConfig& config, std::string& error);

// Parses a whole configuration text; lines that cannot be used are skipped
// and listed in `problems`.
MessageConfig ParseConfigText(const std::string& text, std::vector<ConfigProblem>& problems);

}  // namespace qrkmsg

#endif  // OPCHDA_LIBQRKHDAMESSAGEHISTORIAN_MESSAGECONFIG_H_
