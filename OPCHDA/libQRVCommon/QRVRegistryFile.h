// Writing the registry file (libQRVCommon), for tests and tools. The server
// itself only reads it (QRVCommon.h).
#ifndef OPCHDA_LIBQRVCOMMON_QRVREGISTRYFILE_H_
#define OPCHDA_LIBQRVCOMMON_QRVREGISTRYFILE_H_

#include "QRVCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

// Stores the 32-bit value `value` = v under [<root>\<name>\<key>] in the
// registry file, creating the file and its directory when missing; every
// other section, value and comment of the file is kept. The file is replaced
// as a whole (written beside it, then renamed over it), so a reader sees the
// old or the new file, never a mix. A null name is the empty string.
// 0 on success; E_INVALIDARG for a null root, key or value, or for names the
// file cannot hold (a line break in any name; an empty value name, one with
// '=', leading or trailing blanks, or one starting with '[', ';' or '#';
// blanks around the section name); the code of a failing read or write
// otherwise, with the file unchanged.
// Concurrent writers in one process are serialised; writers in different
// processes are not, and one of two concurrent updates may be lost.
QRVCOMMON_API HRESULT QRVSetRegistryU32(const char* root, const char* name, const char* key,
                                        const char* value, DWORD v);

// The path of the registry file: QRV_REGISTRY_FILE, or
// "${XDG_CONFIG_HOME:-$HOME/.config}/opchda/registry.ini". Copies at most
// size - 1 bytes and a NUL into buffer (may be null when size is 0) and
// returns the length of the full path; 0 when no location can be found
// (neither QRV_REGISTRY_FILE, XDG_CONFIG_HOME nor HOME is set).
QRVCOMMON_API size_t QRVGetRegistryFilePath(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif  // OPCHDA_LIBQRVCOMMON_QRVREGISTRYFILE_H_
