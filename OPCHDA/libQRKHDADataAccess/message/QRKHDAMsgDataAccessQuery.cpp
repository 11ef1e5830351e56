// The message categories and the attributes of a category, as the message
// historian engine reports them, copied into blocks the caller owns; the
// attribute list ends with the body text attribute the search knows.
#include <cstring>

#include "QRKHDAMsgDataAccess.h"

namespace qrkhda {
namespace {

constexpr WideLiteral kBodyTextDescription("Event notification message");

// The engine's arrays, released with the delete operator that matches the
// engine's new on every way out.
struct EngineLists {
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** descriptions = nullptr;
  VARTYPE* types = nullptr;
  ~EngineLists() {
    if (descriptions != nullptr) {
      for (DWORD i = 0; i < count; ++i) delete[] descriptions[i];
    }
    delete[] descriptions;
    delete[] ids;
    delete[] types;
  }
};

// A CoTaskMemAlloc copy of `text` with its NUL (a missing text is copied
// as the empty one); null when it cannot be allocated.
WCHAR* CopyDescription(const WCHAR* text) {
  const size_t length = text != nullptr ? QRKWideLen(text) : 0;
  auto* copy = static_cast<WCHAR*>(AllocateArray(length + 1, sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, text, length * sizeof(WCHAR));
  copy[length] = 0;
  return copy;
}

// The description copies of a result, freed unless handed over.
struct DescriptionCopies {
  TaskMemOwner array;
  size_t made = 0;
  WCHAR** get() const { return array.as<WCHAR*>(); }
  // Copies `text` into entry `made`; false when it cannot be allocated.
  bool Add(const WCHAR* text) {
    WCHAR* copy = CopyDescription(text);
    if (copy == nullptr) return false;
    get()[made++] = copy;
    return true;
  }
  void HandOver() {
    array.HandOver();
    made = 0;
  }
  ~DescriptionCopies() {
    if (array.get() == nullptr) return;
    for (size_t i = 0; i < made; ++i) CoTaskMemFree(get()[i]);
  }
};

// Room for `count` entries of `size` bytes, zero-filled; at least one byte,
// so that an empty list still has a block of its own.
bool AllocateEntries(TaskMemOwner* owner, uint64_t count, size_t size) {
  if (!ArrayFits(count, size)) return false;
  const size_t bytes = static_cast<size_t>(count) * size;
  return owner->Allocate(bytes != 0 ? bytes : 1);
}

HRESULT QueryCategories(const EntryPointFrame& frame, DWORD* count, DWORD** ids, WCHAR*** descriptions) {
  if (count == nullptr || ids == nullptr || descriptions == nullptr) return E_INVALIDARG;
  EngineLists engine;
  const HRESULT hr = QRKHDAGetMessageCategories(&engine.count, &engine.ids, &engine.descriptions);
  if (hr != S_OK) {
    // Nothing of the engine's to release.
    engine.count = 0;
    engine.ids = nullptr;
    engine.descriptions = nullptr;
    return hr;
  }
  const DWORD n = engine.count;
  if (n != 0 && (engine.ids == nullptr || engine.descriptions == nullptr)) return E_FAIL;
  TaskMemOwner idArray;
  DescriptionCopies copies;
  if (!AllocateEntries(&idArray, n, sizeof(DWORD)) || !AllocateEntries(&copies.array, n, sizeof(WCHAR*))) {
    // The allocation failure is traced as such; the call reports it as
    // working memory the query could not get.
    frame.TraceExitOf(E_OUTOFMEMORY);
    return kOutOfWorkMemory;
  }
  if (n != 0) std::memcpy(idArray.get(), engine.ids, sizeof(DWORD) * n);
  for (DWORD i = 0; i < n; ++i) {
    if (!copies.Add(engine.descriptions[i])) return kOutOfWorkMemory;
  }
  *count = n;
  *ids = idArray.as<DWORD>();
  *descriptions = copies.get();
  idArray.HandOver();
  copies.HandOver();
  return S_OK;
}

HRESULT QueryAttributes(const EntryPointFrame& frame, DWORD category, DWORD* count, DWORD** ids, WCHAR*** descriptions,
                        VARTYPE** types) {
  if (count == nullptr || ids == nullptr || descriptions == nullptr || types == nullptr) return E_INVALIDARG;
  EngineLists engine;
  const HRESULT hr =
      QRKHDAGetMessageAttributes(category, &engine.count, &engine.ids, &engine.descriptions, &engine.types);
  if (hr != S_OK) {
    engine.count = 0;
    engine.ids = nullptr;
    engine.descriptions = nullptr;
    engine.types = nullptr;
    return hr;
  }
  const DWORD n = engine.count;
  if (n != 0 && (engine.ids == nullptr || engine.descriptions == nullptr || engine.types == nullptr)) {
    return E_FAIL;
  }
  const uint64_t total = static_cast<uint64_t>(n) + 1;  // the body text attribute last
  TaskMemOwner idArray;
  DescriptionCopies copies;
  TaskMemOwner typeArray;
  if (total > 0xFFFFFFFFu || !AllocateEntries(&idArray, total, sizeof(DWORD)) ||
      !AllocateEntries(&copies.array, total, sizeof(WCHAR*)) ||
      !AllocateEntries(&typeArray, total, sizeof(VARTYPE))) {
    frame.TraceExitOf(E_OUTOFMEMORY);
    return kOutOfWorkMemory;
  }
  DWORD* idOut = idArray.as<DWORD>();
  VARTYPE* typeOut = typeArray.as<VARTYPE>();
  if (n != 0) {
    std::memcpy(idOut, engine.ids, sizeof(DWORD) * n);
    std::memcpy(typeOut, engine.types, sizeof(VARTYPE) * n);
  }
  for (DWORD i = 0; i < n; ++i) {
    if (!copies.Add(engine.descriptions[i])) return kOutOfWorkMemory;
  }
  idOut[n] = QRKHDA_MSG_ATTR_BODY_TEXT;
  typeOut[n] = VT_BSTR;
  if (!copies.Add(kBodyTextDescription.text)) return kOutOfWorkMemory;
  *count = n + 1;
  *ids = idOut;
  *descriptions = copies.get();
  *types = typeOut;
  idArray.HandOver();
  copies.HandOver();
  typeArray.HandOver();
  return S_OK;
}

}  // namespace
}  // namespace qrkhda

using namespace qrkhda;

extern "C" {

QRKHDA_API HRESULT QRK_CDECL QRKHDAQueryMessageCategories(DWORD* count, DWORD** ids, WCHAR*** descriptions) {
  static constexpr char kName[] = "QRKHDAQueryMessageCategories";
  return RunEntryPoint(g_messageSession, kName, [&](EntryPointFrame& frame) {
    return QueryCategories(frame, count, ids, descriptions);
  });
}

QRKHDA_API HRESULT QRK_CDECL QRKHDAQueryMessageAttributes(DWORD category, DWORD* count, DWORD** ids,
                                                          WCHAR*** descriptions, VARTYPE** types) {
  static constexpr char kName[] = "QRKHDAQueryMessageAttributes";
  return RunEntryPoint(g_messageSession, kName, [&](EntryPointFrame& frame) {
    return QueryAttributes(frame, category, count, ids, descriptions, types);
  });
}

}  // extern "C"
