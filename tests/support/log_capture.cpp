#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "telemetry/base/log.hpp"

namespace zt::testing {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/zt-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  previous_ = log::Redirect(fd_);
}

LogCapture::~LogCapture() {
  log::Redirect(previous_);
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

std::vector<std::string> LogCapture::Lines() const {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(Raw());
  std::string line;
  while (std::getline(in, line)) {
    if (std::regex_search(line, stamp))
      lines.push_back(line.substr(20));
    else
      lines.push_back("<bad stamp> " + line);
  }
  return lines;
}

}  // namespace zt::testing
