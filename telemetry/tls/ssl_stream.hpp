// The encrypted stream under both ends of a TLS connection: the client
// handshake of this layer and the test server of tests/support. Sockets are
// switched to non-blocking mode and every wait is a poll(2) bounded by the
// caller's deadline. Bytes go through send(2) with MSG_NOSIGNAL, so a peer
// that has gone away gives "broken pipe" and never a SIGPIPE.
#pragma once

#include <memory>

#include "telemetry/base/error.hpp"
#include "telemetry/base/fd.hpp"
#include "telemetry/net/stream.hpp"
#include "telemetry/tls/openssl_ptr.hpp"

namespace zt::tls {

// Runs the handshake of `ssl`, already set to the connect or the accept
// state, over `socket`, and returns the stream, which owns both. Failures:
// "i/o timeout" when `deadline` passes, "EOF" when the peer closes, "tls:
// certificate verify failed: REASON" when the peer's chain or name does not
// verify, "tls: REASON" with OpenSSL's reason for other TLS failures, and the
// system's text for a failing socket.
//
// The stream: reads return 0 once the peer has closed (with or without a
// close_notify); a read that times out may be retried, any other failure
// sticks. Close sends a close_notify when it can do so without waiting, and
// closing twice is harmless.
Result<std::unique_ptr<net::Stream>> HandshakeOver(SslPtr ssl, Fd socket, net::Deadline deadline);

}  // namespace zt::tls
