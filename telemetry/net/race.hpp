// The race of a name's addresses (Happy Eyeballs, RFC 8305) that the TCP
// dial of tcp.hpp runs once the name is resolved, and what the dial and the
// race share: socket addresses, their text, and the notice of a slow dial.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "telemetry/base/error.hpp"
#include "telemetry/base/fd.hpp"
#include "telemetry/net/stream.hpp"
#include "telemetry/net/tcp.hpp"

namespace zt::net {

// One resolved address as the resolver gives it (sockaddr_in or sockaddr_in6).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "127.0.0.1:389", "[::1]:389"; "?" for another family.
std::string AddressText(const sockaddr* address);

// The order in which the addresses are dialled: the resolver's order within
// each family, the families taking turns, starting with the first answer's.
std::vector<SocketAddress> InterleaveFamilies(std::vector<SocketAddress> addresses);

// The SlowDialNotice of one dial, timed from the dial's start: the waits of
// the look-up and of the race wake at its moment too, and tell it once.
class SlowDialTimer {
 public:
  explicit SlowDialTimer(SlowDialNotice notice)
      : at_(Clock::now() + notice.after), tell_(std::move(notice.tell)) {}

  // `wake`, or the moment to tell when that comes first and is still ahead.
  Deadline WakeBy(Deadline wake) const { return Pending() ? std::min(wake, at_) : wake; }

  void TellIfDue() {
    if (!Pending() || Clock::now() < at_) return;
    told_ = true;
    tell_();
  }

 private:
  bool Pending() const { return tell_ && !told_; }

  Deadline at_;
  std::function<void()> tell_;
  bool told_ = false;
};

// The race over addresses already resolved and ordered, tried in the order
// given: the first attempt starts at once, each further one when the one
// before has neither connected nor failed within `attempt_delay`
// (kConnectionAttemptDelay in the dial), or at once when an attempt fails.
// The first to connect wins and the others are closed; when all fail, the
// failure is the first address's. `slow` is told while the race runs.
Result<Fd> DialAddresses(const std::vector<SocketAddress>& addresses, Deadline deadline,
                         std::chrono::milliseconds attempt_delay, SlowDialTimer& slow);

}  // namespace zt::net
