// The verified, bound connection to the directory: TLS from the first byte
// on 636, else StartTLS on 389, then a simple bind. Both attempts trust only
// the roots of the trust folder and expect the name of the local server
// certificate.
#include "telemetry/zentari/connection.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "telemetry/base/log.hpp"
#include "telemetry/tls/trust_pool.hpp"
#include "telemetry/zentari/identity.hpp"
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

// What the client tells besides its answers goes to the log as it is.
void LogNotice(std::string_view text) { log::Write(text); }

// A person at a terminal waits with the connect, which may take up to its
// whole limit on an address that never answers: once it is slow, they are
// told what it is waiting for and for how long at most. Never logged: the
// log gets the failure, if one comes.
void TellStillConnecting(std::string_view address, std::chrono::milliseconds limit) {
  // An empty host, the local machine, leaves the address as ":636".
  const std::string where = address.starts_with(':')
                                ? "the local machine, port " + std::string(address.substr(1))
                                : std::string(address);
  log::Show("Still connecting to " + where + " (no answer yet; giving up after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s) ...");
}

// Ends a session that failed on the way; its own failure is what matters,
// but a socket that cannot be closed is logged (as a notice of the client).
void CloseAfterFailure(ldap::Conn& conn) { (void)conn.Close(); }

// The failures of the two attempts, one line each: 636's, then the
// upgrade's on 389.
void LogDirectFailed(const Error& error) {
  log::Write("Failed to stablish connection over port: 636, err: " + error.text());
}
void LogUpgradeFailed(const Error& error) { log::Write("Failed to connect, err: " + error.text()); }

Status CheckCredentials(const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return Fail("Incomplete ldap creds provided");
  return {};
}

// TLS on 636, else StartTLS on 389, each held to `tls`.
Result<std::unique_ptr<ldap::Conn>> ConnectTls(const std::string& host, const tls::Settings& tls,
                                               const ldap::Limits& limits) {
  const auto connecting = [&limits](std::string_view address) {
    TellStillConnecting(address, limits.connect);
  };
  auto conn = ldap::DialTLS(FormAddress(host, kLdapsPort), tls, limits, LogNotice, connecting);
  if (conn) return conn;
  LogDirectFailed(conn.error());
  conn = ldap::Dial(FormAddress(host, kLdapPort), limits, LogNotice, connecting);
  if (!conn) return Fail(conn.error());
  // The upgraded channel is held to the same roots and name as the direct one.
  if (Status upgraded = (*conn)->StartTLS(tls); !upgraded) {
    LogUpgradeFailed(upgraded.error());
    CloseAfterFailure(**conn);
    return Fail(upgraded.error());
  }
  return conn;
}

}  // namespace

Result<tls::Settings> PrepareTls(const std::string& trust_folder, const std::string& expected_name) {
  auto pool = tls::LoadTrustFolder(trust_folder);
  if (!pool) return Fail(pool.error());
  tls::Settings settings{*pool, expected_name};
  // A context that cannot be made now cannot be made at the handshake
  // either, which then reports it.
  (void)tls::PrepareContext(settings);
  return settings;
}

Result<tls::Settings> PrepareTls(const TlsFiles& files) {
  // The trust folder's error comes first, as it did when each attempt read
  // both.
  auto pool = tls::LoadTrustFolder(files.trust_folder);
  if (!pool) return Fail(pool.error());
  auto name = ServerCertName(files.server_cert);
  if (!name) return Fail(name.error());
  tls::Settings settings{*pool, *name};
  (void)tls::PrepareContext(settings);
  return settings;
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConnWithin(const std::string& host, const std::string& user,
                                                      const std::string& password, const tls::Settings& tls,
                                                      const ldap::Limits& limits) {
  if (Status complete = CheckCredentials(user, password); !complete) return Fail(complete.error());
  auto conn = ConnectTls(host, tls, limits);
  if (!conn) return Fail(conn.error());
  if (Status bound = (*conn)->Bind(user, password); !bound) {
    log::Write("Bind failed for user: " + user + ", err: " + bound.error().text());
    CloseAfterFailure(**conn);
    return Fail(bound.error());
  }
  log::Write("ldap admin bind succeeded");
  return conn;
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(const std::string& host, const std::string& user,
                                                const std::string& password, const tls::Settings& tls) {
  return GetLDAPConnWithin(host, user, password, tls, ldap::Limits{});
}

Result<std::unique_ptr<ldap::Conn>> OpenSession(const ConnectFn& connect, const std::string& host,
                                                const std::string& user, const std::string& password,
                                                const PrepareTlsFn& prepare_tls) {
  if (Status complete = CheckCredentials(user, password); !complete) return Fail(complete.error());
  Result<tls::Settings> tls = prepare_tls();
  if (!tls) {
    // The lines the two attempts have always logged for settings that could
    // not be made, without a dial that could only end the same way.
    LogDirectFailed(tls.error());
    LogUpgradeFailed(tls.error());
    return Fail(tls.error());
  }
  return connect(host, user, password, *tls);
}

}  // namespace zt::zentari
