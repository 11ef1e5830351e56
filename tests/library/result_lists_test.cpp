// The builders of value lists and the public header's frees, on a task
// allocator that counts its blocks and fails on request: every capacity
// (0 included) gives arrays of their own, a failed allocation keeps
// nothing, and each free returns every block a record holds.
#include <gtest/gtest.h>

#include <cstring>

#include "QRKHDADataAccess.h"
#include "QRKHDAResultLists.h"
#include "failing_allocator.h"
#include "wide.h"

namespace {

using qrkhda::ModifiedListBlocks;
using qrkhda::ValueArrays;
using qrkhda::ValueListBlocks;
using qrktest::alloc::FailAt;
using qrktest::alloc::LiveBlocks;

// Puts a value into every entry, a string in entry 0, so that a free that
// leaves a VARIANT uncleared leaves a block behind.
void FillEntries(FILETIME* times, DWORD* qualities, VARIANT* values, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    times[i] = FILETIME{i + 1, 0};
    qualities[i] = 0xC0;
    values[i].vt = VT_R8;
    values[i].dblVal = i;
  }
  if (count > 0) {
    values[0].vt = VT_BSTR;
    values[0].bstrVal = SysAllocString(QRK_W("text"));
  }
}

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(ResultLists, EveryCapacityGivesZeroedArraysOfTheirOwnAndTheFreeReturnsAll) {
  for (DWORD capacity : {0u, 1u, 3u, 100u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    const size_t before = LiveBlocks();
    ValueList* list = nullptr;
    {
      ValueListBlocks blocks;
      ASSERT_EQ(blocks.Allocate(capacity), S_OK);
      const size_t room = capacity != 0 ? capacity : 1;
      ASSERT_NE(blocks.Times(), nullptr);
      ASSERT_NE(blocks.Qualities(), nullptr);
      ASSERT_NE(blocks.Values(), nullptr);
      EXPECT_NE(static_cast<void*>(blocks.Times()), static_cast<void*>(blocks.Qualities()));
      EXPECT_TRUE(AllZero(blocks.Times(), room * sizeof(FILETIME)));
      EXPECT_TRUE(AllZero(blocks.Qualities(), room * sizeof(DWORD)));
      for (size_t i = 0; i < room; ++i) EXPECT_EQ(blocks.Values()[i].vt, VT_EMPTY);
      EXPECT_EQ(LiveBlocks(), before + 4);  // three arrays and the record
      FillEntries(blocks.Times(), blocks.Qualities(), blocks.Values(), capacity);
      blocks.HandOver(capacity, &list);
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, capacity);
    if (capacity > 0) {
      EXPECT_EQ(list->timeStamps[capacity - 1].dwLowDateTime, capacity);
      EXPECT_EQ(list->values[0].vt, VT_BSTR);
    }
    QRKHDAFreeValueList(list);
    EXPECT_EQ(LiveBlocks(), before);
  }
}

TEST(ResultLists, ModifiedListsAreDeletionsWithoutTimes) {
  for (DWORD capacity : {0u, 2u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    const size_t before = LiveBlocks();
    ModifiedValueList* list = nullptr;
    {
      ModifiedListBlocks blocks;
      ASSERT_EQ(blocks.Allocate(capacity), S_OK);
      EXPECT_EQ(LiveBlocks(), before + 6);
      FillEntries(blocks.Times(), blocks.Qualities(), blocks.Values(), capacity);
      blocks.HandOver(capacity, &list);
    }
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, capacity);
    ASSERT_NE(list->modificationTimes, nullptr);
    ASSERT_NE(list->editTypes, nullptr);
    for (DWORD i = 0; i < capacity; ++i) {
      EXPECT_EQ(list->editTypes[i], QRKHDA_EDITTYPE_DELETE);
      EXPECT_EQ(list->modificationTimes[i].dwLowDateTime | list->modificationTimes[i].dwHighDateTime, 0u);
    }
    QRKHDAFreeModifiedValueList(list);
    EXPECT_EQ(LiveBlocks(), before);
  }
}

// A builder that fails at its k-th allocation answers E_OUTOFMEMORY and
// keeps none of the blocks it had.
TEST(ResultLists, AFailedAllocationKeepsNothing) {
  struct Case {
    const char* kind;
    long allocations;
  };
  for (const Case c : {Case{"value list", 4}, Case{"modified list", 6}}) {
    for (long k = 1; k <= c.allocations; ++k) {
      SCOPED_TRACE(std::string(c.kind) + ", allocation " + std::to_string(k));
      const size_t before = LiveBlocks();
      FailAt(k);
      HRESULT hr;
      if (std::strcmp(c.kind, "value list") == 0) {
        ValueListBlocks blocks;
        hr = blocks.Allocate(5);
        EXPECT_EQ(LiveBlocks(), before);
      } else {
        ModifiedListBlocks blocks;
        hr = blocks.Allocate(5);
        EXPECT_EQ(LiveBlocks(), before);
      }
      FailAt(0);
      EXPECT_EQ(hr, E_OUTOFMEMORY);
      EXPECT_EQ(LiveBlocks(), before);
    }
  }
}

// A builder dropped before its hand-over releases its blocks, strings in
// the values included.
TEST(ResultLists, BlocksNotHandedOverAreReleased) {
  const size_t before = LiveBlocks();
  {
    ValueListBlocks blocks;
    ASSERT_EQ(blocks.Allocate(3), S_OK);
    FillEntries(blocks.Times(), blocks.Qualities(), blocks.Values(), 3);
  }
  EXPECT_EQ(LiveBlocks(), before);
}

// The answer of a multi-aggregate read: records whose arrays were handed
// over, one left empty (a failed aggregate), and the codes.
TEST(ResultLists, TheFreeOfSeveralListsReturnsTheirArraysTheRecordsAndTheCodes) {
  const size_t before = LiveBlocks();
  constexpr DWORD kCount = 3;
  auto* lists = static_cast<ValueList*>(CoTaskMemAlloc(sizeof(ValueList) * kCount));
  auto* codes = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * kCount));
  ASSERT_NE(lists, nullptr);
  ASSERT_NE(codes, nullptr);
  std::memset(static_cast<void*>(lists), 0, sizeof(ValueList) * kCount);
  for (DWORD k : {0u, 2u}) {
    ValueArrays arrays;
    ASSERT_TRUE(arrays.Allocate(2));
    FillEntries(arrays.Times(), arrays.Qualities(), arrays.Values(), 2);
    arrays.Into(2, &lists[k]);
  }
  QRKHDAFreeValueLists(lists, kCount, codes);
  EXPECT_EQ(LiveBlocks(), before);
  QRKHDAFreeValueLists(nullptr, kCount, nullptr);  // nothing handed out: nothing to free
  EXPECT_EQ(LiveBlocks(), before);
}

WCHAR* WideCopy(const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  for (size_t i = 0; i < n; ++i) copy[i] = static_cast<WCHAR>(text[i]);
  return copy;
}

// The records the item, attribute and annotation reads hand out, made as
// they make them, each freed whole by its free.
TEST(ResultLists, TheFreesOfItemsAttributesAndAnnotationsReturnEveryBlock) {
  const size_t before = LiveBlocks();

  auto* ids = static_cast<ItemIDList*>(CoTaskMemAlloc(sizeof(ItemIDList)));
  ids->count = 2;
  ids->itemIds = static_cast<WCHAR**>(CoTaskMemAlloc(sizeof(WCHAR*) * 4));  // room beyond count, null
  ids->itemIds[0] = WideCopy("A");
  ids->itemIds[1] = WideCopy("B");
  ids->itemIds[2] = ids->itemIds[3] = nullptr;
  ids->reserved1 = ids->reserved2 = 0;
  QRKHDAFreeItemIDList(ids);
  EXPECT_EQ(LiveBlocks(), before);

  auto* attr = static_cast<AttributeValues*>(CoTaskMemAlloc(sizeof(AttributeValues)));
  attr->count = 1;
  attr->timeStamps = nullptr;
  attr->values = static_cast<VARIANT*>(CoTaskMemAlloc(sizeof(VARIANT)));
  VariantInit(&attr->values[0]);
  attr->values[0].vt = VT_BSTR;
  attr->values[0].bstrVal = SysAllocString(QRK_W("units"));
  QRKHDAFreeAttributeValues(attr);
  EXPECT_EQ(LiveBlocks(), before);

  auto* notes = static_cast<AnnotationList*>(CoTaskMemAlloc(sizeof(AnnotationList)));
  notes->count = 2;
  notes->timeStamps = static_cast<FILETIME*>(CoTaskMemAlloc(sizeof(FILETIME) * 2));
  notes->annotationTimes = static_cast<FILETIME*>(CoTaskMemAlloc(sizeof(FILETIME) * 2));
  notes->annotations = static_cast<WCHAR**>(CoTaskMemAlloc(sizeof(WCHAR*) * 2));
  notes->users = static_cast<WCHAR**>(CoTaskMemAlloc(sizeof(WCHAR*) * 2));
  for (DWORD i = 0; i < 2; ++i) {
    notes->annotations[i] = WideCopy("note");
    notes->users[i] = WideCopy("me");
  }
  QRKHDAFreeAnnotationList(notes);
  EXPECT_EQ(LiveBlocks(), before);

  // Nothing handed out: each free leaves a null record alone.
  QRKHDAFreeValueList(nullptr);
  QRKHDAFreeModifiedValueList(nullptr);
  QRKHDAFreeItemIDList(nullptr);
  QRKHDAFreeAttributeValues(nullptr);
  QRKHDAFreeAnnotationList(nullptr);
  EXPECT_EQ(LiveBlocks(), before);
}

}  // namespace
