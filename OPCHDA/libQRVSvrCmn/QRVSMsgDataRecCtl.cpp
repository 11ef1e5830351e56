// The message text layout: body, attribute count and attributes, with
// escapes (doc/file-formats.md#message-text). DivideMsg takes a text apart,
// QRVSComposeMsg writes one; both walk the text once.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QRVSMsgFileAccess.h"

namespace {

constexpr WCHAR kRS = 0x1E;   // ends the body and each field after it
constexpr WCHAR kUS = 0x1F;   // between an attribute's ID and its value
constexpr WCHAR kESC = 0x1B;  // the next character stands for itself

// What the members point to when the object holds no text of its own (before
// the first DivideMsg, after an allocation failure): the empty text's parts.
WCHAR g_emptyText[1] = {0};
WCHAR g_zeroText[2] = {u'0', 0};
WCHAR* g_noAttributes[1] = {nullptr};

size_t TextLength(const WCHAR* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool NeedsEscape(WCHAR c) { return c == kRS || c == kUS || c == kESC; }

// Code units `text` takes escaped.
uint64_t EscapedLength(const WCHAR* text) {
  uint64_t n = 0;
  if (text == nullptr) return 0;
  for (const WCHAR* p = text; *p != 0; ++p) n += NeedsEscape(*p) ? 2 : 1;
  return n;
}

WCHAR* PutEscaped(WCHAR* out, const WCHAR* text) {
  if (text == nullptr) return out;
  for (const WCHAR* p = text; *p != 0; ++p) {
    if (NeedsEscape(*p)) *out++ = kESC;
    *out++ = *p;
  }
  return out;
}

}  // namespace

struct CQRVSMsgDataRecCtl::Impl {
  std::vector<WCHAR> text;     // the parts, each NUL-terminated
  std::vector<WCHAR*> ids;     // attrCount + 1, the last null
  std::vector<WCHAR*> values;  // attrCount + 1, the last null
};

CQRVSMsgDataRecCtl::CQRVSMsgDataRecCtl() noexcept
    : bodyText(g_emptyText), attrCountText(g_zeroText), attrIdTexts(g_noAttributes),
      attrValueTexts(g_noAttributes), attrCount(0), impl_(nullptr) {}

CQRVSMsgDataRecCtl::~CQRVSMsgDataRecCtl() { delete impl_; }

HRESULT CQRVSMsgDataRecCtl::DivideMsg(const WCHAR* text) {
  bodyText = g_emptyText;
  attrCountText = g_zeroText;
  attrIdTexts = g_noAttributes;
  attrValueTexts = g_noAttributes;
  attrCount = 0;
  if (impl_ == nullptr) {
    impl_ = new (std::nothrow) Impl;
    if (impl_ == nullptr) return kQRVSOutOfMemory;
  }
  Impl& m = *impl_;
  const size_t length = TextLength(text);
  try {
    m.text.clear();
    // Escapes only shrink a text; each part adds its NUL, and there are at
    // most length + 1 parts (plus the "0" of a missing count).
    m.text.reserve(2 * length + 4);
    std::vector<size_t> idAt;
    std::vector<size_t> valueAt;
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t countAt = kNone;
    enum { kBody, kCount, kId, kValue } part = kBody;
    for (size_t i = 0; i < length; ++i) {
      WCHAR c = text[i];
      if (c == kESC && i + 1 < length) {
        m.text.push_back(text[++i]);
        continue;
      }
      if (c == kRS) {
        m.text.push_back(0);
        if (part == kId) {  // an attribute without a value
          valueAt.push_back(m.text.size());
          m.text.push_back(0);
        }
        if (part == kBody) {
          part = kCount;
          countAt = m.text.size();
        } else {
          part = kId;
          idAt.push_back(m.text.size());
        }
        continue;
      }
      if (c == kUS && part == kId) {
        m.text.push_back(0);
        part = kValue;
        valueAt.push_back(m.text.size());
        continue;
      }
      m.text.push_back(c);
    }
    m.text.push_back(0);
    if (part == kId) {
      valueAt.push_back(m.text.size());
      m.text.push_back(0);
    }
    if (countAt == kNone) {
      countAt = m.text.size();
      m.text.push_back(u'0');
      m.text.push_back(0);
    }
    m.ids.assign(idAt.size() + 1, nullptr);
    m.values.assign(idAt.size() + 1, nullptr);
    WCHAR* base = m.text.data();
    for (size_t a = 0; a < idAt.size(); ++a) {
      m.ids[a] = base + idAt[a];
      m.values[a] = base + valueAt[a];
    }
    bodyText = base;
    attrCountText = base + countAt;
    attrIdTexts = m.ids.data();
    attrValueTexts = m.values.data();
    attrCount = static_cast<DWORD>(idAt.size());
  } catch (...) {
    return kQRVSOutOfMemory;
  }
  return S_OK;
}

QRVSVRCMN_API HRESULT QRVSComposeMsg(const WCHAR* body, DWORD attrCount, const WCHAR* const* attrIds,
                                    const WCHAR* const* attrValues, WCHAR* out, DWORD capacity,
                                    DWORD* length) {
  if (length == nullptr) return kQRVSBadArgument;
  if (attrCount > 0 && (attrIds == nullptr || attrValues == nullptr)) return kQRVSBadArgument;
  char count[16];
  const int countLength = std::snprintf(count, sizeof count, "%u", static_cast<unsigned>(attrCount));
  uint64_t total = EscapedLength(body);
  if (attrCount > 0) {
    total += 1 + static_cast<uint64_t>(countLength);
    for (DWORD a = 0; a < attrCount; ++a) {
      total += 2 + EscapedLength(attrIds[a]) + EscapedLength(attrValues[a]);
    }
  }
  if (total >= 0xFFFFFFFFull) return kQRVSBadArgument;
  *length = static_cast<DWORD>(total);
  if (out == nullptr) return S_OK;
  if (static_cast<uint64_t>(capacity) < total + 1) return kQRVSBufferTooSmall;
  WCHAR* p = PutEscaped(out, body);
  if (attrCount > 0) {
    *p++ = kRS;
    for (int i = 0; i < countLength; ++i) *p++ = static_cast<WCHAR>(count[i]);
    for (DWORD a = 0; a < attrCount; ++a) {
      *p++ = kRS;
      p = PutEscaped(p, attrIds[a]);
      *p++ = kUS;
      p = PutEscaped(p, attrValues[a]);
    }
  }
  *p = 0;
  return S_OK;
}
