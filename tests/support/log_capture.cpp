#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "telemetry/base/log.hpp"

namespace zt::testing {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/zt-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  previous_ = log::Capture::Redirect(fd_);
}

LogCapture::~LogCapture() {
  log::Capture::Redirect(previous_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::Raw() const {
  std::string data;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return data;
}

namespace {

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
bool HasStamp(const std::string& line) {
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Raw());
  std::string line;
  while (std::getline(in, line)) {
    if (HasStamp(line))
      lines.push_back(line.substr(20));
    else
      lines.push_back("<bad stamp> " + line);
  }
  return lines;
}

}  // namespace zt::testing
