// The message text layout: body, attribute count and attributes, with
// escapes (doc/file-formats.md#message-text). DivideMsg takes a text apart,
// QRVSComposeMsg writes one; both walk the text once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// One block, kept from one DivideMsg to the next: the pointer arrays (the
// IDs, a null, the values, a null), then the parts of the text, each
// NUL-terminated. A text is divided with one allocation at most.
struct CQRVSMsgDataRecCtl::Impl {
  size_t bytes;  // of the whole block, this head included
};

namespace {

constexpr size_t kBlockHead = (sizeof(size_t) + alignof(WCHAR*) - 1) / alignof(WCHAR*) * alignof(WCHAR*);

}  // namespace

CQRVSMsgDataRecCtl::CQRVSMsgDataRecCtl() noexcept
    : bodyText(g_emptyText), attrCountText(g_zeroText), attrIdTexts(g_noAttributes),
      attrValueTexts(g_noAttributes), attrCount(0), impl_(nullptr) {}

CQRVSMsgDataRecCtl::~CQRVSMsgDataRecCtl() { std::free(impl_); }

HRESULT CQRVSMsgDataRecCtl::DivideMsg(const WCHAR* text) {
  bodyText = g_emptyText;
  attrCountText = g_zeroText;
  attrIdTexts = g_noAttributes;
  attrValueTexts = g_noAttributes;
  attrCount = 0;
  // First pass: the length, and the fields after the body (an unescaped
  // RS starts each). Ordinary characters (above U+001F) are passed over in
  // a tight loop; they are nearly all of a text.
  size_t length = 0;
  size_t fields = 0;
  if (text != nullptr) {
    for (;;) {
      while (text[length] > 0x1F) ++length;
      const WCHAR c = text[length];
      if (c == 0) break;
      if (c == kRS) {
        ++fields;
      } else if (c == kESC) {
        if (text[length + 1] == 0) {
          ++length;
          break;
        }
        ++length;  // the escaped character is never a separator
      }
      ++length;
    }
  }
  const size_t attributes = fields > 1 ? fields - 1 : 0;
  // Escapes only shrink a text; the final NUL, an empty value for each
  // attribute without one and a missing count's "0" add at most
  // fields + 3 units.
  const size_t bytes = kBlockHead + 2 * (attributes + 1) * sizeof(WCHAR*) + (length + fields + 4) * sizeof(WCHAR);
  if (impl_ == nullptr || impl_->bytes < bytes) {
    std::free(impl_);
    // Rounded up, so that texts of about the same size reuse the block.
    const size_t rounded = bytes < 256 ? 256 : bytes + bytes / 2;
    impl_ = static_cast<Impl*>(std::malloc(rounded));
    if (impl_ == nullptr) return kQRVSOutOfMemory;
    impl_->bytes = rounded;
  }
  WCHAR** const ids = reinterpret_cast<WCHAR**>(reinterpret_cast<char*>(impl_) + kBlockHead);
  WCHAR** const values = ids + attributes + 1;
  WCHAR* const base = reinterpret_cast<WCHAR*>(values + attributes + 1);
  WCHAR* out = base;
  WCHAR* count = nullptr;
  size_t a = 0;  // attributes started
  enum { kBody, kCount, kId, kValue } part = kBody;
  for (size_t i = 0; i < length;) {
    // A run of ordinary characters, copied at once.
    size_t run = i;
    while (run < length && text[run] > 0x1F) ++run;
    if (run > i) {
      std::memcpy(out, text + i, (run - i) * sizeof(WCHAR));
      out += run - i;
      i = run;
      if (i == length) break;
    }
    const WCHAR c = text[i++];
    if (c == kESC && i < length) {
      *out++ = text[i++];
    } else if (c == kRS) {
      *out++ = 0;
      if (part == kId) {  // the attribute before had no value
        values[a - 1] = out;
        *out++ = 0;
      }
      if (part == kBody) {
        part = kCount;
        count = out;
      } else {
        part = kId;
        ids[a++] = out;
      }
    } else if (c == kUS && part == kId) {
      *out++ = 0;
      part = kValue;
      values[a - 1] = out;
    } else {
      *out++ = c;
    }
  }
  *out++ = 0;
  if (part == kId) {
    values[a - 1] = out;
    *out++ = 0;
  }
  if (count == nullptr) {
    count = out;
    *out++ = u'0';
    *out++ = 0;
  }
  ids[a] = nullptr;
  values[a] = nullptr;
  bodyText = base;
  attrCountText = count;
  attrIdTexts = ids;
  attrValueTexts = values;
  attrCount = static_cast<DWORD>(a);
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
