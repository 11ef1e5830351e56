// Message texts for display (msg_text.h).
#include "msg_text.h"

#include <algorithm>
#include <cstdlib>

#include "QRVSMsgFileAccess.h"
#include "qhda.h"

namespace qhda {

// Hands a UTF-16 text to the library's splitter, returns its body and id/value pairs in UTF-8, and
// can join such pairs into one line.
MessageParts DivideMessage(const std::u16string& text) {
  MessageParts out;
  CQRVSMsgDataRecCtl parts;
  if (parts.DivideMsg(text.c_str()) != S_OK) {
    // A text the splitter refuses is shown whole, without attributes.
    out.body = Narrow(text.c_str());
    return out;
  }
  out.body = Narrow(parts.bodyText);
  const long claimed = std::strtol(Narrow(parts.attrCountText).c_str(), nullptr, 10);
  // A claimed 5 with 3 found gives 3; a negative or unreadable count gives 0.
  const DWORD n = claimed <= 0 ? 0 : std::min<DWORD>(static_cast<DWORD>(claimed), parts.attrCount);
  for (DWORD i = 0; i < n; ++i) {
    out.attributes.push_back({Narrow(parts.attrIdTexts[i]), Narrow(parts.attrValueTexts[i])});
  }
  return out;
}

std::string AttributesText(const std::vector<MessageAttribute>& attributes) {
  std::string out;
  for (const MessageAttribute& a : attributes) out += (out.empty() ? "" : "; ") + a.id + "=" + a.value;
  return out;
}

}  // namespace qhda
