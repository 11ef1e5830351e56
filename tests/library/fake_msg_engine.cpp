// The message historian engine stand-in (fake_msg_engine.h).
#include "fake_msg_engine.h"

#include <cstring>

namespace fakemsg {

// Answers the message engine's exported calls from one shared state: a test sets results,
// categories and attributes there first, and the calls record starts, stops, flushes and attribute
// queries in it for checking afterwards. No call here clears that state, so counts and lists carry
// over until a test resets them.
Engine& EngineState() {
  static Engine engine;
  return engine;
}

namespace {

// Copies size + 1 units to take in the terminating zero, so "ab" takes three WCHARs; the new[]
// block passes to the caller.
WCHAR* NewString(const WString& text) {
  WCHAR* copy = new WCHAR[text.size() + 1];
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return copy;
}

}  // namespace
}  // namespace fakemsg

using namespace fakemsg;

extern "C" {
QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMessageHistorianStart(const char* basePath) {
  Engine& engine = EngineState();
  engine.starts.push_back(basePath != nullptr ? basePath : "(null)");
  return engine.startResult;
}

QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMessageHistorianStop(void) {
  ++EngineState().stops;
  return 0;
}

QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMsgCacheFlush(void) {
  ++EngineState().flushes;
  return 0;
}

QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAGetMessageCategories(DWORD* count, DWORD** ids,
                                                              WCHAR*** descriptions) {
  const Engine& engine = EngineState();
  if (engine.categoriesResult != 0) return engine.categoriesResult;
  const size_t n = engine.categories.size();
  *ids = new DWORD[n];
  *descriptions = new WCHAR*[n];
  for (size_t i = 0; i < n; ++i) {
    (*ids)[i] = engine.categories[i].id;
    (*descriptions)[i] = NewString(engine.categories[i].description);
  }
  *count = static_cast<DWORD>(n);
  return 0;
}

QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAGetMessageAttributes(DWORD category, DWORD* count, DWORD** ids,
                                                              WCHAR*** descriptions, VARTYPE** types) {
  Engine& engine = EngineState();
  // Recorded ahead of both failure returns, so a refused query or an unknown category still shows
  // up.
  engine.attributeQueries.push_back(category);
  if (engine.attributesResult != 0) return engine.attributesResult;
  const auto found = engine.attributes.find(category);
  // A category present with an empty list succeeds with count 0 and zero-length arrays; only an
  // absent one is refused.
  if (found == engine.attributes.end()) return E_INVALIDARG;
  const std::vector<Attribute>& list = found->second;
  const size_t n = list.size();
  *ids = new DWORD[n];
  *descriptions = new WCHAR*[n];
  *types = new VARTYPE[n];
  for (size_t i = 0; i < n; ++i) {
    (*ids)[i] = list[i].id;
    (*descriptions)[i] = NewString(list[i].description);
    (*types)[i] = list[i].type;
  }
  *count = static_cast<DWORD>(n);
  return 0;
}
}
