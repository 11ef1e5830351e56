// System error mapping, directory creation, and the opens of the store's
// files and directories below their base path.
#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <string>

#include "QRVSInternal.h"

namespace qrvs {

HRESULT FromErrno(int error) noexcept {
  switch (error) {
    case 0:
      return S_OK;
    case ENOENT:
      return kQRVSFileNotFound;
    case ENOTDIR:
    case ELOOP:
    case EXDEV:  // a ".." that would leave the base path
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

HRESULT FromStoreOpenErrno(const StorePath& split, int error) noexcept {
  if (error != ENOENT) return FromErrno(error);
  // Tell a missing file from a missing directory on the way to it.
  int type = -1;
  if (QRKStatusBelow(split.base, split.parent, &type) != 0 || type != QRK_FILE_TYPE_DIRECTORY) {
    return kQRVSPathNotFound;
  }
  return kQRVSFileNotFound;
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
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? kQRVSPathNotFound : FromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return kQRVSPathNotFound;  // a file is in the way
    return S_OK;
  } catch (...) {
    return kQRVSOutOfMemory;
  }
}

}  // namespace qrvs

QRVSVRCMN_API HRESULT QRVSOpenStoreFile(const char* path, int flags, int mode, int* fd) {
  if (fd == nullptr) return kQRVSBadArgument;
  *fd = -1;
  if (path == nullptr || path[0] == '\0') return kQRVSBadArgument;
  if (strnlen(path, MAX_PATH) >= MAX_PATH) return kQRVSNameTooLong;
  qrvs::StorePath split;
  if (!qrvs::SplitStorePath(path, false, &split)) return kQRVSBadArgument;
  int opened = QRKOpenBelow(split.base, split.relative, flags, mode);
  if (opened < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
    // A new file in a directory that is not there yet: make the directories
    // (the base path as it is, the ones below it without following a link).
    HRESULT made;
    try {
      made = qrvs::MakeDirectories(split.base);
    } catch (...) {
      return kQRVSOutOfMemory;
    }
    if (made != S_OK) return made;
    if (QRKMakeDirectoriesBelow(split.base, split.parent) != 0) {
      return errno == ENOENT ? kQRVSPathNotFound : qrvs::FromErrno(errno);
    }
    opened = QRKOpenBelow(split.base, split.relative, flags, mode);
  }
  if (opened < 0) return qrvs::FromStoreOpenErrno(split, errno);
  *fd = opened;
  return S_OK;
}

QRVSVRCMN_API void* QRVSOpenStoreDirectory(const char* path) {
  qrvs::StorePath split;
  if (!qrvs::SplitStorePath(path, true, &split)) return nullptr;
  return QRKOpenDirectoryBelow(split.base, split.relative);
}
