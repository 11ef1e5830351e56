// The result blocks and their builders (QRKHDAResultLists.h).
#include "QRKHDAResultLists.h"

#include <cstring>

namespace qrkhda {

// Dividing first keeps the check itself from overflowing, and the zero test avoids a division by
// zero. With a 32-bit size_t and 16-byte elements the limit is 268435455; one more would wrap the
// product to 0 bytes.
void* AllocateArray(size_t count, size_t elementSize) {
  if (elementSize != 0 && count > SIZE_MAX / elementSize) return nullptr;
  return CoTaskMemAlloc(count * elementSize);
}

bool TaskMemOwner::Allocate(size_t size) {
  Release();
  // Release leaves this flag as it was, so an owner reused after a hand-over would otherwise never
  // free its new block.
  handedOver_ = false;
  block_ = CoTaskMemAlloc(size);
  if (block_ == nullptr) return false;
  std::memset(block_, 0, size);
  return true;
}

bool TaskMemOwner::AllocateEntries(uint64_t count, size_t size) {
  if (!ArrayFits(count, size)) return false;
  const size_t bytes = static_cast<size_t>(count) * size;
  return Allocate(bytes != 0 ? bytes : 1);
}

// After a hand-over only the pointer is forgotten, as the block belongs to the record's receiver.
// A repeated call finds null and does nothing.
void TaskMemOwner::Release() {
  if (block_ != nullptr && !handedOver_) {
    CoTaskMemFree(block_);
  }
  block_ = nullptr;
}

bool VariantArrayOwner::Allocate(size_t count) {
  Release();
  handedOver_ = false;
  array_ = static_cast<VARIANT*>(AllocateArray(count, sizeof(VARIANT)));
  if (array_ == nullptr) return false;
  count_ = count;
  // All-zero bytes are an empty VARIANT (VT_EMPTY, nothing owned): the same
  // state VariantInit gives, in one pass.
  std::memset(static_cast<void*>(array_), 0, count * sizeof(VARIANT));
  return true;
}

void VariantArrayOwner::Release() {
  if (array_ != nullptr && !handedOver_) {
    // Whatever an element owns, such as a string, must go before the array that holds the only
    // pointer to it.
    for (size_t i = 0; i < count_; ++i) VariantClear(&array_[i]);
    CoTaskMemFree(array_);
  }
  array_ = nullptr;
  count_ = 0;
}

bool ValueArrays::Allocate(DWORD capacity) {
  const size_t n = capacity != 0 ? capacity : 1;
  // The VARIANT size is tested before anything is allocated; a later failure releases the arrays
  // already obtained.
  if (!ArrayFits(n, sizeof(VARIANT)) || !timeStamps.AllocateEntries(n, sizeof(FILETIME)) ||
      !qualities.AllocateEntries(n, sizeof(DWORD)) || !values.Allocate(n)) {
    Release();
    return false;
  }
  return true;
}

void ValueArrays::Release() {
  timeStamps.Release();
  qualities.Release();
  values.Release();
}

void ValueArrays::Into(DWORD count, ValueList* list) {
  list->count = count;
  list->timeStamps = Times();
  list->qualities = Qualities();
  list->values = Values();
  timeStamps.HandOver();
  qualities.HandOver();
  values.HandOver();
}

HRESULT ValueListBlocks::Allocate(DWORD capacity) {
  if (!arrays.Allocate(capacity) || !record.Allocate(sizeof(ValueList))) {
    arrays.Release();
    record.Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Needs a successful Allocate, since the record is written unchecked. `count` may be below the
// capacity: the arrays are not shrunk, and unused VARIANTs stay empty.
void ValueListBlocks::HandOver(DWORD count, ValueList** result) {
  ValueList* list = record.as<ValueList>();
  arrays.Into(count, list);
  *result = list;
  record.HandOver();
}

HRESULT ModifiedListBlocks::Allocate(DWORD capacity) {
  if (!arrays.Allocate(capacity) || !modificationTimes.AllocateEntries(capacity, sizeof(FILETIME)) ||
      !editTypes.AllocateEntries(capacity, sizeof(DWORD)) || !record.Allocate(sizeof(ModifiedValueList))) {
    arrays.Release();
    modificationTimes.Release();
    editTypes.Release();
    record.Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void ModifiedListBlocks::HandOver(DWORD count, ModifiedValueList** result) {
  DWORD* kinds = editTypes.as<DWORD>();
  // `count` must not exceed the allocated capacity, because nothing here checks it. With a
  // capacity of 10 and a count of 3, only entries 0 to 2 are marked.
  for (DWORD i = 0; i < count; ++i) kinds[i] = QRKHDA_EDITTYPE_DELETE;
  // A temporary list lets Into pass on the three shared arrays; its pointers are then copied into
  // the larger record.
  ValueList values{};
  arrays.Into(count, &values);
  ModifiedValueList* list = record.as<ModifiedValueList>();
  list->count = values.count;
  list->timeStamps = values.timeStamps;
  list->qualities = values.qualities;
  list->values = values.values;
  list->modificationTimes = modificationTimes.as<FILETIME>();
  list->editTypes = kinds;
  *result = list;
  modificationTimes.HandOver();
  editTypes.HandOver();
  record.HandOver();
}

}  // namespace qrkhda
