// TCP, the transport under TLS and LDAP: "host:port" addresses, a dial whose one deadline
// covers name resolution and the connect, and the plain socket stream that
// LDAP speaks over until (or unless) it is upgraded to TLS. Failure texts
// follow the shape "dial tcp 127.0.0.1:389: connect: connection refused",
// "read tcp 127.0.0.1:41000->127.0.0.1:389: i/o timeout".
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// Connects to `address`, trying each resolved address in turn; an empty host
// is the local machine (its loopback addresses). The socket is non-blocking.
Result<Fd> DialTCP(std::string_view address, Deadline deadline);

// The plain stream over a connected socket, which it owns.
std::unique_ptr<Stream> NewSocketStream(Fd socket);

}  // namespace zt::net
