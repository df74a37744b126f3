// TCP, the transport under TLS and LDAP: "host:port" addresses, a dial whose one deadline
// covers name resolution and the connect, and the plain socket stream that
// LDAP speaks over until (or unless) it is upgraded to TLS. Failure texts
// follow the shape "dial tcp 127.0.0.1:389: connect: connection refused",
// "read tcp 127.0.0.1:41000->127.0.0.1:389: i/o timeout".
//
// A name's addresses race (Happy Eyeballs, RFC 8305): the first attempt
// starts at once, each further one when the attempt before it has neither
// connected nor failed within kConnectionAttemptDelay, or at once when an
// attempt fails. The first to connect wins and the others are closed, so a
// stale or unreachable address costs a quarter of a second, not the whole
// time limit. All attempts are non-blocking sockets of this one thread,
// waited on together through the deadline poll (poll.hpp). When every
// attempt fails, the failure reported is the first address's, as if it had
// been the only one. The race itself is race.hpp's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/base/error.hpp"
#include "telemetry/base/fd.hpp"
#include "telemetry/net/stream.hpp"

namespace zt::net {

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed; empty for the local machine
  std::string port;
};

// Splits "host:port" or "[v6]:port". Errors read "address ADDR: REASON".
Result<HostPort> SplitHostPort(std::string_view address);

// How long an attempt may go unanswered before the next address starts
// beside it: RFC 8305's recommended "Connection Attempt Delay". A reply over
// any network the directory is reached by comes well within it, and a dead
// first address costs no more than this.
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// A person may be waiting on a dial: `tell` is called once, on the dialling
// thread, when the dial (name resolution included) has neither connected
// nor failed `after` its start, so that they learn it is still under way
// rather than hung. Without `tell` nothing is told.
struct SlowDialNotice {
  std::chrono::milliseconds after{0};
  std::function<void()> tell;
};

// Connects to `address`, racing its resolved addresses (see above); an empty
// host is the local machine (its loopback addresses). The socket is
// non-blocking.
Result<Fd> DialTCP(std::string_view address, Deadline deadline, const SlowDialNotice& slow = {});

// The plain stream over a connected socket, which it owns.
std::unique_ptr<Stream> NewSocketStream(Fd socket);

}  // namespace zt::net
