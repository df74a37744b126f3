// The verified, bound connection to the directory: TLS from the first byte
// on 636, else StartTLS on 389, then a simple bind.
#pragma once

#include <memory>
#include <optional>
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
// fetched. The name is `expected_name` when given (Init's: the server
// certificate is not read again), else the common name of
// `files.server_cert`; the trust folder's error comes first. Errors are
// those the connection reports.
Result<tls::Settings> PrepareTls(const TlsFiles& files, const std::optional<std::string>& expected_name = {});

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

// Incomplete credentials, refused before anything is sent.
Status CheckCredentials(const std::string& user, const std::string& password);

// TLS settings that could not be made: neither attempt could be held to
// them, so none is dialled. Logs the lines both attempts log for them and
// returns `error` marked as logged.
Error TlsUnavailable(const Error& error);

}  // namespace zt::zentari
