// A move-only owner of a file descriptor; closes it on destruction.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

#include "telemetry/base/error.hpp"

namespace zt {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; returns close(2)'s result (0 when there was none).
  int Reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd` with as few write(2) calls as the kernel
// allows: one, for a file opened with O_APPEND, which then places it whole at
// the end. A short write is finished; EINTR is retried. What cannot be written
// (a reader that has gone, a full disk, an I/O error) ends the write with an
// error that says why ("broken pipe"), and how much went out before when some
// did ("5 of 14 bytes written, then no space left on device"). It is the
// caller's to decide whether that matters: the log has nowhere to report it,
// while an answer on standard output that did not arrive is no answer.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace zt
