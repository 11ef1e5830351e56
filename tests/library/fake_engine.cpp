// The fake trend engine (fake_engine.h).
#include "fake_engine.h"

namespace fake {

// Keeps one process-wide record that the exported start and stop calls write to; a start answers
// with the result set there, while stop and flush return 0.
Engine& EngineState() {
  static Engine engine;
  return engine;
}

}  // namespace fake

extern "C" {
QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStart(const char* basePath) {
  fake::Engine& engine = fake::EngineState();
  engine.starts.push_back(basePath != nullptr ? basePath : "(null)");
  return engine.result;
}
QRKHDAHISTORIAN_API HRESULT QRKHDAHistorianStop(void) {
  ++fake::EngineState().stops;
  return 0;
}
QRKHDAHISTORIAN_API HRESULT QRKHDACacheFlush(DWORD, const WCHAR*) { return 0; }
}
