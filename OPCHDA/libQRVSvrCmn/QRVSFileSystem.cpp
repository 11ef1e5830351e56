// System error mapping and directory creation.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "QRVSInternal.h"

namespace qrvs {

bool ShapeIsValid(uint32_t recordCount, uint16_t dataType, uint16_t valueSize) noexcept {
  if (recordCount == 0) return false;
  if (valueSize > kQRVSTrMaxValueSize) return false;
  // Only strings have a value field wider than the 8-byte VARIANT data area.
  if (dataType != VT_BSTR && valueSize > 8) return false;
  return true;
}

HRESULT FromErrno(int error) noexcept {
  switch (error) {
    case 0:
      return S_OK;
    case ENOENT:
      return kQRVSFileNotFound;
    case ENOTDIR:
    case ELOOP:
      return kQRVSPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return kQRVSAccessDenied;
    case EBADF:
      return kQRVSInvalidHandle;
    case ENOMEM:
      return kQRVSOutOfMemory;
    case EEXIST:
      return kQRVSFileExists;
    case ENAMETOOLONG:
      return kQRVSNameTooLong;
    case EINVAL:
      return kQRVSBadArgument;
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kQRVSWriteFault;
    default:
      return E_FAIL;
  }
}

HRESULT FromOpenErrno(const char* path, int error) noexcept {
  if (error != ENOENT) return FromErrno(error);
  // Tell a missing file from a missing directory on the way to it.
  try {
    std::string dir(path);
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return kQRVSFileNotFound;  // relative, in the current dir
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kQRVSPathNotFound;
    return kQRVSFileNotFound;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
}

HRESULT MakeDirectories(const std::string& dir) noexcept {
  try {
    if (dir.empty()) return kQRVSBadArgument;
    std::string prefix;
    prefix.reserve(dir.size());
    size_t pos = 0;
    while (pos <= dir.size()) {
      size_t slash = dir.find('/', pos);
      if (slash == std::string::npos) slash = dir.size();
      prefix.assign(dir, 0, slash);
      pos = slash + 1;
      if (prefix.empty() || prefix.back() == '/') continue;  // root or a doubled '/'
      if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        return error == ENOENT ? kQRVSPathNotFound : FromErrno(error);
      }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return FromOpenErrno(dir.c_str(), errno);
    if (!S_ISDIR(st.st_mode)) return kQRVSPathNotFound;  // a file is in the way
    return S_OK;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
}

}  // namespace qrvs
