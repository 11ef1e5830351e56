// A stand-in for the message historian engine (libQRKHDAMessageHistorian):
// it records the starts, stops and cache flushes it is asked for, answers a
// start with `startResult`, and reports the categories and attributes a test
// gives it, in new[] arrays as the engine does.
//
// On Linux fake_msg_engine.cpp is linked into the test program, whose
// definitions the library's calls bind to ahead of the engine library's. On
// Windows the library's internals import the engine from
// libQRKHDAMessageHistorian.dll by name, so the stand-in is built as a DLL of
// that name and put beside the test programs in a folder of their own, the
// first place the loader looks (tests/library/CMakeLists.txt).
#ifndef QRK_TESTS_LIBRARY_FAKE_MSG_ENGINE_H_
#define QRK_TESTS_LIBRARY_FAKE_MSG_ENGINE_H_

#include <map>
#include <string>
#include <vector>

#include "QRKHDAMessageHistorian.h"

#if defined(_WIN32) && defined(QRK_FAKE_MSG_ENGINE_BUILDING)
#define QRK_FAKE_MSG_ENGINE_API __declspec(dllexport)
#elif defined(_WIN32)
#define QRK_FAKE_MSG_ENGINE_API __declspec(dllimport)
#else
#define QRK_FAKE_MSG_ENGINE_API
#endif

namespace fakemsg {

using WString = std::basic_string<WCHAR>;

struct Category {
  DWORD id;
  WString description;
};
struct Attribute {
  DWORD id;
  WString description;
  VARTYPE type;
};

struct Engine {
  std::vector<std::string> starts;  // the base path of each start, "(null)" for none
  int stops = 0;
  int flushes = 0;
  HRESULT startResult = 0;  // what a start returns
  // What the queries report; a nonzero result is returned with nothing set.
  HRESULT categoriesResult = 0;
  std::vector<Category> categories;
  HRESULT attributesResult = 0;
  std::map<DWORD, std::vector<Attribute>> attributes;  // a category not here: E_INVALIDARG
  std::vector<DWORD> attributeQueries;                // the category of each attribute query
};

// The one stand-in engine of the process.
QRK_FAKE_MSG_ENGINE_API Engine& EngineState();

}  // namespace fakemsg

#endif  // QRK_TESTS_LIBRARY_FAKE_MSG_ENGINE_H_
