// The value field of a trend record (libQRVSvrCmn): how a VARIANT becomes the
// `valueSize` bytes of a record's value and back. Every writer of trend
// records (the historian engine, the data-access library's appends and
// replaces) encodes with QRVSEncodeTrendValue, and every reader decodes with
// QRVSDecodeTrendValue, so a value reads back as it was written whoever wrote
// it.
//
// Field layout, by the file's data type:
//   VT_BSTR  the text in the ANSI code page, followed by NUL bytes up to
//            `valueSize`; a text that fills the field has no terminator. A
//            text too long for the field is cut after the last whole
//            character that fits, so the field never ends in part of one.
//   other    the first `valueSize` bytes of the VARIANT's 8-byte data area
//            (little-endian), NUL bytes beyond 8.
#ifndef OPCHDA_INTERFACES_QRVSTRENDVALUE_H_
#define OPCHDA_INTERFACES_QRVSTRENDVALUE_H_

#include <cstdint>

#include "QRVSvrCmn.h"

// True for the data types a trend file can carry: VT_BSTR and the types held
// by value in the VARIANT's data area (VT_EMPTY, VT_NULL, VT_I1 to VT_UI8,
// VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_ERROR). Pointer,
// array and by-reference types are not: a VARIANT made of file bytes with
// such a type would be followed by whoever clears it.
QRVSVRCMN_API bool QRVSIsTrendValueType(uint16_t dataType) noexcept;

// Writes `value` into the `valueSize` bytes at `field` (every byte is
// written). A null BSTR, and a text whose first character does not convert,
// is the empty text. Results: 0; kQRVSBadArgument (nothing written) for a
// null argument, a valueSize above kQRVSTrMaxValueSize or a VARIANT type for
// which QRVSIsTrendValueType is false. The caller checks that the type is
// the file's. Allocates nothing.
QRVSVRCMN_API HRESULT QRVSEncodeTrendValue(const VARIANT* value, uint16_t valueSize,
                                           uint8_t* field) noexcept;

// Makes `value` (initialised first, whatever it held is not cleared) of the
// file's `dataType` from the `valueSize` bytes at `field`. Strings are the
// field's bytes up to the first NUL, converted from the ANSI code page into a
// new BSTR (bytes that do not form a character become U+FFFD). Results: 0;
// kQRVSBadFormat for a data type for which QRVSIsTrendValueType is false or a
// valueSize above kQRVSTrMaxValueSize; kQRVSOutOfMemory when the BSTR cannot
// be allocated; kQRVSBadArgument for a null argument. On failure `value` is
// VT_EMPTY.
QRVSVRCMN_API HRESULT QRVSDecodeTrendValue(uint16_t dataType, const uint8_t* field,
                                           uint16_t valueSize, VARIANT* value) noexcept;

#endif  // OPCHDA_INTERFACES_QRVSTRENDVALUE_H_
