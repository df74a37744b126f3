// The directory package's registration side: the local server's names, the
// verified and bound connection to the directory, and writing or removing a
// registration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/zentari/paths.hpp"

namespace zt::zentari {

// Package state, empty until Init runs and never changed afterwards.
// ServerDNS: the host name (the server certificate's subject common name).
// ServerDN: the server object's DN, the value a registration writes.
extern std::string ServerDNS;
extern std::string ServerDN;

// The files the connection and the identity are built from.
struct TlsFiles {
  std::string trust_folder = kTrustFolder;
  std::string server_cert = kServerCert;
};

// Fills ServerDNS and ServerDN. A certificate failure leaves ServerDNS empty
// and is otherwise ignored; a failure to derive ServerDN is returned, so that
// no empty or cut DN is ever written into the directory.
Status Init();
Status InitFrom(const std::string& server_cert, const std::string& server_config);

Result<std::string> getServerDNS();
Result<std::string> getServerDNSFrom(const std::string& server_cert);

Result<std::string> getServerDN();
Result<std::string> getServerDNFrom(const std::string& server_config);

// The DN a registration writes, from a full name such as
// .CN=srv1.OU=servers.O=acme.T=ACME. (no log line; getServerDN logs).
Result<std::string> ServerDNFromFullName(std::string_view full_name);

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

// Writes `value` into the container's "telemetry-server-info", retrying while
// the directory answers 17 (the schema has not replicated yet).
Status ReplaceZentariContext(const std::string& user, const std::string& password, const std::string& context,
                             const std::string& value);
// Removes "telemetry-server-info" from the container.
Status DeleteZentariContext(const std::string& user, const std::string& password, const std::string& context);

// What the two writes need besides their arguments, so that tests can aim
// them at a fake directory and skip the real waits.
struct WriteEnv {
  std::function<Result<std::unique_ptr<ldap::Conn>>(const std::string& host, const std::string& user,
                                                    const std::string& password)>
      connect;
  std::function<void(int seconds)> sleep;
};
Status ReplaceZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                 const std::string& context, const std::string& value);
Status DeleteZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                const std::string& context);

}  // namespace zt::zentari
