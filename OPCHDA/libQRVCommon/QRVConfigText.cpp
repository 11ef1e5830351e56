// Reading and splitting the engines' configuration files (QRVConfigText.h).
#include "QRVConfigText.h"

#include <cerrno>
#include <cstdio>
#include <limits>

namespace qrvconfig {

HRESULT ReadConfigFile(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return errno == ENOENT ? S_FALSE : QRKHResultFromErrno(errno);
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  return failed ? QRKHResultFromErrno(error) : S_OK;
}

bool Tokenize(const std::string& line, std::vector<std::string>& tokens, std::string& error) {
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n || line[i] == '#') return true;
    std::string token;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < n && (line[i] == '"' || line[i] == '\\')) {
          token.push_back(line[i++]);
        } else {
          token.push_back(c);
        }
      }
      if (!closed) {
        error = "unterminated quoted text";
        return false;
      }
      if (i < n && line[i] != ' ' && line[i] != '\t') {
        error = "missing space after quoted text";
        return false;
      }
    } else {
      const size_t begin = i;
      while (i < n && line[i] != ' ' && line[i] != '\t') {
        if (line[i] == '"') {
          error = "stray quote";
          return false;
        }
        ++i;
      }
      token.assign(line, begin, i - begin);
    }
    tokens.push_back(std::move(token));
  }
}

std::optional<uint32_t> ParseNumber(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace qrvconfig
