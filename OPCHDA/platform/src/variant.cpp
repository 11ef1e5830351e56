// BSTRs and VARIANTs.
//
// A BSTR is one task-allocator block: a 32-bit byte length, the characters,
// and a NUL character after them; the BSTR points at the characters. Every
// block comes from CoTaskMemAlloc and goes back through CoTaskMemFree, called
// through the exported symbols (see taskmem.cpp).
#include <qrkplatform/win32.h>

#if !defined(_WIN32)
#include <string.h>

namespace {

constexpr size_t kPrefixBytes = sizeof(uint32_t);
constexpr size_t kTerminatorBytes = sizeof(WCHAR);

char* BlockStart(BSTR text) { return reinterpret_cast<char*>(text) - kPrefixBytes; }

// A new BSTR of byteLength bytes copied from bytes (zero-filled when bytes is
// null); null when the length cannot be stored or the allocator fails.
// The length is taken in 64 bits so that a character count times two cannot
// wrap on a 32-bit build.
BSTR AllocByteLength(const void* bytes, uint64_t byteLength) {
  if (byteLength > UINT32_MAX ||
      byteLength > SIZE_MAX - kPrefixBytes - kTerminatorBytes) {
    return nullptr;
  }
  char* block =
      static_cast<char*>(CoTaskMemAlloc(kPrefixBytes + byteLength + kTerminatorBytes));
  if (block == nullptr) return nullptr;
  const uint32_t prefix = static_cast<uint32_t>(byteLength);
  memcpy(block, &prefix, kPrefixBytes);
  char* chars = block + kPrefixBytes;
  if (bytes != nullptr) {
    memcpy(chars, bytes, byteLength);
  } else {
    memset(chars, 0, byteLength);
  }
  memset(chars + byteLength, 0, kTerminatorBytes);
  return reinterpret_cast<BSTR>(chars);
}

uint32_t ByteLength(BSTR text) {
  uint32_t prefix;
  memcpy(&prefix, BlockStart(text), kPrefixBytes);
  return prefix;
}

// Types whose whole value sits in the VARIANT itself.
bool IsInlineType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return AllocByteLength(text, static_cast<uint64_t>(QRKWideLen(text)) * sizeof(WCHAR));
}

extern "C" BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  return AllocByteLength(text, static_cast<uint64_t>(length) * sizeof(WCHAR));
}

extern "C" void SysFreeString(BSTR text) {
  if (text != nullptr) CoTaskMemFree(BlockStart(text));
}

extern "C" UINT SysStringLen(BSTR text) {
  return text == nullptr ? 0 : ByteLength(text) / sizeof(WCHAR);
}

extern "C" UINT SysStringByteLen(BSTR text) {
  return text == nullptr ? 0 : ByteLength(text);
}

extern "C" void VariantInit(VARIANT* v) {
  if (v != nullptr) memset(v, 0, sizeof *v);  // VT_EMPTY is 0
}

extern "C" HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (!IsInlineType(v->vt)) {
    // Nothing here owns interfaces or arrays; refuse rather than leak them.
    return DISP_E_BADVARTYPE;
  }
  memset(v, 0, sizeof *v);
  return S_OK;
}

extern "C" HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // A source this code cannot copy, or a destination it cannot clear, leaves
  // the destination as it was.
  if (src->vt != VT_BSTR && !IsInlineType(src->vt)) return DISP_E_BADVARTYPE;
  if (dest->vt != VT_BSTR && !IsInlineType(dest->vt)) return DISP_E_BADVARTYPE;
  if (dest == src) return S_OK;

  // Duplicate before clearing, so a destination that shares the source's
  // string cannot pull it away first.
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    copy.bstrVal = AllocByteLength(src->bstrVal, ByteLength(src->bstrVal));
    if (copy.bstrVal == nullptr) {
      VariantClear(dest);
      return E_OUTOFMEMORY;
    }
  }
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

#endif  // !_WIN32
