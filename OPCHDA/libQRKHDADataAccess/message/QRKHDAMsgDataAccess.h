// What the message units of the data-access library share: the plan of a
// range read and the search class (the message session is in
// QRKHDASession.h).
#ifndef OPCHDA_LIBQRKHDADATAACCESS_QRKHDAMSGDATAACCESS_H_
#define OPCHDA_LIBQRKHDADATAACCESS_QRKHDAMSGDATAACCESS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "QRKHDAMessageHistorian.h"
#include "QRKHDAResultCodes.h"
#include "QRKHDAResultLists.h"
#include "QRKHDASession.h"
#include "QRKHDATimes.h"
#include "QRVSMsgFileAccess.h"

namespace qrkhda {

inline constexpr DWORD kDefaultNumRecMessage = 10000;

// A wide text of the library's own (std::u16string on Linux; WCHAR is
// wchar_t on Windows).
using WideString = std::basic_string<WCHAR>;

// An ASCII literal as a WCHAR array, made at compile time, the same source on
// every platform.
template <size_t N>
struct WideLiteral {
  WCHAR text[N];
  constexpr WideLiteral(const char (&ascii)[N]) : text{} {
    for (size_t i = 0; i < N; ++i) text[i] = static_cast<WCHAR>(ascii[i]);
  }
};

// ---- Range reads ------------------------------------------------------------------
using MessageReadMode = QRVSMsgReadMode;

// What a range read or search walks: the ordered range, the read mode and
// the capacity N of its result arrays.
struct MessageReadPlan {
  FILETIME from;
  FILETIME to;
  BOOL forward;
  MessageReadMode readMode;
  DWORD capacity;
};

// The plan of a read of at most `count` messages (0: the limit) between
// `start` and `end`. E_INVALIDARG when both times are absent, or one is and
// the count is 0; kTooManyValues when the count is above g_numRecMessage.
HRESULT PlanMessageRead(FILETIME start, FILETIME end, DWORD count, MessageReadPlan* plan);

// ---- The search ----------------------------------------------------------------------
// A message file object that walks its selected range itself, one message
// at a time, and keeps the messages that pass a filter. The matching members
// use no state of the object.
class CQRKHDAMsgSearchAccess : public CQRVSMsgFileAccess {
 public:
  CQRKHDAMsgSearchAccess() noexcept = default;
  ~CQRKHDAMsgSearchAccess() override = default;

  // A group of filter entries: the first index and the number of entries.
  using Group = std::pair<DWORD, DWORD>;

  // From the position of the selected range on, the current messages that
  // pass `filter` into entries 0 .. *count - 1 of the arrays (room for N):
  // time, quality and the whole text as a VT_BSTR. Returns 0 (at least one
  // passed), kMoreData (N passed and another passing message follows, read
  // modes 0 and 2; mode 1 stops quietly at N) or kNoData (none passed).
  // The walk ends early at a message that cannot be read. The filter's
  // arrays must be present for its count; its first category must open a
  // group.
  HRESULT SearchRead(DWORD n, const MessageFilter* filter, MessageReadMode readMode, DWORD* count,
                     FILETIME* timeStamps, DWORD* qualities, VARIANT* values);

  // 1 when at least one of the `groupCount` groups passes: every entry of it
  // passes. No group passes no message.
  static BOOL MatchFilterGroups(const tagQRVSMsgFileDataRec& record, const WCHAR* text,
                                const MessageFilter* filter, const Group* groups, DWORD groupCount);
  // 1 when the message passes one filter entry: its category (0 and
  // QRKHDA_MSG_CATEGORY_CONTINUE take any), and the body text (attribute
  // QRKHDA_MSG_ATTR_BODY_TEXT) or an attribute of the ID `attrId` whose
  // value matches the entry's value as a pattern. Only the attributes the
  // text really holds are looked at, whatever its count text claims.
  static BOOL MatchFilterEntry(const tagQRVSMsgFileDataRec& record, const WCHAR* text, DWORD attrId,
                               const VARIANT& value, DWORD category);
  // 1 when `text` matches the wildcard `pattern` (case-sensitive; "*", "?",
  // "#"); an empty or missing text matches only "*" and the empty or
  // missing pattern.
  static BOOL MatchValueText(const WCHAR* pattern, const WCHAR* text);
  // 1 when the attribute ID text, cut at its first '@' and after 1023
  // characters, is `idPattern`.
  static BOOL MatchAttrIdText(const WCHAR* idPattern, const WCHAR* attrIdText);
  // The filter value as the text it is compared as: integers in decimal,
  // floating and currency values with "%f", VT_BOOL true as "-1", a string
  // up to its first NUL; other types give the empty text.
  static WideString FilterValueToText(const VARIANT& value);
};

// Length of the working copy of an attribute ID text, its NUL included.
inline constexpr size_t kAttrIdTextBuffer = 1024;

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_QRKHDAMSGDATAACCESS_H_
