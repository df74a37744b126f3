// The deadline poll over one descriptor or several.
#include "telemetry/net/poll.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zt::net {
namespace {

int PollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(remaining)>(remaining, 0, INT_MAX));
}

}  // namespace

Result<bool> WaitReady(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  return WaitAnyReady(std::span(&p, 1), deadline);
}

Result<bool> WaitAnyReady(std::span<pollfd> fds, Deadline deadline) {
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout(deadline));
    if (rc > 0) return true;
    if (rc == 0) {
      if (Clock::now() >= deadline) return false;
      continue;  // woke a little early from rounding; wait out the rest
    }
    if (errno != EINTR) return Fail(ErrnoText(errno));
  }
}

}  // namespace zt::net
