// Storage paths below a base path, and the settings kept per base path.
//
//   <base>/Trend                          data root of the trend storage
//   <base>/Trend/Period%04u               one directory per update period
//   <base>/Trend/Period%04u/<item>        an item's trend file
//   <base>/Annotation/Period%04u/<item>   an item's annotation file
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "QRVSInternal.h"

namespace {

// Device names Windows opens whatever directory they stand in, also with an
// extension ("CON.txt").
bool IsDeviceName(const char* name) {
  size_t length = std::strcspn(name, ".");
  while (length > 0 && name[length - 1] == ' ') --length;
  auto is = [&](const char* device) {
    if (std::strlen(device) != length) return false;
    for (size_t i = 0; i < length; ++i) {
      if (std::toupper(static_cast<unsigned char>(name[i])) != device[i]) return false;
    }
    return true;
  };
  if (is("CON") || is("PRN") || is("AUX") || is("NUL")) return true;
  if (length == 4 && name[3] >= '1' && name[3] <= '9') {
    const char prefix[4] = {static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))),
                            static_cast<char>(std::toupper(static_cast<unsigned char>(name[1]))),
                            static_cast<char>(std::toupper(static_cast<unsigned char>(name[2]))), '\0'};
    return std::strcmp(prefix, "COM") == 0 || std::strcmp(prefix, "LPT") == 0;
  }
  return false;
}

}  // namespace

QRVSVRCMN_API bool QRVSIsSafeFileName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '/' || c == '\\' || c == ':') return false;
  }
  // Windows drops trailing dots and spaces, so "A." would be the file "A".
  const char last = name[std::strlen(name) - 1];
  if (last == '.' || last == ' ') return false;
  return !IsDeviceName(name);
}

QRVSVRCMN_API HRESULT QRVSGetTrFilePath(const char* basePath, DWORD period, DWORD kind,
                                        const char* name, char* path) {
  if (path == nullptr) return kQRVSBadArgument;
  path[0] = '\0';
  if (basePath == nullptr || basePath[0] == '\0') return kQRVSBadArgument;
  if (kind > 2) return kQRVSBadArgument;

  const bool root = kind == 0 && period == 0;
  const bool withName = kind != 0 || (root && name != nullptr);
  if (withName && !QRVSIsSafeFileName(name)) return kQRVSBadName;

  // A base path given with trailing separators gets no doubled one.
  size_t baseLength = std::strlen(basePath);
  while (baseLength > 0 && basePath[baseLength - 1] == '/') --baseLength;
  if (baseLength >= MAX_PATH) return kQRVSNameTooLong;

  const char* area = kind == 2 ? "Annotation" : "Trend";
  char built[MAX_PATH];
  int n;
  const int base = static_cast<int>(baseLength);
  const unsigned p = static_cast<unsigned>(period);
  if (root) {
    n = withName ? std::snprintf(built, sizeof built, "%.*s/%s/%s", base, basePath, area, name)
                 : std::snprintf(built, sizeof built, "%.*s/%s", base, basePath, area);
  } else if (kind == 0) {
    n = std::snprintf(built, sizeof built, "%.*s/%s/Period%04u", base, basePath, area, p);
  } else {
    n = std::snprintf(built, sizeof built, "%.*s/%s/Period%04u/%s", base, basePath, area, p, name);
  }
  if (n < 0) return kQRVSBadArgument;
  if (static_cast<size_t>(n) >= sizeof built) return kQRVSNameTooLong;  // never cut short
  std::memcpy(path, built, static_cast<size_t>(n) + 1);
  return S_OK;
}

// ---- Settings ----------------------------------------------------------------
// The trend start makes sure the storage roots exist, so the first period
// directory can be made below them and the item search finds a data root to
// search; the message start makes sure its base directory exists. Each keeps
// the base path it was given, so a second call for the same path does no
// file-system work again.

namespace {

std::mutex g_settingsMutex;
std::string g_trendBase;
std::string g_messageBase;

HRESULT PrepareOnce(std::string& kept, const char* basePath, bool trend) {
  if (basePath == nullptr || basePath[0] == '\0') return kQRVSBadArgument;
  try {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    if (kept == basePath) return S_OK;
    char dir[MAX_PATH];
    if (trend) {
      HRESULT hr = QRVSGetTrFilePath(basePath, 0, 0, nullptr, dir);
      if (hr == S_OK) hr = qrvs::MakeDirectories(dir);
      if (hr != S_OK) return hr;
      // The annotation root: the same layout with "Annotation" for "Trend".
      std::string annotation(dir);
      annotation.replace(annotation.size() - 5, 5, "Annotation");
      hr = qrvs::MakeDirectories(annotation);
      if (hr != S_OK) return hr;
    } else {
      const HRESULT hr = qrvs::MakeDirectories(basePath);
      if (hr != S_OK) return hr;
    }
    kept = basePath;
    return S_OK;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
}

}  // namespace

QRVSVRCMN_API HRESULT QRVSGetHDARegistry(const char* basePath) {
  return PrepareOnce(g_trendBase, basePath, true);
}

QRVSVRCMN_API HRESULT QRVSGetHDAMsgRegistry(const char* basePath) {
  return PrepareOnce(g_messageBase, basePath, false);
}
