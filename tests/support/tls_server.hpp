// The server end of TLS for tests: a fake directory speaks TLS from the
// first byte or after StartTLS through the same kind of stream the client
// gets. No client certificate is asked for.
#pragma once

#include <memory>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/base/fd.hpp"
#include "telemetry/net/stream.hpp"
#include "telemetry/tls/client.hpp"
#include "telemetry/tls/openssl_ptr.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::testing {

// Runs the server side of the handshake on an accepted socket with
// `identity` (its cert_pem may hold intermediates after the leaf, which are
// sent along) and returns the stream, which owns the socket. When
// `server_name_seen` is given it receives the name the client sent by Server
// Name Indication (empty when none). `max_version` (e.g. TLS1_1_VERSION),
// when not 0, is the newest protocol version the server speaks; below TLS
// 1.2 the security level drops to 0, the only one at which OpenSSL 3 still
// speaks those versions.
Result<std::unique_ptr<net::Stream>> ServerHandshake(Fd accepted_socket, const KeyPair& identity,
                                                     net::Deadline deadline,
                                                     std::string* server_name_seen = nullptr,
                                                     int max_version = 0);

// The server side of a handshake without any certificate: anonymous suites
// only, at security level 0 and TLS 1.2 at most, the only terms on which
// OpenSSL 3 still speaks them. A client that never offers them cannot agree.
Result<std::unique_ptr<net::Stream>> AnonymousServerHandshake(Fd accepted_socket, net::Deadline deadline);

// A client context as a permissive OpenSSL configuration ("ALL:@SECLEVEL=0")
// would leave one that verifies the peer against `roots`: it offers
// anonymous suites, whose handshake succeeds with no certificate to verify.
std::shared_ptr<const tls::ClientContext> ClientContextOfferingAnonymousSuites(const tls::TrustPool& roots);

}  // namespace zt::testing
