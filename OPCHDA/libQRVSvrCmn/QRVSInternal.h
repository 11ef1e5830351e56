// Pieces the units of the storage library share; not exported.
#ifndef OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_
#define OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_

#include <cstdint>
#include <string>

#include "QRKLittleEndian.h"
#include "QRVSvrCmn.h"

namespace qrvs {

// The little-endian loads and stores of the file formats (QRKLittleEndian.h).
using qrkle::Load16;
using qrkle::Load32;
using qrkle::Load64;
using qrkle::Store16;
using qrkle::Store32;
using qrkle::Store64;

// The store layout below a base path B (doc/file-formats.md): the areas
// B/Trend, B/Annotation, B/Close and B/Message, and the message file's name.
inline constexpr const char* kTrendArea = "Trend";
inline constexpr const char* kAnnotationArea = "Annotation";
inline constexpr const char* kCloseArea = "Close";
inline constexpr const char* kMessageArea = "Message";
inline constexpr const char* kMessageFileName = "Messages.dat";

// A store path split where it enters the store: `base` is followed (it may
// be a link), `relative` is resolved below it with no link followed.
struct StorePath {
  char base[MAX_PATH];
  const char* relative;  // in the path split
  char parent[MAX_PATH];  // `relative` without its last component ("" for one)
  const char* name;       // the last component, in the path split
};
// Splits `path` (a file, or with `directory` a directory) by the store
// layout: B/<area>/<directory>/<name> for the trend, annotation and close
// files, B/Message/Messages.dat, and B/<area>[/<directory>] for the
// directories. A path of no such shape is split at its last separator, so
// only its last component is not followed. False for a null or empty path
// or one of MAX_PATH bytes or more.
bool SplitStorePath(const char* path, bool directory, StorePath* out);

// The Windows-shaped code of a system error number.
HRESULT FromErrno(int error) noexcept;
// The code of a failed open below the base path of `split` with `error`: a
// missing file is kQRVSFileNotFound, a missing directory on the way (or one
// that is a link) kQRVSPathNotFound.
HRESULT FromStoreOpenErrno(const StorePath& split, int error) noexcept;

// Creates `dir` and every missing parent (mode 0777 less the umask), links
// on the way followed: for a base path, which may be a link. 0 when the
// directory exists afterwards.
HRESULT MakeDirectories(const std::string& dir) noexcept;

}  // namespace qrvs

#endif  // OPCHDA_LIBQRVSVRCMN_QRVSINTERNAL_H_
