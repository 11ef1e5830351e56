// Storage paths below a base path, and the settings kept per base path.
//
//   <base>/Trend                          data root of the trend storage
//   <base>/Trend/Period%04u               one directory per update period
//   <base>/Trend/Period%04u/<item>        an item's trend file
//   <base>/Annotation/Period%04u/<item>   an item's annotation file
#include <cctype>
#include <cerrno>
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

// ---- Where a store path enters the store --------------------------------------
namespace {

using qrvs::kAnnotationArea;
using qrvs::kCloseArea;
using qrvs::kMessageArea;
using qrvs::kMessageFileName;
using qrvs::kTrendArea;

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

struct Component {
  const char* text;
  size_t length;
  bool Is(const char* word) const {
    return std::strlen(word) == length && std::memcmp(text, word, length) == 0;
  }
};

bool IsArea(const Component& c) {
  return c.Is(kTrendArea) || c.Is(kAnnotationArea) || c.Is(kCloseArea) || c.Is(kMessageArea);
}

// The directories of an area: Period<digits> below the trend and
// annotation roots, Hour, Day and Month below the close root.
bool IsAreaDirectory(const Component& area, const Component& c) {
  if (area.Is(kTrendArea) || area.Is(kAnnotationArea)) {
    constexpr size_t kPrefix = sizeof "Period" - 1;
    if (c.length <= kPrefix || std::memcmp(c.text, "Period", kPrefix) != 0) return false;
    for (size_t i = kPrefix; i < c.length; ++i) {
      if (c.text[i] < '0' || c.text[i] > '9') return false;
    }
    return true;
  }
  if (area.Is(kCloseArea)) return c.Is("Hour") || c.Is("Day") || c.Is("Month");
  return false;
}

}  // namespace

namespace qrvs {

bool SplitStorePath(const char* path, bool directory, StorePath* out) {
  if (path == nullptr || path[0] == '\0') return false;
  const size_t length = std::strlen(path);
  if (length >= MAX_PATH) return false;
  // The last three components, the last one first.
  Component last[3] = {};
  size_t starts[3] = {};
  int found = 0;
  size_t end = length;
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (found < 3 && end > 0) {
    size_t start = end;
    while (start > 0 && !IsSeparator(path[start - 1])) --start;
    last[found] = Component{path + start, end - start};
    starts[found] = start;
    ++found;
    end = start;
    while (end > 0 && IsSeparator(path[end - 1])) --end;
  }
  if (found == 0) return false;
  // Every path the store builds matches exactly one of these shapes from
  // its end: no second-level name is an area name, and the message file's
  // directory is no second-level name.
  int depth = 0;
  if (!directory) {
    if (found >= 3 && IsAreaDirectory(last[2], last[1])) {
      depth = 3;
    } else if (found >= 2 && last[1].Is(kMessageArea) && last[0].Is(kMessageFileName)) {
      depth = 2;
    }
  } else if (found >= 2 && IsAreaDirectory(last[1], last[0])) {
    depth = 2;
  } else if (IsArea(last[0])) {
    depth = 1;
  }
  // A path of no store layout: its directory as the base.
  if (depth == 0) depth = 1;

  const size_t relativeStart = starts[depth - 1];
  size_t baseEnd = relativeStart;
  while (baseEnd > 0 && IsSeparator(path[baseEnd - 1])) --baseEnd;
  if (baseEnd == 0) {
    // Below the root, or relative to the current directory.
    std::strcpy(out->base, relativeStart > 0 ? "/" : ".");
  } else {
    std::memcpy(out->base, path, baseEnd);
    out->base[baseEnd] = '\0';
#ifdef _WIN32
    if (out->base[baseEnd - 1] == ':') std::strcpy(out->base + baseEnd, "\\");  // "C:" alone is no root
#endif
  }
  out->relative = path + relativeStart;
  // The relative part without its last component.
  size_t parentEnd = starts[0];
  while (parentEnd > relativeStart && IsSeparator(path[parentEnd - 1])) --parentEnd;
  std::memcpy(out->parent, out->relative, parentEnd - relativeStart);
  out->parent[parentEnd - relativeStart] = '\0';
  out->name = last[0].text;
  return true;
}

}  // namespace qrvs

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

  const char* area = kind == 2 ? qrvs::kAnnotationArea : qrvs::kTrendArea;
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
    // The base path itself may be a link; the roots below it are made
    // without following one.
    HRESULT hr = QRVSGetTrFilePath(basePath, 0, 0, nullptr, dir);  // checks the length too
    if (hr == S_OK) hr = qrvs::MakeDirectories(basePath);
    if (hr != S_OK) return hr;
    if (trend) {
      for (const char* root : {qrvs::kTrendArea, qrvs::kAnnotationArea}) {
        if (qrvs::Sys().makeDirectoriesBelow(basePath, root) != 0) return QRKHResultFromErrno(errno);
      }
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
