// The verified, bound connection to the directory: TLS from the first byte
// on 636, else StartTLS on 389, then a simple bind.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/tls/client.hpp"
#include "telemetry/zentari/paths.hpp"

namespace zt::zentari {

// The files the connection is held to.
struct TlsFiles {
  std::string trust_folder = kTrustFolder;
  std::string server_cert = kServerCert;
};

// What every connection is held to: the trust folder's roots, the name the
// directory's certificate must carry, and the TLS context made from them. It
// needs neither credentials nor server, so it can be made while they are
// fetched. The name is the common name of `files.server_cert`; the trust
// folder's error comes first. Errors are those the connection reports.
Result<tls::Settings> PrepareTls(const TlsFiles& files);
// The same, held to a name already read (Init's): the server certificate is
// not read again.
Result<tls::Settings> PrepareTls(const std::string& trust_folder, const std::string& expected_name);

// The one way to open a session with the directory: `host` on 636 with TLS,
// else on 389 with StartTLS, each held to `tls`; then a simple bind as
// `user`. An empty user or password is refused before anything is sent.
// Logs each failed step and the successful bind.
Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(const std::string& host, const std::string& user,
                                                const std::string& password, const tls::Settings& tls);
// GetLDAPConn within other time limits than the program's.
Result<std::unique_ptr<ldap::Conn>> GetLDAPConnWithin(const std::string& host, const std::string& user,
                                                      const std::string& password, const tls::Settings& tls,
                                                      const ldap::Limits& limits);

// How an operation opens its session, so that tests aim it at a fake.
using ConnectFn = std::function<Result<std::unique_ptr<ldap::Conn>>(
    const std::string& host, const std::string& user, const std::string& password, const tls::Settings& tls)>;

// How an operation comes by the TLS settings its session is held to.
using PrepareTlsFn = std::function<Result<tls::Settings>()>;

// What each operation does to open its session: incomplete credentials are
// refused first, as GetLDAPConn refuses them; then the TLS settings are
// made, and when they cannot be, neither attempt could be held to them, so
// none is dialled: the failure is logged as both attempts log theirs and
// returned. Else `connect` opens the session.
Result<std::unique_ptr<ldap::Conn>> OpenSession(const ConnectFn& connect, const std::string& host,
                                                const std::string& user, const std::string& password,
                                                const PrepareTlsFn& prepare_tls);

}  // namespace zt::zentari
