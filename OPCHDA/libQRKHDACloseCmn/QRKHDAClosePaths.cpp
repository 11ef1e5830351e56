// Close kinds and close file paths.
#include <cstdio>
#include <cstring>
#include <string>

#include "QRKCloseInternal.h"
#include "QRVSvrCmn.h"

// Turns a close kind into its file type code, and builds the path of an item's close file as
// base/Close/area/name, where the area comes from that file type. Each function returns S_OK or an
// error code and hands its result back through the last parameter. The path buffer must hold
// MAX_PATH characters.
QRKHDACLOSECMN_API HRESULT QRKHDACloseKindToCloseFileType(DWORD kind, DWORD* fileType) {
  if (fileType == nullptr) return kQRKCloseBadArgument;
  switch (kind) {
    case kQRKCloseKindHour: *fileType = kQRKCloseFileTypeHour; return S_OK;
    case kQRKCloseKindDay: *fileType = kQRKCloseFileTypeDay; return S_OK;
    case kQRKCloseKindMonth: *fileType = kQRKCloseFileTypeMonth; return S_OK;
    default: return kQRKCloseBadArgument;
  }
}

QRKHDACLOSECMN_API HRESULT QRKHDAGetCloseFilePath(const char* basePath, DWORD fileType,
                                                  const char* itemName, char* path) {
  if (path == nullptr) return kQRKCloseBadArgument;
  // Emptied before the other checks, so each later failure leaves the caller an empty string.
  path[0] = '\0';
  if (basePath == nullptr || basePath[0] == '\0') return kQRKCloseBadArgument;
  const char* area = fileType == kQRKCloseFileTypeHour    ? "Hour"
                     : fileType == kQRKCloseFileTypeDay   ? "Day"
                     : fileType == kQRKCloseFileTypeMonth ? "Month"
                                                          : nullptr;
  if (area == nullptr) return kQRKCloseBadArgument;
  // The trend files' name rules: a name is a file of its own in the
  // directory on every platform, never a way out of it.
  if (itemName == nullptr || !QRVSIsSafeFileName(itemName)) return kQRKCloseBadName;
  // Trailing slashes are not counted: "/data//" has length 5 and gives "/data/Close/Hour/name".
  size_t baseLength = std::strlen(basePath);
  while (baseLength > 0 && basePath[baseLength - 1] == '/') --baseLength;
  if (baseLength >= MAX_PATH) return kQRKCloseNameTooLong;
  char built[MAX_PATH];
  const int n = std::snprintf(built, sizeof built, "%.*s/Close/%s/%s", static_cast<int>(baseLength),
                              basePath, area, itemName);
  if (n < 0) return kQRKCloseBadArgument;
  if (static_cast<size_t>(n) >= sizeof built) return kQRKCloseNameTooLong;  // never cut short
  // The n + 1 bytes include the NUL. Building in a local buffer keeps a truncated path from the
  // caller.
  std::memcpy(path, built, static_cast<size_t>(n) + 1);
  return S_OK;
}
