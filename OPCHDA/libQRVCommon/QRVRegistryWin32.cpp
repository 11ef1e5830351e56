// Registry access on Windows: the system registry itself.
//
// A key <key> of the historian at base path <name> under root <root> is
//   HKEY_LOCAL_MACHINE\SOFTWARE\<root>\<name>\<key>
// e.g. HKEY_LOCAL_MACHINE\SOFTWARE\OPCHDA\D:\Hist\NumRec, value "Trend". The
// base path's own backslashes make subkeys; empty parts (a null or empty
// name, doubled or trailing backslashes) are left out. Values are REG_DWORD.
// A 32-bit process on 64-bit Windows sees the 32-bit view of SOFTWARE
// (WOW6432Node), as every 32-bit program does.
#include <memory>
#include <new>
#include <string>

#include "QRVCommon.h"
#include "QRVRegistryFile.h"

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);     // no such key or value
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);  // not a 32-bit number

struct RegistryKey {
  static constexpr uint32_t kMagic = 0x52454759;  // "REGY"
  uint32_t magic = kMagic;
  HKEY key = nullptr;
};

HRESULT FromWin32(LONG error) {
  if (error == ERROR_SUCCESS) return S_OK;
  return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

void AppendPart(std::string* path, const char* part) {
  if (part == nullptr) return;
  const std::string text(part);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('\\', pos);
    if (slash == std::string::npos) slash = text.size();
    if (slash > pos) {
      path->push_back('\\');
      path->append(text, pos, slash - pos);
    }
    pos = slash + 1;
  }
}

// The subkey of HKEY_LOCAL_MACHINE, or false when the names are refused.
bool KeyPath(const char* root, const char* name, const char* key, std::string* path) {
  *path = "SOFTWARE";
  const size_t base = path->size();
  AppendPart(path, root);
  if (path->size() == base) return false;  // no root
  AppendPart(path, name);
  const size_t beforeKey = path->size();
  AppendPart(path, key);
  return path->size() != beforeKey;  // no key
}

}  // namespace

extern "C" QRVCOMMON_API HRESULT QRVOpenRegistry(const char* root, const char* name,
                                                 const char* key, DWORD /*reserved*/,
                                                 QRVREGHANDLE* handle) {
  if (root == nullptr || key == nullptr || handle == nullptr) return E_INVALIDARG;
  try {
    std::string path;
    if (!KeyPath(root, name, key, &path)) return kNotFound;
    HKEY opened = nullptr;
    const LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &opened);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    auto result = std::make_unique<RegistryKey>();
    result->key = opened;
    *handle = result.release();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

extern "C" QRVCOMMON_API HRESULT QRVGetRegistryU32(QRVREGHANDLE handle, const char* value,
                                                   DWORD defaultValue, DWORD* out) {
  if (handle == nullptr || out == nullptr) return E_INVALIDARG;
  const auto* opened = static_cast<const RegistryKey*>(handle);
  if (opened->magic != RegistryKey::kMagic) return E_INVALIDARG;
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  const LONG error = RegQueryValueExA(opened->key, value != nullptr ? value : "", nullptr, &type,
                                      reinterpret_cast<BYTE*>(&data), &size);
  if (error == ERROR_FILE_NOT_FOUND) {
    *out = defaultValue;
    return kNotFound;
  }
  if (error == ERROR_MORE_DATA || (error == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof data))) {
    *out = defaultValue;
    return kInvalidData;
  }
  if (error != ERROR_SUCCESS) {
    *out = defaultValue;
    return FromWin32(error);
  }
  *out = data;
  return S_OK;
}

extern "C" QRVCOMMON_API HRESULT QRVCloseRegistry(QRVREGHANDLE handle) {
  if (handle == nullptr) return E_INVALIDARG;
  auto* opened = static_cast<RegistryKey*>(handle);
  if (opened->magic != RegistryKey::kMagic) return E_INVALIDARG;
  opened->magic = 0;
  RegCloseKey(opened->key);
  delete opened;
  return S_OK;
}

extern "C" QRVCOMMON_API HRESULT QRVSetRegistryU32(const char* root, const char* name,
                                                   const char* key, const char* value, DWORD v) {
  if (root == nullptr || key == nullptr || value == nullptr || value[0] == '\0') return E_INVALIDARG;
  try {
    std::string path;
    if (!KeyPath(root, name, key, &path)) return E_INVALIDARG;
    HKEY created = nullptr;
    LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &created, nullptr);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    error = RegSetValueExA(created, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(created);
    return FromWin32(error);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// There is no registry file on Windows.
extern "C" QRVCOMMON_API size_t QRVGetRegistryFilePath(char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 0;
}
