// Pieces the platform sources share among themselves; not exported.
#ifndef QRKPLATFORM_SRC_INTERNAL_H_
#define QRKPLATFORM_SRC_INTERNAL_H_

#include <qrkplatform/win32.h>

#if !defined(_WIN32)
#include <time.h>

namespace qrkplatform {

// A POSIX time as a FILETIME; times before 1601 become the zero FILETIME.
QRK_HIDDEN FILETIME FileTimeFromTimespec(const struct timespec& when);

}  // namespace qrkplatform
#endif

#endif  // QRKPLATFORM_SRC_INTERNAL_H_
