// A byte stream with deadlines: the plain TCP socket or the TLS channel over
// it. The LDAP client speaks through this and never sees which one it has.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "telemetry/base/error.hpp"
#include "telemetry/base/fd.hpp"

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
  // Whether bytes have arrived that no read has taken yet, whether the
  // stream holds them or the connection under it. A StartTLS reply must be
  // the last plain byte: what follows it came before the channel was
  // protected.
  virtual bool HasUnreadBytes() const = 0;
  // Hands over the connection underneath, for an upgrade to TLS over it,
  // and leaves the stream closed without a word on the wire. Fails for a
  // stream that has no connection to give (closed, or one that is itself
  // the upgrade).
  virtual Result<Fd> TakeConnection() = 0;
};

}  // namespace zt::net
