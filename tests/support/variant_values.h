// VARIANTs of plain values for the tests' writes:
//
//   const VARIANT v = qrktest::R8(21.5);
#ifndef QRK_TESTS_SUPPORT_VARIANT_VALUES_H_
#define QRK_TESTS_SUPPORT_VARIANT_VALUES_H_

#include <qrkplatform/win32.h>

namespace qrktest {

// A VT_R8 holding `d` (nothing to clear).
inline VARIANT R8(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}

}  // namespace qrktest

#endif  // QRK_TESTS_SUPPORT_VARIANT_VALUES_H_
