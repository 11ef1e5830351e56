// The message search: the messages of a time range that pass a filter of
// conditions on the category, the body text and the attributes of a
// message, combined as an OR of AND-groups.
//
// Texts are compared as patterns (MatchWildcard, case-sensitive) in the
// ANSI code page; filter values that are numbers become the texts they are
// written as ("%f" for floating values), so 2.5 matches "2.500000" only.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QRKHDAMsgDataAccess.h"
#include "QRKHDAWildcard.h"
#include "QRVValueTypes.h"

namespace qrkhda {
namespace {

// A wide text in the ANSI code page, on the stack when it is short. A text
// that does not convert is the empty one; a missing text too.
class AnsiText {
 public:
  explicit AnsiText(const WCHAR* text) {
    const size_t length = text != nullptr ? QRKWideLen(text) : 0;
    if (length == 0) return;
    // A UTF-16 unit gives at most three bytes in any ANSI code page.
    if (length > (static_cast<size_t>(INT32_MAX) - 1) / 3) throw std::bad_alloc();
    const size_t room = 3 * length + 1;
    char* out = small_;
    if (room > sizeof(small_)) {
      large_.resize(room);
      out = large_.data();
    }
    const int written =
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), out, static_cast<int>(room) - 1, nullptr,
                            nullptr);
    if (written <= 0) return;
    out[written] = '\0';
    text_ = out;
  }
  AnsiText(const AnsiText&) = delete;
  AnsiText& operator=(const AnsiText&) = delete;
  const char* c_str() const { return text_; }

 private:
  char small_[256];
  std::string large_;
  const char* text_ = "";
};

bool IsEmptyText(const WCHAR* text) { return text == nullptr || text[0] == 0; }

// The decimal number at the start of `text` as the C library's atoi reads
// it (leading blanks and a sign, digits up to the first other character, no
// digits 0), saturated to the 32-bit range.
int64_t LeadingNumber(const WCHAR* text) {
  if (text == nullptr) return 0;
  const WCHAR* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= INT32_MAX) value = value * 10 + (*p - '0');
  }
  if (value > INT32_MAX) value = negative ? static_cast<int64_t>(INT32_MAX) + 1 : INT32_MAX;
  return negative ? -value : value;
}

// ASCII text (from snprintf) as a wide one.
WideString Widen(const char* ascii) {
  WideString out;
  for (const char* p = ascii; *p != '\0'; ++p) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*p)));
  return out;
}

// The groups of a filter: each entry whose category is not
// QRKHDA_MSG_CATEGORY_CONTINUE opens one, the entries after it with that
// category join it. The first entry opens a group (checked by the caller).
std::vector<CQRKHDAMsgSearchAccess::Group> FilterGroups(const MessageFilter& filter) {
  std::vector<CQRKHDAMsgSearchAccess::Group> groups;
  for (DWORD i = 0; i < filter.count; ++i) {
    if (filter.categories[i] != QRKHDA_MSG_CATEGORY_CONTINUE) {
      groups.emplace_back(i, 1);
    } else if (!groups.empty()) {
      groups.back().second = i - groups.back().first + 1;
    }
  }
  return groups;
}

}  // namespace

WideString CQRKHDAMsgSearchAccess::FilterValueToText(const VARIANT& value) {
  // The types an attribute may have: integers (a boolean as its 0 or -1)
  // in decimal, the other numbers in "%f" (a currency as its amount), texts
  // as they are.
  const QRVValueType* type = QRVFindValueType(value.vt);
  if (type == nullptr || !type->attribute) return WideString();
  char text[512];  // room for any double in "%f" (at most 317 characters)
  double number = 0;
  switch (type->valueClass) {
    case QRVValueClass::kSigned:
    case QRVValueClass::kBoolean:
      std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(QRVSignedValue(value, type->size)));
      break;
    case QRVValueClass::kUnsigned:
      std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(QRVUnsignedValue(value, type->size)));
      break;
    case QRVValueClass::kText:
      return value.bstrVal != nullptr ? WideString(value.bstrVal, QRKWideLen(value.bstrVal)) : WideString();
    default:
      if (!QRVValueAsDouble(value, &number)) return WideString();
      std::snprintf(text, sizeof(text), "%f", number);
      break;
  }
  return Widen(text);
}

BOOL CQRKHDAMsgSearchAccess::MatchValueText(const WCHAR* pattern, const WCHAR* text) {
  if (IsEmptyText(text)) {
    return IsEmptyText(pattern) || (pattern[0] == '*' && pattern[1] == 0) ? TRUE : FALSE;
  }
  const AnsiText ansiText(text);
  const AnsiText ansiPattern(pattern);
  return MatchWildcard(ansiText.c_str(), ansiPattern.c_str(), TRUE);
}

BOOL CQRKHDAMsgSearchAccess::MatchAttrIdText(const WCHAR* idPattern, const WCHAR* attrIdText) {
  // The ID part only: cut at the first '@', and never more than the working
  // copy holds (a longer text is cut, it cannot match a 32-bit ID anyway).
  WCHAR id[kAttrIdTextBuffer];
  size_t length = 0;
  if (attrIdText != nullptr) {
    while (length < kAttrIdTextBuffer - 1 && attrIdText[length] != 0 && attrIdText[length] != '@') {
      id[length] = attrIdText[length];
      ++length;
    }
  }
  id[length] = 0;
  const AnsiText ansiId(id);
  const AnsiText ansiPattern(idPattern);
  return MatchWildcard(ansiId.c_str(), ansiPattern.c_str(), TRUE);
}

BOOL CQRKHDAMsgSearchAccess::MatchFilterEntry(const tagQRVSMsgFileDataRec& record, const WCHAR* text,
                                              DWORD attrId, const VARIANT& value, DWORD category) {
  if (category != QRKHDA_MSG_CATEGORY_ANY && category != QRKHDA_MSG_CATEGORY_CONTINUE &&
      category != record.msgCategory) {
    return FALSE;
  }
  CQRVSMsgDataRecCtl divided;
  if (divided.DivideMsg(text) != S_OK) throw std::bad_alloc();
  const WideString pattern = FilterValueToText(value);
  if (attrId == QRKHDA_MSG_ATTR_BODY_TEXT) return MatchValueText(pattern.c_str(), divided.bodyText);

  char idDigits[16];
  std::snprintf(idDigits, sizeof(idDigits), "%d", static_cast<int>(static_cast<int32_t>(attrId)));
  const WideString idText = Widen(idDigits);
  // The count text may claim any number: only the attributes the text
  // really holds are walked.
  const int64_t claimed = LeadingNumber(divided.attrCountText);
  const int64_t attributes = claimed < static_cast<int64_t>(divided.attrCount) ? claimed : divided.attrCount;
  for (int64_t j = 0; j < attributes; ++j) {
    // An ID may come more than once: an attribute whose value does not
    // match is passed over.
    if (MatchAttrIdText(idText.c_str(), divided.attrIdTexts[j]) &&
        MatchValueText(pattern.c_str(), divided.attrValueTexts[j])) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CQRKHDAMsgSearchAccess::MatchFilterGroups(const tagQRVSMsgFileDataRec& record, const WCHAR* text,
                                               const MessageFilter* filter, const Group* groups, DWORD groupCount) {
  for (DWORD g = 0; g < groupCount; ++g) {
    bool passed = true;
    for (DWORD k = groups[g].first; k < groups[g].first + groups[g].second; ++k) {
      if (!MatchFilterEntry(record, text, filter->attrIds[k], filter->values[k], filter->categories[k])) {
        passed = false;
        break;
      }
    }
    if (passed) return TRUE;
  }
  return FALSE;
}

HRESULT CQRKHDAMsgSearchAccess::SearchRead(DWORD n, const MessageFilter* filter, MessageReadMode readMode,
                                           DWORD* count, FILETIME* timeStamps, DWORD* qualities, VARIANT* values) {
  *count = 0;
  HRESULT result = kNoData;
  const std::vector<Group> groups = FilterGroups(*filter);
  if (groups.empty()) return result;  // a filter without entries passes no message
  const DWORD groupCount = static_cast<DWORD>(groups.size());
  BSTR text = nullptr;  // freed by the next read unless a result entry took it
  for (;;) {
    tagQRVSMsgFileDataRec record{};
    if (ReadMessage(kQRVSMsgKindCurrent, &record, &text) != S_OK) break;
    if (MatchFilterGroups(record, text, filter, groups.data(), groupCount)) {
      // The limit is tested when one more message passes: more data means a
      // passing message lies beyond the N returned.
      if (*count == n) {
        if (readMode != MessageReadMode::kOneBound) result = kMoreData;
        break;
      }
      const DWORD k = (*count)++;
      QRVSTimeTToFileTime(&record.msgTime, &timeStamps[k]);
      qualities[k] = record.msgQuality;
      values[k].vt = VT_BSTR;
      values[k].bstrVal = text;  // taken over, not copied
      text = nullptr;
      result = S_OK;
    }
    if (!NextReadRecNo()) break;
  }
  SysFreeString(text);
  return result;
}

namespace {

// Refuses a filter the search cannot read: none, arrays missing for its
// count, or a first entry that continues a group before it.
HRESULT CheckFilter(const MessageFilter* filter) {
  if (filter == nullptr) return E_INVALIDARG;
  if (filter->count == 0) return S_OK;
  if (filter->attrIds == nullptr || filter->values == nullptr || filter->categories == nullptr) {
    return E_INVALIDARG;
  }
  if (filter->categories[0] == QRKHDA_MSG_CATEGORY_CONTINUE) return E_INVALIDARG;
  return S_OK;
}

HRESULT Search(FILETIME start, FILETIME end, DWORD count, const MessageFilter* filter, ValueList** result) {
  MessageReadPlan plan;
  HRESULT hr = PlanMessageRead(start, end, count, &plan);
  if (hr != S_OK) return hr;
  hr = CheckFilter(filter);
  if (hr != S_OK) return hr;
  if (result == nullptr) return E_INVALIDARG;
  ValueListBlocks blocks;
  hr = blocks.Allocate(plan.capacity);
  if (hr != S_OK) return hr;
  QRKHDAMsgCacheFlush();
  CQRKHDAMsgSearchAccess file;
  hr = file.CreateOpen(g_msgBasePath.load(std::memory_order_acquire), kQRVSGenericRead, kQRVSOpenExisting);
  if (hr != S_OK) return hr;
  hr = file.SetTimeRange(plan.from, plan.to, plan.forward);
  if (hr != S_OK) return hr;
  DWORD n = 0;
  hr = file.SearchRead(plan.capacity, filter, plan.readMode, &n, blocks.Times(), blocks.Qualities(),
                       blocks.Values());
  file.ReleaseTimeRange();
  if (hr != S_OK && hr != kMoreData) return hr;
  const HRESULT closed = file.Close();
  if (FAILED(closed)) return closed;
  blocks.HandOver(n, result);
  return hr;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDASearchReadMessage(FILETIME start, FILETIME end, DWORD count,
                                                     const MessageFilter* filter, ValueList** result) {
  static constexpr char kName[] = "QRKHDASearchReadMessage";
  return RunEntryPoint(g_messageSession, kName, [&] { return Search(start, end, count, filter, result); });
}

}  // extern "C"
