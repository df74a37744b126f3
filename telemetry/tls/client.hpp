// A TLS client stream over a connected socket, verified against a trust pool
// and an expected name. The expected name is always checked; an empty one is
// refused before any TLS byte is sent. Whatever OpenSSL's configuration
// allows, TLS 1.2 is the oldest version spoken, anonymous and unencrypted
// suites are never offered, the security level is at least 1, and a
// handshake after which the server has no verified certificate fails.
// Nothing of OpenSSL shows here: the layers above hold a configuration and
// a stream, never a library object.
#pragma once

#include <memory>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/base/fd.hpp"
#include "telemetry/net/stream.hpp"
#include "telemetry/tls/trust_pool.hpp"

namespace zt::tls {

// A TLS context made ahead for handshakes that trust one pool; opaque here.
struct ClientContext;

struct Settings {
  std::shared_ptr<const TrustPool> roots;
  // A host name (checked against the certificate's names and sent as SNI),
  // or an IP literal (checked as an IP address).
  std::string server_name;
  // The TLS context the handshakes share, made ahead by PrepareContext;
  // without it each handshake makes its own. Making the first context of a
  // process sets up OpenSSL's algorithms, which costs more than the rest of
  // a handshake on loopback, so a caller with time to spare makes it then.
  std::shared_ptr<const ClientContext> context = nullptr;
};

// For a process that does one job and ends: OpenSSL's tables, providers and
// caches go with the process instead of being freed one by one by an exit
// handler (some 1.5 M instructions at every end). Has its effect only as the
// process's first use of OpenSSL.
void KeepLibraryUntilExit();

// Makes `settings.context`, trusting `settings.roots` only.
Status PrepareContext(Settings& settings);

// Runs the handshake on `socket` and returns the encrypted stream, which owns
// the socket. Failures carry the TLS failure's own text (for a failed
// verification OpenSSL's reason, e.g. "certificate verify failed: ..."), and
// "i/o timeout" when `deadline` passes. A completed handshake is then held
// to the peer check: fails with "tls: the server presented no certificate"
// when the peer sent none (an anonymous suite), and with "tls: certificate
// verify failed: REASON" when its certificate did not verify, whatever
// context `settings` carries.
Result<std::unique_ptr<net::Stream>> ClientHandshake(Fd socket, const Settings& settings,
                                                     net::Deadline deadline);

}  // namespace zt::tls
