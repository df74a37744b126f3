// The verified, bound connection to the directory: TLS from the first byte
// on 636, else StartTLS on 389, then a simple bind.
#pragma once

#include <functional>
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
// fetched. The name is `expected_name` when given (what Init read, or the
// error of that read), else the common name of `files.server_cert`; the
// trust folder's error comes first. Errors are those the connection reports.
Result<tls::Settings> PrepareTls(const TlsFiles& files,
                                 const std::optional<Result<std::string>>& expected_name = std::nullopt);

// The one way to open a session with the directory: `host` on 636 with TLS,
// else on 389 with StartTLS, each held to `tls` (whose error, if any, is
// reported as the attempts' own); then a simple bind as `user`. An empty
// user or password is refused before anything is sent. Logs each failed
// step and the successful bind.
Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(const std::string& host, const std::string& user,
                                                const std::string& password, const Result<tls::Settings>& tls,
                                                const ldap::Limits& limits = {});

// How an operation opens its session, so that tests aim it at a fake.
using ConnectFn = std::function<Result<std::unique_ptr<ldap::Conn>>(
    const std::string& host, const std::string& user, const std::string& password,
    const Result<tls::Settings>& tls)>;

}  // namespace zt::zentari
