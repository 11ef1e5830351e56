// The status line of long commands (qhda.h).
#include <unistd.h>

#include <cstdio>

#include "qhda.h"

namespace qhda {

namespace {
constexpr auto kRefresh = std::chrono::milliseconds(100);
}  // namespace

StatusLine::StatusLine(std::chrono::milliseconds delay)
    : tty_(isatty(fileno(stderr)) != 0), started_(std::chrono::steady_clock::now()), delay_(delay) {}

StatusLine::~StatusLine() { Clear(); }

void StatusLine::Show(const std::string& text) {
  if (!tty_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - started_ < delay_) return;
  if (shown_ && now - last_ < kRefresh) return;
  last_ = now;
  // Cut to a line a terminal shows whole, so that \r comes back to its start.
  const std::string line = text.size() > 78 ? text.substr(0, 77) + "~" : text;
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void StatusLine::Clear() {
  if (!shown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace qhda
