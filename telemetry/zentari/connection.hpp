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

// The files the connection is built from.
struct TlsFiles {
  std::string trust_folder = kTrustFolder;
  std::string server_cert = kServerCert;
};

// An unbound connection: TLS from the first byte on port 636.
Result<std::unique_ptr<ldap::Conn>> GetSecureLdapConnection(const std::string& host);
Result<std::unique_ptr<ldap::Conn>> GetSecureLdapConnectionWith(const std::string& host, const TlsFiles& files,
                                                                 const ldap::Limits& limits);

// A bound connection: 636 with TLS, else 389 with StartTLS; then a simple bind.
Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(const std::string& host, const std::string& user,
                                                const std::string& password);
Result<std::unique_ptr<ldap::Conn>> GetLDAPConnWith(const std::string& host, const std::string& user,
                                                    const std::string& password, const TlsFiles& files,
                                                    const ldap::Limits& limits);

// GetLDAPConnWith, expecting the name already read from the local server's
// certificate (or failing with the error of that read, as GetLDAPConnWith
// would), so that one run reads the certificate once.
Result<std::unique_ptr<ldap::Conn>> GetLDAPConnExpecting(const std::string& host, const std::string& user,
                                                         const std::string& password,
                                                         const Result<std::string>& expected_name,
                                                         const TlsFiles& files, const ldap::Limits& limits);

// What the connection is held to, made ahead: the trust folder's roots, the
// name from the local server's certificate, and the TLS context. It needs
// neither credentials nor server, so it can be made while they are fetched.
// Errors are those the connection would report.
Result<tls::Settings> PrepareTls(const TlsFiles& files);
// GetLDAPConnWith, held to settings made ahead (their error, if any, is
// reported as the connection would report it).
Result<std::unique_ptr<ldap::Conn>> GetLDAPConnPrepared(const std::string& host, const std::string& user,
                                                        const std::string& password,
                                                        const Result<tls::Settings>& settings,
                                                        const ldap::Limits& limits);

// How an operation opens its connection, so that tests aim it at a fake.
using ConnectFn = std::function<Result<std::unique_ptr<ldap::Conn>>(
    const std::string& host, const std::string& user, const std::string& password)>;

}  // namespace zt::zentari
