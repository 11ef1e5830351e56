// A fake trend engine in place of libQRKHDAHistorian: it records the starts
// and stops it is asked for and answers a start with `result`.
//
// On Linux fake_engine.cpp is linked into the test program, whose
// definitions the library's calls bind to ahead of the engine library's. On
// Windows the library's internals import the engine from
// libQRKHDAHistorian.dll by name, so the fake is built as a DLL of that name
// and put beside the test program in a folder of their own, the first place
// the loader looks (tests/library/CMakeLists.txt).
#ifndef QRK_TESTS_LIBRARY_FAKE_ENGINE_H_
#define QRK_TESTS_LIBRARY_FAKE_ENGINE_H_

#include <string>
#include <vector>

#include "QRKHDAHistorian.h"

#if defined(_WIN32) && defined(QRK_FAKE_ENGINE_BUILDING)
#define QRK_FAKE_ENGINE_API __declspec(dllexport)
#elif defined(_WIN32)
#define QRK_FAKE_ENGINE_API __declspec(dllimport)
#else
#define QRK_FAKE_ENGINE_API
#endif

namespace fake {

struct Engine {
  std::vector<std::string> starts;  // the base path of each start, "(null)" for none
  int stops = 0;
  HRESULT result = 0;               // what a start returns
};

// The one fake engine of the process.
QRK_FAKE_ENGINE_API Engine& EngineState();

}  // namespace fake

#endif  // QRK_TESTS_LIBRARY_FAKE_ENGINE_H_
