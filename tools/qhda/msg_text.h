// A message text taken apart for display: its body and the attributes it
// really holds (layout: doc/file-formats.md#message-text), by the storage
// library's CQRVSMsgDataRecCtl.
#ifndef TOOLS_QHDA_MSG_TEXT_H_
#define TOOLS_QHDA_MSG_TEXT_H_

#include <string>
#include <vector>

namespace qhda {

struct MessageAttribute {
  std::string id;  // "7", or "7@Tank1" qualified
  std::string value;
};

struct MessageParts {
  std::string body;  // UTF-8
  std::vector<MessageAttribute> attributes;
};

// Walks the attributes the text holds, never more than its count claims.
MessageParts DivideMessage(const std::u16string& text);

// "7@Tank1=3; 9=95.5": for the table and CSV forms.
std::string AttributesText(const std::vector<MessageAttribute>& attributes);

}  // namespace qhda

#endif  // TOOLS_QHDA_MSG_TEXT_H_
