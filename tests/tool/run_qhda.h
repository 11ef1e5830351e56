// Running the built tool from a test as a user runs it from a shell: one
// command line, its exit code, what it wrote on stdout and on stderr.
#ifndef TESTS_TOOL_RUN_QHDA_H_
#define TESTS_TOOL_RUN_QHDA_H_

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace qhdatest {

struct Outcome {
  int code = -1;  // the exit code; -1 when the tool did not exit normally
  std::string out;
  std::string err;
  std::string both() const { return out + "\n--stderr--\n" + err; }
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One word for the shell, whatever it holds: in single quotes, a single
// quote inside as '\''.
inline std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `env QHDA_PATH args` through the shell (`env`: assignments such as
// "QRV_REGISTRY_FILE=..." or empty), with `input` on stdin when it is not
// empty; `scratch` is a directory for the captured stderr and the input.
inline Outcome RunQhda(const std::string& env, const std::string& args, const std::string& scratch,
                       const std::string& input = "") {
  std::string command = env + (env.empty() ? "" : " ") + QHDA_PATH + " " + args + " 2>" + scratch + "/err";
  if (!input.empty()) {
    std::ofstream(scratch + "/in") << input;
    command += " <" + scratch + "/in";
  }
  Outcome run;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) run.out.append(buffer, n);
  const int status = pclose(p);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = Slurp(scratch + "/err");
  return run;
}

}  // namespace qhdatest

#endif  // TESTS_TOOL_RUN_QHDA_H_
