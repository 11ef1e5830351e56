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
#include <cstring>

#include "QRVSvrCmn.h"

// The types a trend file can carry are those of the value type table
// (QRVSIsTrendValueType, QRVSTrendFormat.h).

// Writes `value` into the `valueSize` bytes at `field` (every byte is
// written). A null BSTR, and a text whose first character does not convert,
// is the empty text. Results: 0; kQRVSBadArgument (nothing written) for a
// null argument, a valueSize above kQRVSTrMaxValueSize or a VARIANT type for
// which QRVSIsTrendValueType is false. The caller checks that the type is
// the file's. Allocates nothing.
QRVSVRCMN_API HRESULT QRVSEncodeTrendValue(const VARIANT* value, uint16_t valueSize,
                                           uint8_t* field) noexcept;

// The text half of QRVSDecodeTrendValue, for a VT_BSTR file.
QRVSVRCMN_API HRESULT QRVSDecodeTrendText(const uint8_t* field, uint16_t valueSize,
                                          VARIANT* value) noexcept;

// Makes `value` (initialised first, whatever it held is not cleared) of the
// file's `dataType` from the `valueSize` bytes at `field`. Strings are the
// field's bytes up to the first NUL, converted from the ANSI code page into a
// new BSTR (bytes that do not form a character become U+FFFD). Results: 0;
// kQRVSBadFormat for a data type for which QRVSIsTrendValueType is false or a
// valueSize above kQRVSTrMaxValueSize; kQRVSOutOfMemory when the BSTR cannot
// be allocated; kQRVSBadArgument for a null argument. On failure `value` is
// VT_EMPTY.
// Defined here, the text half apart, so that a read of many numbers costs no
// call per value.
inline HRESULT QRVSDecodeTrendValue(uint16_t dataType, const uint8_t* field, uint16_t valueSize,
                                    VARIANT* value) noexcept {
  if (value == nullptr) return kQRVSBadArgument;
  if (dataType == VT_BSTR) return QRVSDecodeTrendText(field, valueSize, value);
  value->vt = VT_EMPTY;  // as VariantInit
  if (field == nullptr) return kQRVSBadArgument;
  if (!QRVSIsTrendValueType(dataType) || valueSize > kQRVSTrMaxValueSize) return kQRVSBadFormat;
  value->vt = dataType;
  std::memset(QRKVariantData(value), 0, QRK_VARIANT_DATA_SIZE);  // a narrow field's upper bytes
  std::memcpy(QRKVariantData(value), field,
              valueSize < QRK_VARIANT_DATA_SIZE ? valueSize : QRK_VARIANT_DATA_SIZE);
  return S_OK;
}

#endif  // OPCHDA_INTERFACES_QRVSTRENDVALUE_H_
