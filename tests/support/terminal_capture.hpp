// For tests only: plays the terminal the log is mirrored to, for the life of
// a test, and hands back what was shown there (entries and terminal-only
// lines alike).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "telemetry/base/log.hpp"

namespace zt::testing {

class TerminalCapture {
 public:
  TerminalCapture() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    previous_ = log::MirrorTo(pipe_[1]);
  }
  ~TerminalCapture() {
    log::MirrorTo(previous_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  TerminalCapture(const TerminalCapture&) = delete;
  TerminalCapture& operator=(const TerminalCapture&) = delete;

  // What was shown since the last call (a test shows far less than a pipe
  // holds).
  std::string Shown() {
    std::string shown;
    char buf[4096];
    for (ssize_t got; (got = ::read(pipe_[0], buf, sizeof buf)) > 0;)
      shown.append(buf, static_cast<size_t>(got));
    return shown;
  }

 private:
  int pipe_[2] = {-1, -1};
  int previous_ = -1;
};

}  // namespace zt::testing
