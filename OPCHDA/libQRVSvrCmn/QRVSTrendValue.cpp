// The value field of a trend record: one encoder and one decoder for every
// writer and reader (QRVSTrendValue.h).
#include "QRVSTrendValue.h"

#include <cstring>

#include "QRVSInternal.h"

namespace {

bool IsHighSurrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Longest ANSI form of one character (a UTF-8 sequence, a DBCS pair).
constexpr int kMaxCharBytes = 8;

// The ANSI text of `text` (`length` units, no NUL among them) into `field`,
// whole characters only, as many as fit; returns the bytes written.
size_t EncodeText(const WCHAR* text, size_t length, uint8_t* field, uint16_t valueSize) {
  char* out = reinterpret_cast<char*>(field);
  // Each character takes at least one byte, so a text of more units than the
  // field has bytes cannot fit whole; a shorter one is converted at once.
  if (length <= valueSize) {
    const int n = static_cast<int>(length);
    const int needed = WideCharToMultiByte(CP_ACP, 0, text, n, nullptr, 0, nullptr, nullptr);
    if (needed > 0 && needed <= valueSize &&
        WideCharToMultiByte(CP_ACP, 0, text, n, out, valueSize, nullptr, nullptr) == needed) {
      return static_cast<size_t>(needed);
    }
  }
  // Too long: character by character (a surrogate pair is one), up to the
  // first that does not fit. At most valueSize characters are looked at.
  size_t used = 0;
  for (size_t i = 0; i < length;) {
    const int units = IsHighSurrogate(text[i]) && i + 1 < length && IsLowSurrogate(text[i + 1]) ? 2 : 1;
    char bytes[kMaxCharBytes];
    const int n = WideCharToMultiByte(CP_ACP, 0, text + i, units, bytes, kMaxCharBytes, nullptr, nullptr);
    if (n <= 0 || used + static_cast<size_t>(n) > valueSize) break;
    std::memcpy(out + used, bytes, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
    i += static_cast<size_t>(units);
  }
  return used;
}

}  // namespace

QRVSVRCMN_API HRESULT QRVSEncodeTrendValue(const VARIANT* value, uint16_t valueSize,
                                           uint8_t* field) noexcept {
  if (value == nullptr || field == nullptr || valueSize > kQRVSTrMaxValueSize ||
      !QRVSIsTrendValueType(value->vt)) {
    return kQRVSBadArgument;
  }
  std::memset(field, 0, valueSize);
  if (value->vt != VT_BSTR) {
    std::memcpy(field, QRKVariantData(value),
                valueSize < QRK_VARIANT_DATA_SIZE ? valueSize : QRK_VARIANT_DATA_SIZE);
    return S_OK;
  }
  if (value->bstrVal != nullptr) EncodeText(value->bstrVal, QRKWideLen(value->bstrVal), field, valueSize);
  return S_OK;
}

QRVSVRCMN_API HRESULT QRVSDecodeTrendText(const uint8_t* field, uint16_t valueSize,
                                          VARIANT* value) noexcept {
  if (value == nullptr) return kQRVSBadArgument;
  VariantInit(value);
  if (field == nullptr) return kQRVSBadArgument;
  if (valueSize > kQRVSTrMaxValueSize) return kQRVSBadFormat;
  // The field is NUL-padded but need not be terminated: exactly its bytes,
  // up to the first NUL. Every byte gives at most one UTF-16 unit.
  const void* nul = std::memchr(field, 0, valueSize);
  const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : valueSize;
  WCHAR wide[kQRVSTrMaxValueSize];
  int units = 0;
  if (length > 0) {
    units = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(field), static_cast<int>(length),
                                wide, kQRVSTrMaxValueSize);
    if (units < 0) units = 0;
  }
  const BSTR text = SysAllocStringLen(wide, static_cast<UINT>(units));
  if (text == nullptr) return kQRVSOutOfMemory;
  value->vt = VT_BSTR;
  value->bstrVal = text;
  return S_OK;
}
