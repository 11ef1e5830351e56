/*
 * libQRKHDADataAccess: the flat C entry points of the historian data-access
 * library, their result records and result codes.
 *
 * Every entry point returns a 32-bit HRESULT-shaped code. Records handed out
 * through a pointer-to-pointer argument, their arrays and the BSTRs inside
 * their VARIANTs are CoTaskMemAlloc blocks the caller owns from then on; on
 * failure the output pointer is left unchanged.
 */
#ifndef QRKHDADATAACCESS_H_
#define QRKHDADATAACCESS_H_

#include "qrkplatform/win32.h"

#ifdef QRKHDADATAACCESS_BUILDING
#define QRKHDA_API QRK_EXPORT
#else
#define QRKHDA_API QRK_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes (bit 31 clear: success-shaped) ---------------------- */
#define QRKHDA_S_ITEM_NOT_FOUND ((HRESULT)0x27216001)
#define QRKHDA_S_PERIOD_NOT_FOUND ((HRESULT)0x27216002)
#define QRKHDA_S_TOO_MANY_VALUES ((HRESULT)0x27216003)
#define QRKHDA_S_MORE_DATA ((HRESULT)0x27216004)
#define QRKHDA_S_NO_DATA ((HRESULT)0x27216005)
#define QRKHDA_S_NO_CLOSE_DATA ((HRESULT)0x27216009)
#define QRKHDA_S_OUT_OF_WORK_MEMORY ((HRESULT)0x27210001)

/* ---- Qualities made by the library itself ----------------------------- */
#define QRKHDA_QUALITY_NOBOUND 0x00140000u /* a requested bounding value does not exist */
#define QRKHDA_QUALITY_NODATA 0x00240000u  /* no value at or before a requested time */

/* ---- Edit types of the modified reads ------------------------------------ */
/* Deletion is the only modification the stores keep; its OPC HDA edit type. */
#define QRKHDA_EDITTYPE_DELETE 4u

/* ---- Result records ----------------------------------------------------- */
/* Values with their times and qualities: 16 bytes on 32-bit builds. Also the
   input of the trend, close and message appends and replaces. */
typedef struct ValueList {
  DWORD count;
  FILETIME* timeStamps;
  DWORD* qualities;
  VARIANT* values;
} ValueList;

/* A ValueList with when and how each entry was modified (modification times
   zero, edit types QRKHDA_EDITTYPE_DELETE): 24 bytes on 32-bit builds. */
typedef struct ModifiedValueList {
  DWORD count;
  FILETIME* timeStamps;
  DWORD* qualities;
  VARIANT* values;
  FILETIME* modificationTimes;
  DWORD* editTypes;
} ModifiedValueList;

/* The stored item IDs, ascending by UTF-16 code unit and without duplicates:
   16 bytes on 32-bit builds. `itemIds` has room for the MaxItems setting;
   entries from `count` on are null; every ID is a block of its own. */
typedef struct ItemIDList {
  DWORD count;
  WCHAR** itemIds;
  DWORD reserved1; /* 0 */
  DWORD reserved2; /* 0 */
} ItemIDList;

/* One attribute value of an item: 12 bytes on 32-bit builds. `count` is 1,
   `timeStamps` null, `values` an array of one VARIANT. */
typedef struct AttributeValues {
  DWORD count;
  FILETIME* timeStamps;
  VARIANT* values;
} AttributeValues;

/* Annotations of an item, out of the annotation read and into the append:
   20 bytes on 32-bit builds. Entry i of the four arrays belongs to annotation
   i. The append leaves `timeStamps` unread: it stamps every annotation of one
   call with the time of the call. */
typedef struct AnnotationList {
  DWORD count;
  FILETIME* timeStamps;      /* first time of each annotation */
  WCHAR** annotations;       /* annotation text */
  FILETIME* annotationTimes; /* second time of each annotation */
  WCHAR** users;             /* user name */
} AnnotationList;

/* ---- Request records (the caller's; the library only reads them) --------- */
/* Filter of the item ID listing: 16 bytes on 32-bit builds. An entry of
   QRKHDA_BROWSE_ATTR_PERIOD with a VT_I4 value adds an update period, one of
   QRKHDA_BROWSE_ATTR_ITEMID with a VT_BSTR value adds an item ID pattern;
   every other entry is ignored. */
typedef struct BrowseFilter {
  DWORD count;
  DWORD* attributeIds;
  DWORD reserved; /* not read */
  VARIANT* values;
} BrowseFilter;

#define QRKHDA_BROWSE_ATTR_ITEMID 13u /* VT_BSTR: item ID, equal or wildcard match */
#define QRKHDA_BROWSE_ATTR_PERIOD 15u /* VT_I4: update period in seconds */

/* Filter of the message search: 16 bytes on 32-bit builds. Entry i is
   (attrIds[i], values[i], categories[i]). An entry whose category is not
   QRKHDA_MSG_CATEGORY_CONTINUE opens a group, and the entries after it that
   have that category join it; a message passes when every entry of at least
   one group passes. */
typedef struct MessageFilter {
  DWORD count;
  DWORD* attrIds;
  VARIANT* values;    /* patterns; numbers are compared as their texts */
  DWORD* categories;
} MessageFilter;

#define QRKHDA_MSG_ATTR_BODY_TEXT 32u              /* attribute ID of the message body text */
#define QRKHDA_MSG_CATEGORY_ANY 0u                 /* entry holds for every category */
#define QRKHDA_MSG_CATEGORY_CONTINUE 0xFFFFFFFFu   /* entry continues the group before it */

/* ---- Record sizes on 32-bit builds ---------------------------------------- */
#if (defined(_WIN32) && !defined(_WIN64)) || \
    (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
#ifdef __cplusplus
#define QRKHDA_SIZE_CHECK_(type, size) static_assert(sizeof(type) == (size), #type " size")
#else
#define QRKHDA_SIZE_CHECK_(type, size) _Static_assert(sizeof(type) == (size), #type " size")
#endif
QRKHDA_SIZE_CHECK_(ValueList, 16);
QRKHDA_SIZE_CHECK_(ModifiedValueList, 24);
QRKHDA_SIZE_CHECK_(ItemIDList, 16);
QRKHDA_SIZE_CHECK_(AttributeValues, 12);
QRKHDA_SIZE_CHECK_(AnnotationList, 20);
QRKHDA_SIZE_CHECK_(BrowseFilter, 16);
QRKHDA_SIZE_CHECK_(MessageFilter, 16);
QRKHDA_SIZE_CHECK_(VARIANT, 16);
QRKHDA_SIZE_CHECK_(FILETIME, 8);
#undef QRKHDA_SIZE_CHECK_
#endif

/* ---- Freeing what the library hands out --------------------------------- */
/* Each frees one kind of result record as its caller must: what the entries
   own (VARIANTs and their BSTRs, strings), each array, then the record. A
   null record is left alone. They are inline and call only the platform's
   VariantClear and CoTaskMemFree, so they add no entry point of their own:
   a front end, the engines, the tool and the tests share them. */
static inline void QRKHDAFreeValueArrays_(DWORD count, FILETIME* timeStamps, DWORD* qualities,
                                          VARIANT* values) {
  DWORD i;
  if (values != NULL) {
    for (i = 0; i < count; ++i) VariantClear(&values[i]);
  }
  CoTaskMemFree(timeStamps);
  CoTaskMemFree(qualities);
  CoTaskMemFree(values);
}

static inline void QRKHDAFreeValueList(ValueList* list) {
  if (list == NULL) return;
  QRKHDAFreeValueArrays_(list->count, list->timeStamps, list->qualities, list->values);
  CoTaskMemFree(list);
}

static inline void QRKHDAFreeModifiedValueList(ModifiedValueList* list) {
  if (list == NULL) return;
  QRKHDAFreeValueArrays_(list->count, list->timeStamps, list->qualities, list->values);
  CoTaskMemFree(list->modificationTimes);
  CoTaskMemFree(list->editTypes);
  CoTaskMemFree(list);
}

/* The answer of QRKHDAReadProcessedClose2: `count` records (the aggregate
   count asked for) and their codes; either may be null. */
static inline void QRKHDAFreeValueLists(ValueList* lists, DWORD count, HRESULT* errors) {
  DWORD k;
  if (lists != NULL) {
    for (k = 0; k < count; ++k) {
      QRKHDAFreeValueArrays_(lists[k].count, lists[k].timeStamps, lists[k].qualities, lists[k].values);
    }
  }
  CoTaskMemFree(lists);
  CoTaskMemFree(errors);
}

static inline void QRKHDAFreeItemIDList(ItemIDList* list) {
  DWORD i;
  if (list == NULL) return;
  if (list->itemIds != NULL) {
    for (i = 0; i < list->count; ++i) CoTaskMemFree(list->itemIds[i]);
  }
  CoTaskMemFree(list->itemIds);
  CoTaskMemFree(list);
}

static inline void QRKHDAFreeAttributeValues(AttributeValues* values) {
  DWORD i;
  if (values == NULL) return;
  if (values->values != NULL) {
    for (i = 0; i < values->count; ++i) VariantClear(&values->values[i]);
  }
  CoTaskMemFree(values->timeStamps);
  CoTaskMemFree(values->values);
  CoTaskMemFree(values);
}

static inline void QRKHDAFreeAnnotationList(AnnotationList* list) {
  DWORD i;
  if (list == NULL) return;
  for (i = 0; i < list->count; ++i) {
    if (list->annotations != NULL) CoTaskMemFree(list->annotations[i]);
    if (list->users != NULL) CoTaskMemFree(list->users[i]);
  }
  CoTaskMemFree(list->timeStamps);
  CoTaskMemFree(list->annotations);
  CoTaskMemFree(list->annotationTimes);
  CoTaskMemFree(list->users);
  CoTaskMemFree(list);
}

/* ---- DLL entry point ---------------------------------------------------- */
/* TRUE for every reason; the historian starts set the library up. */
QRKHDA_API BOOL QRK_DLLENTRY DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

/* ---- Trend historian and items ---------------------------------------- */
/* Starts the trend historian for the storage at basePath. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAStartHistorian(const char* basePath);
/* Stops the trend historian and closes its trace log. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAStopHistorian(void);
/* 0 when the item has a trend file in the period (0: in any period). */
QRKHDA_API HRESULT QRK_CDECL QRKHDAValidateItemID(const WCHAR* itemId, DWORD period);
/* Lists the stored item IDs, narrowed by update periods and ID patterns
   (filter may be null); `reserved` is ignored. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadItemIDs(DWORD reserved, const BrowseFilter* filter,
                                               ItemIDList** result);
/* Reads the current value of one attribute of an item; start and end are
   ignored, and *result is set to null first. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadAttribute(FILETIME start, FILETIME end,
                                                 const WCHAR* itemId, DWORD period,
                                                 DWORD attributeId, AttributeValues** result);

/* ---- Raw trend data ------------------------------------------------------ */
/* Reads the stored values of a time range, optionally with bounding values. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadRaw(FILETIME start, FILETIME end, DWORD numValues,
                                           BOOL bounds, const WCHAR* itemId, DWORD period,
                                           ValueList** result);
/* Reads, for each given time, the value the item had at that time. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadRawAtTime(DWORD numTimes, const FILETIME* times,
                                                 const WCHAR* itemId, DWORD period,
                                                 ValueList** result);
/* Reads the deleted values of a time range as modifications. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedRaw(FILETIME start, FILETIME end,
                                                   DWORD numValues, const WCHAR* itemId,
                                                   DWORD period, ModifiedValueList** result);
/* Appends the count values of the list in order, all stamped with the same
   second, the current time (timeStamps are not read). A read of that second
   returns the last of them: each supersedes the ones before it. A call that
   fails at value k keeps the values before k in the file. Results: 0;
   E_FAIL when a value's type is not the item's data type, or the current
   time does not convert; 0x8007000D when the file changed under the call
   (nothing more is written); 0x8007001D when the file could not be written
   back (the values may not have reached the disk); E_INVALIDARG for a
   missing list or arrays; the item resolution's and the open's codes. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendRaw(const WCHAR* itemId, DWORD period,
                                             const ValueList* values);
/* Replaces quality and value of the stored value at values->timeStamps[0]. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceRaw(const WCHAR* itemId, DWORD period,
                                              const ValueList* values);
/* Deletes the stored values of a time range (one time may be zero). */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteRaw(FILETIME start, FILETIME end, const WCHAR* itemId,
                                             DWORD period);
/* Deletes the stored value at exactly the given time. */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteRawAtTime(FILETIME time, const WCHAR* itemId,
                                                   DWORD period);

/* ---- Close (aggregated) data ---------------------------------------------- */
/* The close entry points accept an update period and ignore it. closeKind is
   a close kind of the close-data library (hour 1, day 2, month 3;
   QRKHDACloseCmn.h), aggregateId an OPC HDA aggregate number. Codes common
   to the reads, writes and deletes: E_INVALIDARG for an unknown close kind,
   a missing output pointer or value block; the close-data library's code
   when no close file path can be built (also before a start: no base
   path); 0x27216001 when the item has no close file and is no trend item,
   0x27216005 when the engine keeps it but has written no file yet,
   0x27216009 when it does not keep it; the close file's Open and Close
   codes (a file changed under the call, a failed write-back). Records
   written after the clock went back supersede older ones from their time
   on. Output pointers are written on success only. */
/* Starts the close historian for the storage at basePath: the close value
   limit is read (NumRec/Trend, default 2880), the engine started with the
   callback table, the base path saved when none is. The engine's result. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAStartCloseHistorian(const char* basePath);
/* Stops the close engine, drops the base path and closes the close trace
   log; the log's close result. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAStopClose(void);
/* Reads one aggregate of the valid close records of a time range, at most
   the close value limit of them in walk order (ascending times when start
   is earlier than end). 0; 0x27216004 when there were more; 0x27216005
   when the range holds none; E_INVALIDARG when both times are zero; E_FAIL
   for a record time that does not convert; the close-data library's code
   when the record does not hold the aggregate. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedClose(FILETIME start, FILETIME end,
                                                      const WCHAR* itemId, DWORD period,
                                                      DWORD closeKind, DWORD aggregateId,
                                                      ValueList** result);
/* Reads several aggregates of the same close records: *results receives an
   array of aggregateCount ValueList records, *errors one code per aggregate
   (an aggregate whose code is not 0 has an empty record). 0; 1 (S_FALSE)
   when an aggregate failed; E_INVALIDARG also for null aggregateIds with a
   count above 0; otherwise as QRKHDAReadProcessedClose (a read past the
   limit is cut to it without a code of its own). */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedClose2(FILETIME start, FILETIME end,
                                                       const WCHAR* itemId, DWORD period,
                                                       DWORD closeKind, DWORD aggregateCount,
                                                       const DWORD* aggregateIds,
                                                       ValueList** results, HRESULT** errors);
/* Reads one aggregate of the deleted close records of a time range as
   deletions (edit type QRKHDA_EDITTYPE_DELETE, modification times zero);
   codes as QRKHDAReadProcessedClose. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedClose(FILETIME start, FILETIME end,
                                                     const WCHAR* itemId, DWORD period,
                                                     DWORD closeKind, DWORD aggregateId,
                                                     ModifiedValueList** result);
/* Stores entry 0 of the list (quality and value) as one aggregate value at
   the current time; the other entries and the times are not read. 0;
   E_INVALIDARG, nothing written, for a list of count 0 or without
   qualities or values; the close-data library's write code. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendClose(const WCHAR* itemId, DWORD period,
                                               DWORD closeKind, DWORD aggregateId,
                                               const ValueList* values);
/* Replaces one aggregate and the quality of the newest valid close record
   at exactly values->timeStamps[0]. 0; 0x27216005 (nothing changed) when no
   readable record has that time; E_INVALIDARG, nothing changed, for a
   list of count 0 or without times, qualities or values; the close-data
   library's write code. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceClose(const WCHAR* itemId, DWORD period,
                                                DWORD closeKind, DWORD aggregateId,
                                                const ValueList* values);
/* Deletes the close records of a time range (one time may be zero):
   afterwards no valid record of the range reads and every other time reads
   as before. 0; 0x27216005 when the range holds no readable record;
   E_INVALIDARG when both times are zero; E_FAIL (nothing marked) for a
   record time that does not convert. */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteClose(FILETIME start, FILETIME end,
                                               const WCHAR* itemId, DWORD period,
                                               DWORD closeKind);
/* Deletes the close data that reads at exactly the given time: the record
   there and any older one of that time that would read in its place. Codes
   as QRKHDADeleteClose (0x27216005 when no record reads at that time). */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteCloseAtTime(FILETIME time, const WCHAR* itemId,
                                                     DWORD period, DWORD closeKind);
/* Resamples the raw trend values at every interval seconds, holding the last
   value; period is passed to the raw read. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessedTrend(FILETIME start, FILETIME end,
                                                      DWORD interval, const WCHAR* itemId,
                                                      DWORD period, ValueList** result);
/* The general processed read: not provided, always E_NOTIMPL. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadProcessed(void);

/* ---- Annotations ---------------------------------------------------------- */
/* Reads the annotations of an item in a time range. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadAnnotation(FILETIME start, FILETIME end,
                                                  const WCHAR* itemId, DWORD period,
                                                  AnnotationList** result);
/* Adds the count annotations of the list, creating the annotation file. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendAnnotation(const WCHAR* itemId, DWORD period,
                                                    const AnnotationList* annotations);
/* Deletes the annotations of a time range (one time may be zero). */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteAnnotation(FILETIME start, FILETIME end,
                                                    const WCHAR* itemId, DWORD period);
/* Deletes the annotation at the given time. */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteAnnotationAtTime(FILETIME time, const WCHAR* itemId,
                                                          DWORD period);

/* ---- Message history ------------------------------------------------------ */
/* The message entry points work on the message file of the base path the
   message historian start saved (B/Message/Messages.dat), which they open
   after the engine has written out its cache. Codes common to them: the
   message file's codes (0x80070057 when no base path is saved: before the
   first start or after a stop; 0x80070002 or 0x80070003 when the file or
   its directory is missing; 0x8007000D for a damaged file or one changed
   under the call; 0x8007001D when a change could not be written back);
   E_OUTOFMEMORY. Output pointers are written on success only. A message's
   value is its text as a VT_BSTR. */
/* Starts the message historian for the storage at basePath: the message
   trace log is created on the first start, the message limit read
   (NumRec/Message, default 10000; 0 is taken as it is), the engine started
   and the base path saved when none is. The engine's result. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAStartMessageHistorian(const char* basePath);
/* Stops the message engine, drops the base path and closes the message
   trace log; the log's close result. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAStopMessageHistorian(void);
/* Reads the current messages of a time range in walk order (ascending times
   when start is earlier than end; a missing end runs to the latest time, a
   missing start back from the end). count 0 asks for as many as the limit
   with both times given. 0; 0x27216004 when count messages were read and
   more remain (with both times given; with one time the read stops at
   count and answers 0); 0x27216005 with an empty record when the range
   holds none; E_INVALIDARG when both times are zero, or one is and count
   is 0, or result is null; 0x27216003 when count is above the limit. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadMessage(FILETIME start, FILETIME end, DWORD count,
                                               ValueList** result);
/* Reads, for each of count times, the message at or before it, stamped with
   that time; a time without one (a zero time included) gets quality
   QRKHDA_QUALITY_NODATA, a zero time and an empty value. 0; E_INVALIDARG
   for null times with a count or a null result; 0x27216003 when count is
   above the limit. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadMessageAtTime(DWORD count, const FILETIME* times,
                                                     ValueList** result);
/* Reads the modified messages of a time range: the old versions of replaced
   messages and the deleted ones; otherwise as QRKHDAReadMessage. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReadModifiedMessage(FILETIME start, FILETIME end,
                                                       DWORD count, ValueList** result);
/* Reads the current messages of a time range that pass the filter, whole
   texts, in walk order; times, count and limit as QRKHDAReadMessage. A body
   pattern (QRKHDA_MSG_ATTR_BODY_TEXT) or an attribute value pattern is
   matched case-sensitively with "*", "?" and "#"; an attribute ID is
   compared before its '@'. 0; 0x27216004 when count passed and another
   passing message follows (both times given); 0x27216005, with no record,
   when none passes (a filter without entries passes none); E_INVALIDARG
   also for a null filter, null filter arrays with a count, or a first entry
   whose category is QRKHDA_MSG_CATEGORY_CONTINUE. */
QRKHDA_API HRESULT QRK_CDECL QRKHDASearchReadMessage(FILETIME start, FILETIME end, DWORD count,
                                                     const MessageFilter* filter,
                                                     ValueList** result);
/* Appends entry 0, a "category,text" BSTR, as a message of that category
   (decimal before the first comma, from -2147483648 to 4294967295; -1 is
   0xFFFFFFFF, no digits 0) with the text after the comma, code unit for
   code unit, and entry 0's quality, at the current time (the timestamps are
   not read). 0; E_INVALIDARG, nothing written, for a null list, count 0,
   null qualities or values, or an entry 0 that is no VT_BSTR; E_INVALIDARG
   for a text without a comma (or a null BSTR), reported as "Bat Message" to
   the error report and the trace log, nothing written; E_INVALIDARG,
   nothing written, for a BSTR that holds a NUL (all of its length is the
   text: it is refused, never cut), a lone surrogate (it is refused, never
   replaced), or a category out of that range (refused, never wrapped);
   0x8007001D when the disk is full (the message is not written). */
QRKHDA_API HRESULT QRK_CDECL QRKHDAAppendMessage(const ValueList* messages);
/* Replaces the current message at exactly messages->timeStamps[0] with the
   text and quality of entry 0 (no category split); the old one stays as a
   modified message. 0; 0x27216005, nothing written, when no current message
   has that time; E_INVALIDARG as the append (a text with a NUL or a lone
   surrogate), null timestamps too. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAReplaceMessage(const ValueList* messages);
/* Deletes the current messages of a time range (one time may be zero: the
   range runs to the latest time, or back from the end); they stay as
   modified messages. 0; 0x27216005 when the range holds none;
   E_INVALIDARG when both times are zero. */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteMessage(FILETIME start, FILETIME end);
/* Deletes the current messages at exactly the given time. 0; 0x27216005
   when there is none; E_INVALIDARG for the zero time. */
QRKHDA_API HRESULT QRK_CDECL QRKHDADeleteMessageAtTime(FILETIME time);
/* Lists the message categories the engine reports, in its order: *count
   IDs and descriptions, each array and string a CoTaskMemAlloc block the
   caller owns. 0; the engine's code, outputs untouched; 0x27210001 when the
   copies cannot be allocated; E_INVALIDARG for a null output pointer. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAQueryMessageCategories(DWORD* count, DWORD** ids,
                                                          WCHAR*** descriptions);
/* Lists the attributes of a category as the engine reports them, then the
   body text attribute QRKHDA_MSG_ATTR_BODY_TEXT ("Event notification
   message", VT_BSTR); codes as QRKHDAQueryMessageCategories. */
QRKHDA_API HRESULT QRK_CDECL QRKHDAQueryMessageAttributes(DWORD category, DWORD* count,
                                                          DWORD** ids, WCHAR*** descriptions,
                                                          VARTYPE** types);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QRKHDADATAACCESS_H_ */
