// The blocks of the result records the library hands out, held from their
// allocation until the record is handed over: every other way out releases
// them. One builder per record kind of value lists (ValueList and
// ModifiedValueList), used by the raw, close and message reads alike.
//
// Every array block asks for at least one byte, so that an empty list (a
// capacity of 0) still has arrays of its own. The caller frees a record it
// was given with the frees of the public header (QRKHDAFreeValueList, ...).
#ifndef OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDARESULTLISTS_H_
#define OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDARESULTLISTS_H_

#include <cstddef>
#include <cstdint>

#include "QRKHDADataAccess.h"

namespace qrkhda {

// Whether `count` elements of `elementSize` bytes can be addressed at all
// (on 32-bit builds a 32-bit count times 16 bytes can overflow).
inline bool ArrayFits(uint64_t count, size_t elementSize) { return count <= SIZE_MAX / elementSize; }

// Allocates `count` elements of `elementSize` bytes, refusing products that
// overflow; null on failure.
void* AllocateArray(size_t count, size_t elementSize);

class TaskMemOwner {
 public:
  TaskMemOwner() = default;
  ~TaskMemOwner() { Release(); }
  TaskMemOwner(const TaskMemOwner&) = delete;
  TaskMemOwner& operator=(const TaskMemOwner&) = delete;

  // Allocates `size` zero-filled bytes; false when the allocator fails.
  bool Allocate(size_t size);
  // Room for `count` zero-filled entries of `size` bytes, at least one
  // byte; false when they cannot be addressed or allocated.
  bool AllocateEntries(uint64_t count, size_t size);
  void* get() const { return block_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(block_);
  }
  void HandOver() { handedOver_ = true; }
  void Release();

 private:
  void* block_ = nullptr;
  bool handedOver_ = false;
};

class VariantArrayOwner {
 public:
  VariantArrayOwner() = default;
  ~VariantArrayOwner() { Release(); }
  VariantArrayOwner(const VariantArrayOwner&) = delete;
  VariantArrayOwner& operator=(const VariantArrayOwner&) = delete;

  // Allocates `count` VARIANTs, each initialised empty; false on failure.
  bool Allocate(size_t count);
  VARIANT* get() const { return array_; }
  size_t count() const { return count_; }
  void HandOver() { handedOver_ = true; }
  // Clears every element, then frees the array.
  void Release();

 private:
  VARIANT* array_ = nullptr;
  size_t count_ = 0;
  bool handedOver_ = false;
};

// The three arrays of a value list: times, qualities and values.
struct ValueArrays {
  TaskMemOwner timeStamps;
  TaskMemOwner qualities;
  VariantArrayOwner values;

  // Room for `capacity` entries in each (at least one), allocated in that
  // order, zero-filled and the VARIANTs empty; false, with nothing kept,
  // when one cannot be had.
  bool Allocate(DWORD capacity);
  void Release();
  FILETIME* Times() const { return timeStamps.as<FILETIME>(); }
  DWORD* Qualities() const { return qualities.as<DWORD>(); }
  VARIANT* Values() const { return values.get(); }
  // Fills `list` with `count` and the arrays, which it owns from then on.
  void Into(DWORD count, ValueList* list);
};

// A ValueList under construction: its arrays, then its record.
struct ValueListBlocks {
  ValueArrays arrays;
  TaskMemOwner record;

  // The arrays for `capacity` entries and the record; E_OUTOFMEMORY, with
  // nothing kept, when one fails.
  HRESULT Allocate(DWORD capacity);
  FILETIME* Times() const { return arrays.Times(); }
  DWORD* Qualities() const { return arrays.Qualities(); }
  VARIANT* Values() const { return arrays.Values(); }
  // Fills the record with `count` and the arrays and gives all four to the
  // caller through `result`.
  void HandOver(DWORD count, ValueList** result);
};

// A ModifiedValueList of deletions under construction: the value arrays,
// the modification times and edit types, then the record.
struct ModifiedListBlocks {
  ValueArrays arrays;
  TaskMemOwner modificationTimes;
  TaskMemOwner editTypes;
  TaskMemOwner record;

  HRESULT Allocate(DWORD capacity);
  FILETIME* Times() const { return arrays.Times(); }
  DWORD* Qualities() const { return arrays.Qualities(); }
  VARIANT* Values() const { return arrays.Values(); }
  // Gives the record to the caller with `count` entries, each a deletion
  // (QRKHDA_EDITTYPE_DELETE) whose time is not kept (zero).
  void HandOver(DWORD count, ModifiedValueList** result);
};

}  // namespace qrkhda

#endif  // OPCHDA_LIBQRKHDADATAACCESS_FRAME_QRKHDARESULTLISTS_H_
