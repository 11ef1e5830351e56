// Saves an environment variable and puts it back on destruction.
//
//   qrktest::EnvGuard home{"HOME"};
//   setenv("HOME", dir.c_str(), 1);   // restored when `home` goes away
#ifndef QRK_TESTS_SUPPORT_ENV_GUARD_H_
#define QRK_TESTS_SUPPORT_ENV_GUARD_H_

#include <stdlib.h>

#include <string>

namespace qrktest {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* value = getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

}  // namespace qrktest

#endif  // QRK_TESTS_SUPPORT_ENV_GUARD_H_
