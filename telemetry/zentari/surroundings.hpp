// What the package's operations reach beyond their own code: the local
// server's files, the credential tool, the TLS set-up, the directory and the
// clock, behind one interface. The package's own (PackageSurroundings)
// reaches the real ones; tests implement it, or override a part of the
// package's, to hand in theirs. Every method takes and returns plain values
// and keeps nothing of its arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "telemetry/base/error.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/tls/client.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/credentials.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

class Surroundings {
 public:
  virtual ~Surroundings() = default;

  // The local server as Init derives it.
  virtual Result<LocalServer> DeriveServer() = 0;
  // Discovery's start: the configuration's server name and full name, and
  // the proxy credentials.
  virtual Result<ServerCxt> ServerContext() = 0;
  virtual Result<ProxyCreds> ProxyCredentials() = 0;
  // What a session is held to: the trust folder's roots and
  // `expected_name`, the name Init read, or without it the name in the
  // server certificate. Discovery calls it on a second thread while
  // ProxyCredentials runs.
  virtual Result<tls::Settings> PrepareTls(const std::optional<std::string>& expected_name) = 0;
  // Opens the bound session to the directory at `host` (GetLDAPConn).
  virtual Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& host, const std::string& user,
                                                      const std::string& password,
                                                      const tls::Settings& tls) = 0;
  // The wait between two attempts of a registration.
  virtual void Sleep(int seconds) = 0;
};

// The real ones, held to the trust folder and server certificate of `files`.
class PackageSurroundings : public Surroundings {
 public:
  explicit PackageSurroundings(TlsFiles files = {}) : files_(std::move(files)) {}

  Result<LocalServer> DeriveServer() override;
  Result<ServerCxt> ServerContext() override;
  Result<ProxyCreds> ProxyCredentials() override;
  Result<tls::Settings> PrepareTls(const std::optional<std::string>& expected_name) override;
  Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& host, const std::string& user,
                                              const std::string& password, const tls::Settings& tls) override;
  void Sleep(int seconds) override;

 private:
  TlsFiles files_;
};

// What each write does to open its session: incomplete credentials are
// refused first, as GetLDAPConn refuses them; then the TLS settings for
// `expected_name` are made, and when they cannot be, no attempt is dialled
// (TlsUnavailable); else `env` connects to `host`.
Result<std::unique_ptr<ldap::Conn>> OpenSession(Surroundings& env, const std::string& host,
                                                const std::string& user, const std::string& password,
                                                const std::optional<std::string>& expected_name);

}  // namespace zt::zentari
