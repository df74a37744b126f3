// A byte stream with deadlines: the plain TCP socket or the TLS channel over
// it. The LDAP client speaks through this and never sees which one it has.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, at most `n`. 0 means the peer closed the stream.
  // An error after `deadline` says "i/o timeout".
  virtual Result<size_t> ReadSome(char* buf, size_t n, Deadline deadline) = 0;
  virtual Status WriteAll(std::string_view data, Deadline deadline) = 0;
  // Closes the stream; further reads and writes fail.
  virtual Status Close() = 0;
  // The socket underneath, for upgrading a plain stream to TLS.
  virtual int fd() const = 0;
};

}  // namespace zt::net
