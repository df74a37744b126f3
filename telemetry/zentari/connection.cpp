// The verified, bound connection to the directory: TLS from the first byte
// on 636, else StartTLS on 389, then a simple bind. Both attempts trust only
// the roots of the trust folder and expect the name of the local server
// certificate.
#include <memory>
#include <string>

#include "telemetry/base/log.hpp"
#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/trust_pool.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

void KeepTlsLibraryUntilExit() { tls::KeepLibraryUntilExit(); }

namespace {

// "host:port", unless the host carries its own port (or is an IPv6 literal):
// then it is used unchanged for both attempts. An empty host stays empty
// before the colon, which the client reads as the local machine.
std::string FormAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return host;
  return host + ":" + std::to_string(port);
}

// The trust folder's roots, and the name that the local server's
// certificate gives: `read_name` reads it unless the folder fails first.
template <typename ReadName>
Result<tls::Settings> BuildTlsSettings(const std::string& trust_folder, ReadName read_name) {
  auto pool = tls::LoadTrustFolder(trust_folder);
  if (!pool) return Fail(pool.error());
  Result<std::string> name = read_name();
  if (!name) return Fail(name.error());
  return tls::Settings{*pool, *name};
}

Result<tls::Settings> BuildTlsSettings(const TlsFiles& files) {
  return BuildTlsSettings(files.trust_folder, [&files]() -> Result<std::string> {
    auto cert = tls::ReadFirstCertificate(files.server_cert);
    if (!cert) return Fail(cert.error());
    return tls::SubjectCommonName(cert->get());
  });
}

void CloseQuietly(ldap::Conn& conn) { (void)conn.Close(); }

}  // namespace

Result<std::unique_ptr<ldap::Conn>> GetSecureLdapConnectionWith(const std::string& host, const TlsFiles& files,
                                                                 const ldap::Limits& limits) {
  auto settings = BuildTlsSettings(files);
  if (!settings) return Fail(settings.error());
  return ldap::DialTLS(FormAddress(host, kLdapsPort), *settings, limits);
}

Result<std::unique_ptr<ldap::Conn>> GetSecureLdapConnection(const std::string& host) {
  return GetSecureLdapConnectionWith(host, TlsFiles{}, ldap::Limits{});
}

namespace {

// TLS on 636, else StartTLS on 389, each held to `settings`; then the bind.
Result<std::unique_ptr<ldap::Conn>> ConnectAndBind(const std::string& host, const std::string& user,
                                                   const std::string& password,
                                                   const Result<tls::Settings>& settings,
                                                   const ldap::Limits& limits) {
  auto conn = settings ? ldap::DialTLS(FormAddress(host, kLdapsPort), *settings, limits)
                       : Result<std::unique_ptr<ldap::Conn>>(Fail(settings.error()));
  if (!conn) {
    log::Write("Failed to stablish connection over port: 636, err: " + conn.error().text());
    conn = ldap::Dial(FormAddress(host, kLdapPort), limits);
    if (!conn) return conn;
    // The upgraded channel is held to the same roots and name as the direct one.
    Status upgraded = settings ? (*conn)->StartTLS(*settings) : Status(Fail(settings.error()));
    if (!upgraded) {
      log::Write("Failed to connect, err: " + upgraded.error().text());
      CloseQuietly(**conn);
      return Fail(upgraded.error());
    }
  }

  if (Status bound = (*conn)->Bind(user, password); !bound) {
    log::Write("Bind failed for user: " + user + ", err: " + bound.error().text());
    CloseQuietly(**conn);
    return Fail(bound.error());
  }
  log::Write("ldap admin bind succeeded");
  return conn;
}

}  // namespace

Result<tls::Settings> PrepareTls(const TlsFiles& files) {
  auto settings = BuildTlsSettings(files);
  if (!settings) return settings;
  // A context that cannot be made now cannot be made at the handshake
  // either, which then reports it.
  (void)tls::PrepareContext(*settings);
  return settings;
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConnWith(const std::string& host, const std::string& user,
                                                    const std::string& password, const TlsFiles& files,
                                                    const ldap::Limits& limits) {
  if (user.empty() || password.empty()) return Fail("Incomplete ldap creds provided");
  return ConnectAndBind(host, user, password, BuildTlsSettings(files), limits);
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConnExpecting(const std::string& host, const std::string& user,
                                                         const std::string& password,
                                                         const Result<std::string>& expected_name,
                                                         const TlsFiles& files, const ldap::Limits& limits) {
  if (user.empty() || password.empty()) return Fail("Incomplete ldap creds provided");
  return ConnectAndBind(host, user, password,
                        BuildTlsSettings(files.trust_folder, [&expected_name] { return expected_name; }), limits);
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConnPrepared(const std::string& host, const std::string& user,
                                                        const std::string& password,
                                                        const Result<tls::Settings>& settings,
                                                        const ldap::Limits& limits) {
  if (user.empty() || password.empty()) return Fail("Incomplete ldap creds provided");
  return ConnectAndBind(host, user, password, settings, limits);
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(const std::string& host, const std::string& user,
                                                const std::string& password) {
  return GetLDAPConnWith(host, user, password, TlsFiles{}, ldap::Limits{});
}

}  // namespace zt::zentari
