// The message historian engine: configuration, the message cache and its
// write-out into the message file, categories and attributes (README.md).
//
// Threads: every entry point may be called from any thread. Three locks,
// always taken in this order: `lifecycle` (one start or stop at a time),
// `writer` (one write-out at a time, so that a flush returns only once every
// message cached before it is in the file) and `state` (configuration,
// cache, base path; held only to copy or change them, never during file
// work).
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "MessageConfig.h"
#include "QRKHDAMessageHistorian.h"
#include "QRVCommon.h"
#include "QRVConfigText.h"
#include "QRVSMsgFileAccess.h"

namespace qrkmsg {
namespace {

constexpr const char* kConfigName = "Message.conf";
constexpr DWORD kReportConfigLine = 0x004A0001;  // a configuration line was skipped
constexpr DWORD kReportWriteOut = 0x004A0002;    // cached messages could not be written
constexpr HRESULT kNotStarted = QRKHDA_MSG_E_NOT_STARTED;

struct CachedMessage {
  int32_t time = 0;
  DWORD category = 0;
  DWORD quality = 0;
  WideText text;
};

struct Engine {
  std::mutex lifecycle;
  std::mutex writer;
  std::mutex state;
  bool started = false;
  std::string basePath;
  std::shared_ptr<const MessageConfig> config;
  std::vector<CachedMessage> cache;
};

// Never destroyed: a caller's thread may still call in during exit.
Engine& TheEngine() {
  static Engine* engine = new Engine;
  return *engine;
}

using qrvconfig::ReadConfigFile;

// Makes the message file with the configured shape when it is missing (an
// existing one is kept, whatever its shape), then opens it once to know it
// holds together.
HRESULT PrepareMessageFile(const std::string& basePath, const MessageConfig& config) {
  char path[MAX_PATH];
  HRESULT hr = QRVSGetMsgFilePath(basePath.c_str(), path);
  if (hr != S_OK) return hr;
  struct stat st;
  if (lstat(path, &st) != 0 && errno == ENOENT) {
    hr = QRVSCreateMsgFile(path, config.entryCount, config.textAreaSize);
    if (hr != S_OK && hr != kQRVSFileExists) return hr;
  }
  CQRVSMsgFileAccess file;
  hr = file.CreateOpen(basePath.c_str(), kQRVSGenericRead, kQRVSOpenExisting);
  if (hr != S_OK) return hr;
  return file.Close();
}

// Writes the cached messages into the message file. The cache is taken out
// under the state lock and written without it, so intake goes on meanwhile;
// what could not be written goes back in front of what came in since.
HRESULT WriteOut(Engine& e) {
  std::lock_guard<std::mutex> writing(e.writer);
  std::vector<CachedMessage> batch;
  std::string basePath;
  {
    std::lock_guard<std::mutex> lock(e.state);
    if (!e.started || e.cache.empty()) return S_OK;
    batch.swap(e.cache);
    try {
      basePath = e.basePath;
    } catch (...) {
      batch.swap(e.cache);
      return E_OUTOFMEMORY;
    }
  }
  size_t written = 0;
  HRESULT hr;
  {
    CQRVSMsgFileAccess file;
    hr = file.CreateOpen(basePath.c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting);
    for (; hr == S_OK && written < batch.size(); ++written) {
      const CachedMessage& m = batch[written];
      tagQRVSMsgFileDataRec rec{};
      rec.msgTime = m.time;
      rec.msgCategory = m.category;
      rec.msgQuality = m.quality;
      hr = file.AppendMessageText(rec, m.text.data(), static_cast<DWORD>(m.text.size()));
      if (hr != S_OK) break;
    }
    // The messages appended are in the file's pages either way: a failed
    // write-back is reported, they are not written a second time.
    const HRESULT closed = file.Close();
    if (hr == S_OK) hr = closed;
  }
  if (written < batch.size()) {
    std::lock_guard<std::mutex> lock(e.state);
    try {
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(written));
      for (CachedMessage& m : e.cache) batch.push_back(std::move(m));
      e.cache.swap(batch);
    } catch (...) {
      // No room to put them back: they are lost, and reported.
      _QRVSetError(kReportWriteOut, basePath.c_str(), 0, E_OUTOFMEMORY, "cached messages dropped");
    }
  }
  return hr;
}

// Stops while `lifecycle` is held: writes out, then forgets everything.
HRESULT StopLocked(Engine& e) {
  const HRESULT hr = WriteOut(e);
  std::lock_guard<std::mutex> lock(e.state);
  if (e.started && !e.cache.empty()) {
    const std::string text = std::to_string(e.cache.size()) + " cached messages could not be written";
    _QRVSetError(kReportWriteOut, e.basePath.c_str(), 0, hr, text.c_str());
  }
  e.started = false;
  e.cache.clear();
  e.cache.shrink_to_fit();
  e.config.reset();
  e.basePath.clear();
  return hr;
}

size_t TextLength(const WCHAR* text) {
  size_t n = 0;
  while (n <= kQRVSMsgMaxTextLength && text[n] != 0) ++n;
  return n;
}

WCHAR* CopyText(const WideText& text) {
  WCHAR* copy = new (std::nothrow) WCHAR[text.size() + 1];
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < text.size(); ++i) copy[i] = text[i];
  copy[text.size()] = 0;
  return copy;
}

// The configuration while started, else null.
std::shared_ptr<const MessageConfig> CurrentConfig(Engine& e) {
  std::lock_guard<std::mutex> lock(e.state);
  return e.started ? e.config : nullptr;
}

}  // namespace
}  // namespace qrkmsg

using namespace qrkmsg;

extern "C" QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMessageHistorianStart(const char* basePath) {
  if (basePath == nullptr || basePath[0] == '\0') return E_INVALIDARG;
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> life(e.lifecycle);
  StopLocked(e);  // a restart writes out what the running engine holds
  try {
    std::string base(basePath);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string configPath = base + "/" + kConfigName;
    std::string text;
    HRESULT hr = ReadConfigFile(configPath, text);
    if (FAILED(hr)) return hr;
    std::vector<ConfigProblem> problems;
    auto config = std::make_shared<MessageConfig>(ParseConfigText(text, problems));
    HRESULT result = S_OK;
    for (const ConfigProblem& p : problems) {
      _QRVSetError(kReportConfigLine, configPath.c_str(), p.line, E_INVALIDARG, p.text.c_str());
      result = S_FALSE;
    }
    hr = PrepareMessageFile(base, *config);
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(e.state);
    e.basePath = base;
    e.config = std::move(config);
    e.cache.clear();
    e.started = true;
    return result;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

extern "C" QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMessageHistorianStop(void) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> life(e.lifecycle);
  return StopLocked(e);
}

extern "C" QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAMsgCacheFlush(void) { return WriteOut(TheEngine()); }

extern "C" QRKHDAMESSAGEHISTORIAN_API DWORD QRKHDAMsgCacheCount(void) {
  Engine& e = TheEngine();
  std::lock_guard<std::mutex> lock(e.state);
  return e.started ? static_cast<DWORD>(e.cache.size()) : 0;
}

extern "C" QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAPutMessage(int32_t time, DWORD category, DWORD quality,
                                                               const WCHAR* text) {
  if (text == nullptr) return E_INVALIDARG;
  const size_t length = TextLength(text);
  if (length > kQRVSMsgMaxTextLength) return E_INVALIDARG;
  Engine& e = TheEngine();
  CachedMessage message;
  message.time = time;
  message.category = category;
  message.quality = quality;
  try {
    message.text.assign(text, length);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(e.state);
    if (!e.started) return kNotStarted;
    if (e.config->Find(category) == nullptr) return E_INVALIDARG;
    full = e.cache.size() >= e.config->cacheSize;
  }
  HRESULT written = S_OK;
  if (full) written = WriteOut(e);
  std::lock_guard<std::mutex> lock(e.state);
  if (!e.started) return kNotStarted;  // stopped during the write-out
  if (e.cache.size() >= kMaxCachedMessages) return FAILED(written) ? written : E_OUTOFMEMORY;
  try {
    e.cache.push_back(std::move(message));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return written == S_OK ? S_OK : S_FALSE;
}

extern "C" QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAGetMessageCategories(DWORD* count, DWORD** ids,
                                                                         WCHAR*** descriptions) {
  if (count == nullptr || ids == nullptr || descriptions == nullptr) return E_INVALIDARG;
  const auto config = CurrentConfig(TheEngine());
  if (config == nullptr) return kNotStarted;
  const size_t n = config->categories.size();
  std::unique_ptr<DWORD[]> outIds(new (std::nothrow) DWORD[n]);
  std::unique_ptr<WCHAR*[]> outTexts(new (std::nothrow) WCHAR*[n]());
  if (outIds == nullptr || outTexts == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < n; ++i) {
    outIds[i] = config->categories[i].id;
    outTexts[i] = CopyText(config->categories[i].description);
    if (outTexts[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) delete[] outTexts[j];
      return E_OUTOFMEMORY;
    }
  }
  *count = static_cast<DWORD>(n);
  *ids = outIds.release();
  *descriptions = outTexts.release();
  return S_OK;
}

extern "C" QRKHDAMESSAGEHISTORIAN_API HRESULT QRKHDAGetMessageAttributes(DWORD category, DWORD* count,
                                                                         DWORD** ids, WCHAR*** descriptions,
                                                                         VARTYPE** types) {
  if (count == nullptr || ids == nullptr || descriptions == nullptr || types == nullptr) return E_INVALIDARG;
  const auto config = CurrentConfig(TheEngine());
  if (config == nullptr) return kNotStarted;
  const MsgCategory* found = config->Find(category);
  if (found == nullptr) return E_INVALIDARG;
  const size_t n = found->attributes.size();
  std::unique_ptr<DWORD[]> outIds(new (std::nothrow) DWORD[n]);
  std::unique_ptr<WCHAR*[]> outTexts(new (std::nothrow) WCHAR*[n]());
  std::unique_ptr<VARTYPE[]> outTypes(new (std::nothrow) VARTYPE[n]);
  if (outIds == nullptr || outTexts == nullptr || outTypes == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < n; ++i) {
    const MsgAttribute& a = found->attributes[i];
    outIds[i] = a.id;
    outTypes[i] = a.type;
    outTexts[i] = CopyText(a.description);
    if (outTexts[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) delete[] outTexts[j];
      return E_OUTOFMEMORY;
    }
  }
  *count = static_cast<DWORD>(n);
  *ids = outIds.release();
  *descriptions = outTexts.release();
  *types = outTypes.release();
  return S_OK;
}
