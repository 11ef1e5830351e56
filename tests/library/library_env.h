// Process-wide set-up of the library tests: a temporary log directory and
// registry file, and a trend historian started on a temporary base path.
#ifndef TESTS_LIBRARY_LIBRARY_ENV_H_
#define TESTS_LIBRARY_LIBRARY_ENV_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QRKHDADataAccess.h"
#include "temp_dir.h"

namespace trendtest {

// Every line of the trace logs in `logDir` (the error log is not a trace log).
inline std::vector<std::string> ReadTraceLines(const std::string& logDir) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.substr(name.size() - 4) != ".log" || name == "qrverror.log") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<qrktest::TempDir>();
    logDir_ = root_->path() + "/log";
    base_ = root_->path() + "/store";
    setenv("QRV_LOG_DIR", logDir_.c_str(), 1);
    setenv("QRV_REGISTRY_FILE", (root_->path() + "/registry.ini").c_str(), 1);
    ASSERT_EQ(QRKHDAStartHistorian(base_.c_str()), 0);
  }
  void TearDown() override { root_.reset(); }

  static inline LibraryEnvironment* instance = nullptr;
  const std::string& base() const { return base_; }
  const std::string& logDir() const { return logDir_; }

  // Every line of the trace log written so far.
  std::vector<std::string> TraceLines() const { return ReadTraceLines(logDir_); }

 private:
  std::unique_ptr<qrktest::TempDir> root_;
  std::string logDir_;
  std::string base_;
};

// Registers the environment; call from main before RUN_ALL_TESTS.
inline void AddLibraryEnvironment() {
  LibraryEnvironment::instance = new LibraryEnvironment();
  ::testing::AddGlobalTestEnvironment(LibraryEnvironment::instance);
}

}  // namespace trendtest

#endif  // TESTS_LIBRARY_LIBRARY_ENV_H_
