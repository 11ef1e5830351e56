// Frees the result records the library hands over, as a front end must: the
// record, each of its arrays, and what the entries own (VARIANTs, strings).
// A null record is left alone.
#ifndef TESTS_SUPPORT_RESULT_LISTS_H_
#define TESTS_SUPPORT_RESULT_LISTS_H_

#include "QRKHDADataAccess.h"

namespace qrktest {

inline void FreeValueList(ValueList* list) {
  if (list == nullptr) return;
  for (DWORD i = 0; i < list->count; ++i) VariantClear(&list->values[i]);
  CoTaskMemFree(list->timeStamps);
  CoTaskMemFree(list->qualities);
  CoTaskMemFree(list->values);
  CoTaskMemFree(list);
}

inline void FreeModifiedList(ModifiedValueList* list) {
  if (list == nullptr) return;
  for (DWORD i = 0; i < list->count; ++i) VariantClear(&list->values[i]);
  CoTaskMemFree(list->timeStamps);
  CoTaskMemFree(list->qualities);
  CoTaskMemFree(list->values);
  CoTaskMemFree(list->modificationTimes);
  CoTaskMemFree(list->editTypes);
  CoTaskMemFree(list);
}

inline void FreeAnnotationList(AnnotationList* list) {
  if (list == nullptr) return;
  for (DWORD i = 0; i < list->count; ++i) {
    CoTaskMemFree(list->annotations[i]);
    CoTaskMemFree(list->users[i]);
  }
  CoTaskMemFree(list->timeStamps);
  CoTaskMemFree(list->annotations);
  CoTaskMemFree(list->annotationTimes);
  CoTaskMemFree(list->users);
  CoTaskMemFree(list);
}

inline void FreeItemIdList(ItemIDList* list) {
  if (list == nullptr) return;
  for (DWORD i = 0; i < list->count; ++i) CoTaskMemFree(list->itemIds[i]);
  CoTaskMemFree(list->itemIds);
  CoTaskMemFree(list);
}

}  // namespace qrktest

#endif  // TESTS_SUPPORT_RESULT_LISTS_H_
