// Registry access over a plain-text INI file (doc/file-formats.md). An open key is
// a snapshot: the values of its section as they were when it was opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "QRVCommon.h"
#include "QRVRegistryText.h"
#include "QRVSLogFormat.h"

namespace qrvreg {

// Finds the registry file, reads it whole and answers number lookups from a parsed copy of one
// section. QRVOpenRegistry drives the work: it gets the path, reads the content, splits and
// classifies the lines, and copies the values of the wanted section into a heap RegistryKey that
// becomes the handle. QRVGetRegistryU32 looks only at that copy, so a changed file shows only
// after a new open. Each handle must go to QRVCloseRegistry once, and split lines are views that
// last only as long as the content.
bool RegistryFilePath(std::string* path) {
  const char* file = std::getenv("QRV_REGISTRY_FILE");
  if (file != nullptr && *file != '\0') {
    *path = file;
    return true;
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') {
    *path = std::string(config) + "/opchda/registry.ini";
    return true;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    *path = std::string(home) + "/.config/opchda/registry.ini";
    return true;
  }
  return false;
}

HRESULT ReadRegistryFile(const std::string& path, std::string* content) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return kNotFound;
    return qrvslog::HResultFromErrno(errno);
  }
  struct stat st {};
  // Opening a directory read-only succeeds on POSIX, so the file type has to be checked
  // separately.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return E_FAIL;
  }
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    close(fd);
    return kTooLarge;
  }
  content->clear();
  // Read one byte past the limit, so a file that grew since fstat is caught.
  char chunk[16384];
  HRESULT result = S_OK;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = qrvslog::HResultFromErrno(errno);
      break;
    }
    if (n == 0) break;
    content->append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so a growing file cannot make content exceed the limit by more
    // than one chunk.
    if (content->size() > kMaxFileBytes) {
      result = kTooLarge;
      break;
    }
  }
  close(fd);
  // On failure the caller gets an empty string, not the part read so far.
  if (result != S_OK) content->clear();
  return result;
}

// Root OPCHDA, name D:\Hist and key NumRec give OPCHDA\D:\Hist\NumRec. A null name leaves two
// backslashes in a row, and a header in the file must have both to match.
std::string SectionName(const char* root, const char* name, const char* key) {
  std::string section(root);
  section += '\\';
  section += name != nullptr ? name : "";
  section += '\\';
  section += key;
  return section;
}

namespace {
inline char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Counting '\r' as blank lets Trim remove the line end left over when a CRLF file is split at
// '\n'.
inline bool IsBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

// Folds only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, must match
// exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) noexcept {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Name and value are views into raw, so its text must outlive the returned Line.
Line ClassifyLine(std::string_view raw) noexcept {
  Line line;
  const std::string_view text = Trim(raw);
  if (text.empty() || text.front() == ';' || text.front() == '#') return line;
  if (text.front() == '[') {
    // The header runs to the LAST ']', so a base path may hold ']' itself.
    const size_t close = text.rfind(']');
    if (close == 0 || close == std::string_view::npos) {
      line.kind = LineKind::kBadSection;
      return line;
    }
    line.kind = LineKind::kSection;
    line.name = Trim(text.substr(1, close - 1));
    return line;
  }
  // The first '=' splits, so a = b=c gives the name a and the value b=c. A ';' or '#' later in the
  // line stays part of the value.
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return line;
  const std::string_view name = Trim(text.substr(0, equals));
  if (name.empty()) return line;
  line.kind = LineKind::kValue;
  line.name = name;
  line.value = Trim(text.substr(equals + 1));
  return line;
}

// The views point into content's storage. "a\n" gives one line, "a\n\nb" gives three with the
// middle one empty, and empty content gives none.
std::vector<std::string_view> SplitLines(std::string_view content) {
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    if (end == std::string_view::npos) end = content.size();
    lines.push_back(content.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

bool ParseU32(std::string_view text, DWORD* out) noexcept {
  if (text.empty()) return false;
  uint64_t value = 0;
  // A bare 0x is too short for this branch and fails in the decimal one at the x. For 0x1F, value
  // goes from 1 to 1 * 16 + 15 = 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (size_t i = 2; i < text.size(); ++i) {
      const char c = text[i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + digit;
      // Checked at each digit because the text has no length limit; value stays small enough that
      // the next step cannot overflow 64 bits. Leading zeros are accepted in any number.
      if (value > 0xFFFFFFFFu) return false;
    }
  } else {
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 0xFFFFFFFFu) return false;
    }
  }
  *out = static_cast<DWORD>(value);
  return true;
}

}  // namespace qrvreg

namespace {

// What a QRVREGHANDLE points to. The values are owned strings, independent of the file content
// they came from.
struct RegistryKey {
  static constexpr uint32_t kMagic = 0x52564B59u;  // "YKVR"
  uint32_t magic = kMagic;
  // Lower-case value name -> trimmed value text; a later line with the same
  // name replaces an earlier one.
  std::unordered_map<std::string, std::string> values;
};

// Must fold the same way when values are stored and when they are looked up, or names would stop
// matching.
std::string LowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower;
}

}  // namespace

extern "C" QRVCOMMON_API HRESULT QRVOpenRegistry(const char* root, const char* name,
                                                 const char* key, DWORD /*reserved*/,
                                                 QRVREGHANDLE* handle) {
  if (root == nullptr || key == nullptr || handle == nullptr) return E_INVALIDARG;
  try {
    std::string path;
    if (!qrvreg::RegistryFilePath(&path)) return qrvreg::kNotFound;
    std::string content;
    const HRESULT read = qrvreg::ReadRegistryFile(path, &content);
    if (read != S_OK) return read;

    const std::string wanted = qrvreg::SectionName(root, name, key);
    // The unique_ptr frees the key on the not-found return and on an exception; release passes
    // ownership to the caller only on success.
    auto opened = std::make_unique<RegistryKey>();
    bool found = false;
    bool inWanted = false;
    for (const std::string_view raw : qrvreg::SplitLines(content)) {
      const qrvreg::Line line = qrvreg::ClassifyLine(raw);
      switch (line.kind) {
        case qrvreg::LineKind::kSection:
          // Sections of the same name merge into one.
          inWanted = qrvreg::EqualsNoCase(line.name, wanted);
          // Stays true once set, so a section that exists but holds no values still opens.
          found = found || inWanted;
          break;
        case qrvreg::LineKind::kBadSection:
          // A broken header ends the current section, so the values below it are not credited to
          // the section above.
          inWanted = false;
          break;
        case qrvreg::LineKind::kValue:
          // Copied into strings because the views die with content when this function returns.
          if (inWanted) opened->values[LowerCopy(line.name)] = std::string(line.value);
          break;
        case qrvreg::LineKind::kIgnored:
          break;
      }
    }
    if (!found) return qrvreg::kNotFound;
    *handle = opened.release();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Past the argument and magic checks, out is always written: the parsed number on S_OK,
// defaultValue on every other code. A caller that accepts the default may therefore ignore
// kNotFound and kInvalidData.
extern "C" QRVCOMMON_API HRESULT QRVGetRegistryU32(QRVREGHANDLE handle, const char* value,
                                                   DWORD defaultValue, DWORD* out) {
  if (handle == nullptr || out == nullptr) return E_INVALIDARG;
  const auto* opened = static_cast<const RegistryKey*>(handle);
  if (opened->magic != RegistryKey::kMagic) return E_INVALIDARG;
  try {
    // A null name becomes the empty one, which is never stored because ClassifyLine ignores lines
    // without a name, so the default comes back.
    const auto it = opened->values.find(LowerCopy(value != nullptr ? value : ""));
    if (it == opened->values.end()) {
      *out = defaultValue;
      return qrvreg::kNotFound;
    }
    DWORD parsed = 0;
    if (!qrvreg::ParseU32(it->second, &parsed)) {
      *out = defaultValue;
      return qrvreg::kInvalidData;
    }
    *out = parsed;
    return S_OK;
  } catch (...) {
    *out = defaultValue;
    return E_OUTOFMEMORY;
  }
}

// Frees the key, so the handle must not be used again after S_OK, and no other thread may still be
// reading from it.
extern "C" QRVCOMMON_API HRESULT QRVCloseRegistry(QRVREGHANDLE handle) {
  if (handle == nullptr) return E_INVALIDARG;
  auto* opened = static_cast<RegistryKey*>(handle);
  if (opened->magic != RegistryKey::kMagic) return E_INVALIDARG;
  opened->magic = 0;
  delete opened;
  return S_OK;
}
