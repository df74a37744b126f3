// The one deadline poll of the program: every wait of the TCP and TLS
// streams for a socket to become readable or writable, and the dial's wait
// for its connection attempts, goes through it, so every such wait ends at
// its caller's deadline with the same text.
#pragma once

#include <poll.h>

#include <span>
#include <string_view>

#include "telemetry/base/error.hpp"
#include "telemetry/net/stream.hpp"

namespace zt::net {

// What a stream reports when a deadline passes, alone or after an
// operation's name ("read tcp A->B: i/o timeout").
inline constexpr std::string_view kTimeoutText = "i/o timeout";
// What a stream reports for a read or write after it was closed, alone or
// after an operation's name ("read tcp A->B: use of closed network connection").
inline constexpr std::string_view kClosedText = "use of closed network connection";

// Waits until `fd` is ready for `events` (poll(2) flags) or `deadline`
// passes; false on timeout. Errors and hang-ups count as ready: the next
// call on the descriptor reports them. Failures of poll(2) itself other than
// EINTR are returned with the system's text.
Result<bool> WaitReady(int fd, short events, Deadline deadline);

// Waits until at least one descriptor of `fds` is ready for its `events` or
// `deadline` passes; false on timeout. Each entry's `revents` then says
// whether it is ready, with errors and hang-ups counting as ready as above.
// A deadline already past still looks once, without waiting.
Result<bool> WaitAnyReady(std::span<pollfd> fds, Deadline deadline);

}  // namespace zt::net
