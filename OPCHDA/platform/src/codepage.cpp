// Code-page conversion between UTF-16 and the ANSI code page, which is UTF-8
// here (CP_ACP and CP_UTF8 behave the same; other code pages are refused).
//
// Each call checks its arguments, then measures the result; only when the
// whole result fits is anything written, so a refused call leaves the output
// buffer untouched. Ill-formed input becomes U+FFFD, one per maximal
// ill-formed subpart, unless the caller asked for such input to fail.
#include <qrkplatform/win32.h>

#if !defined(_WIN32)
#include <limits.h>

#include "utf.h"

namespace {

using qrkplatform::Decoded;

bool IsUtf8CodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

// Input length in units; -1 means NUL-terminated, the NUL included.
template <typename Unit>
size_t InputLength(const Unit* text, int count) {
  if (count != -1) return static_cast<size_t>(count);
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length + 1;
}

// Measures (out == nullptr) or writes the UTF-8 form. Returns the byte count;
// *invalid tells whether ill-formed input was seen.
size_t WideToUtf8(const WCHAR* in, size_t count, char* out, bool* invalid) {
  size_t written = 0;
  for (size_t i = 0; i < count;) {
    const Decoded d = qrkplatform::DecodeUtf16(in + i, count - i);
    if (!d.valid) *invalid = true;
    if (out != nullptr) qrkplatform::EncodeUtf8(d.code, out + written);
    written += qrkplatform::Utf8Length(d.code);
    i += d.length;
  }
  return written;
}

size_t Utf8ToWide(const unsigned char* in, size_t count, WCHAR* out, bool* invalid) {
  size_t written = 0;
  for (size_t i = 0; i < count;) {
    const Decoded d = qrkplatform::DecodeUtf8(in + i, count - i);
    if (!d.valid) *invalid = true;
    if (out != nullptr) qrkplatform::EncodeUtf16(d.code, out + written);
    written += qrkplatform::Utf16Length(d.code);
    i += d.length;
  }
  return written;
}

int Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

}  // namespace

extern "C" int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide,
                                   int wideCount, char* multi, int multiSize,
                                   const char* defaultChar, BOOL* usedDefaultChar) {
  if (wide == nullptr || wideCount == 0 || wideCount < -1 || multiSize < 0 ||
      (multi == nullptr && multiSize != 0) ||
      static_cast<const void*>(wide) == static_cast<const void*>(multi)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!IsUtf8CodePage(codePage)) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
  // Every character has a UTF-8 form, so there is no default character.
  if (defaultChar != nullptr || usedDefaultChar != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }

  const size_t count = InputLength(wide, wideCount);
  bool invalid = false;
  const size_t needed = WideToUtf8(wide, count, nullptr, &invalid);
  if (invalid && (flags & WC_ERR_INVALID_CHARS) != 0) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  if (needed > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (multiSize == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(multiSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  WideToUtf8(wide, count, multi, &invalid);
  return static_cast<int>(needed);
}

extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multi,
                                   int multiCount, WCHAR* wide, int wideSize) {
  if (multi == nullptr || multiCount == 0 || multiCount < -1 || wideSize < 0 ||
      (wide == nullptr && wideSize != 0) ||
      static_cast<const void*>(multi) == static_cast<const void*>(wide)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!IsUtf8CodePage(codePage)) return Fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);

  const size_t count = InputLength(multi, multiCount);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(multi);
  bool invalid = false;
  const size_t needed = Utf8ToWide(in, count, nullptr, &invalid);
  if (invalid && (flags & MB_ERR_INVALID_CHARS) != 0) {
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  if (needed > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (wideSize == 0) return static_cast<int>(needed);
  if (needed > static_cast<size_t>(wideSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  Utf8ToWide(in, count, wide, &invalid);
  return static_cast<int>(needed);
}

#endif  // !_WIN32
