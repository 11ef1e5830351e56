// Skipping, on Windows only, a test case whose premise does not hold there,
// with the reason in the test's output. Use as the first statement of a test.
//
//   QRK_SKIP_ON_WINDOWS("symbolic links need a privilege");
//   QRK_SKIP_UNLESS_UTF8_ACP();   expectations written for UTF-8 as the ANSI
//                                 code page (always so on Linux)
#ifndef QRK_TESTS_SUPPORT_WINDOWS_SKIP_H_
#define QRK_TESTS_SUPPORT_WINDOWS_SKIP_H_

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#define QRK_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "Windows: " << (reason)
#define QRK_SKIP_UNLESS_UTF8_ACP()                                                        \
  if (GetACP() != 65001)                                                                  \
  GTEST_SKIP() << "expects UTF-8 (65001) as the ANSI code page; this system's is " << GetACP()
#else
#define QRK_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#define QRK_SKIP_UNLESS_UTF8_ACP() static_cast<void>(0)
#endif

#endif  // QRK_TESTS_SUPPORT_WINDOWS_SKIP_H_
