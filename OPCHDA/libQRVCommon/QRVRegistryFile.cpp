// The registry file writer: rewrites the whole file with one value set,
// keeping every other line as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "QRVRegistryFile.h"
#include "QRVRegistryText.h"
#include "QRVSLogFormat.h"

namespace {

std::mutex g_writeMutex;

bool HasLineBreak(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

// True when `[section]` reads back as exactly this section name.
bool SectionNameStorable(std::string_view section) {
  return !HasLineBreak(section) && qrvreg::Trim(section) == section;
}

// True when `value=...` reads back as a value line of exactly this name.
bool ValueNameStorable(std::string_view value) {
  if (value.empty() || HasLineBreak(value)) return false;
  if (value.find('=') != std::string_view::npos) return false;
  if (value.front() == '[' || value.front() == ';' || value.front() == '#') return false;
  return qrvreg::Trim(value) == value;
}

// The directory part of path ("" when it has none).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

HRESULT WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return qrvslog::HResultFromErrno(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  return S_OK;
}

// Writes text beside path and renames it over path.
HRESULT ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return qrvslog::HResultFromErrno(errno);
  temp.assign(name.data());
  HRESULT result = WriteAll(fd, text);
  if (result == S_OK && fchmod(fd, mode) != 0) result = qrvslog::HResultFromErrno(errno);
  if (result == S_OK && fsync(fd) != 0) result = qrvslog::HResultFromErrno(errno);
  if (close(fd) != 0 && result == S_OK) result = qrvslog::HResultFromErrno(errno);
  if (result == S_OK && rename(temp.c_str(), path.c_str()) != 0) {
    result = qrvslog::HResultFromErrno(errno);
  }
  if (result != S_OK) unlink(temp.c_str());
  return result;
}

}  // namespace

extern "C" QRVCOMMON_API size_t QRVGetRegistryFilePath(char* buffer, size_t size) {
  try {
    std::string path;
    if (!qrvreg::RegistryFilePath(&path)) {
      if (buffer != nullptr && size > 0) buffer[0] = '\0';
      return 0;
    }
    if (buffer != nullptr && size > 0) {
      const size_t n = path.size() < size - 1 ? path.size() : size - 1;
      std::memcpy(buffer, path.data(), n);
      buffer[n] = '\0';
    }
    return path.size();
  } catch (...) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
}

extern "C" QRVCOMMON_API HRESULT QRVSetRegistryU32(const char* root, const char* name,
                                                   const char* key, const char* value, DWORD v) {
  if (root == nullptr || key == nullptr || value == nullptr) return E_INVALIDARG;
  try {
    const std::string section = qrvreg::SectionName(root, name, key);
    if (!SectionNameStorable(section) || !ValueNameStorable(value)) return E_INVALIDARG;

    std::string path;
    if (!qrvreg::RegistryFilePath(&path)) return E_FAIL;

    std::lock_guard<std::mutex> lock(g_writeMutex);
    std::string content;
    HRESULT read = qrvreg::ReadRegistryFile(path, &content);
    if (read == qrvreg::kNotFound) {
      content.clear();
      const std::string dir = DirectoryOf(path);
      if (!dir.empty()) {
        const int error = qrvslog::MakeDirectories(dir);
        if (error != 0) return qrvslog::HResultFromErrno(error);
      }
    } else if (read != S_OK) {
      return read;  // never overwrite a file that could not be read
    }
    mode_t mode = 0600;
    if (read == S_OK) {
      // Replace the file a symbolic link points to, not the link.
      if (char* real = realpath(path.c_str(), nullptr)) {
        path = real;
        free(real);
      }
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    }

    const std::string newLine = std::string(value) + "=" + std::to_string(v);
    std::vector<std::string_view> lines = qrvreg::SplitLines(content);
    // Find the value's lines in every section of this name (they merge on
    // reading, and the last line wins) and where the section ends.
    std::vector<size_t> occurrences;
    size_t insertAfter = SIZE_MAX;  // last line of the last section of this name
    bool inWanted = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const qrvreg::Line line = qrvreg::ClassifyLine(lines[i]);
      if (line.kind == qrvreg::LineKind::kSection) {
        inWanted = qrvreg::EqualsNoCase(line.name, section);
        if (inWanted) insertAfter = i;
      } else if (line.kind == qrvreg::LineKind::kBadSection) {
        inWanted = false;
      } else if (inWanted && line.kind == qrvreg::LineKind::kValue) {
        insertAfter = i;
        if (qrvreg::EqualsNoCase(line.name, value)) occurrences.push_back(i);
      }
    }

    std::string out;
    out.reserve(content.size() + section.size() + newLine.size() + 8);
    size_t next = 0;  // index into occurrences
    for (size_t i = 0; i < lines.size(); ++i) {
      if (next < occurrences.size() && occurrences[next] == i) {
        ++next;
        // The last occurrence is replaced in place; earlier ones are dropped.
        if (next == occurrences.size()) {
          out += newLine;
          out += '\n';
        }
        continue;
      }
      out.append(lines[i]);
      out += '\n';
      if (occurrences.empty() && i == insertAfter) {
        out += newLine;
        out += '\n';
      }
    }
    if (insertAfter == SIZE_MAX) {
      if (!lines.empty() && !qrvreg::Trim(lines.back()).empty()) out += '\n';
      out += '[';
      out += section;
      out += "]\n";
      out += newLine;
      out += '\n';
    }
    if (out.size() > qrvreg::kMaxFileBytes) return qrvreg::kTooLarge;
    return ReplaceFile(path, out, mode);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}
