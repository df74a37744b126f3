// The verified, bound connection to the directory: TLS from the first byte
// on 636, else StartTLS on 389, then a simple bind. Both attempts trust only
// the roots of the trust folder and expect the name of the local server
// certificate.
#include "telemetry/zentari/connection.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "telemetry/base/log.hpp"
#include "telemetry/tls/trust_pool.hpp"
#include "telemetry/zentari/identity.hpp"
#include "telemetry/zentari/logged.hpp"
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
std::string DirectFailedLine(const Error& error) {
  return "Failed to stablish connection over port: 636, err: " + error.text();
}
std::string UpgradeFailedLine(const Error& error) { return "Failed to connect, err: " + error.text(); }

// TLS on 636, else StartTLS on 389, each held to `tls`.
Result<std::unique_ptr<ldap::Conn>> ConnectTls(const std::string& host, const tls::Settings& tls,
                                               const ldap::Limits& limits) {
  const auto connecting = [&limits](std::string_view address) {
    TellStillConnecting(address, limits.connect);
  };
  auto conn = ldap::DialTLS(FormAddress(host, kLdapsPort), tls, limits, LogNotice, connecting);
  if (conn) return conn;
  log::Write(DirectFailedLine(conn.error()));
  conn = ldap::Dial(FormAddress(host, kLdapPort), limits, LogNotice, connecting);
  if (!conn) return Fail(conn.error());
  // The upgraded channel is held to the same roots and name as the direct one.
  if (Status upgraded = (*conn)->StartTLS(tls); !upgraded) {
    Error failed = LogFailure(UpgradeFailedLine(upgraded.error()), upgraded.error());
    CloseAfterFailure(**conn);
    return Fail(std::move(failed));
  }
  return conn;
}

}  // namespace

Result<tls::Settings> PrepareTls(const TlsFiles& files, const std::optional<std::string>& expected_name) {
  // The trust folder's error comes first, as it did when each attempt read
  // both.
  auto pool = tls::LoadTrustFolder(files.trust_folder);
  if (!pool) return Fail(pool.error());
  Result<std::string> name =
      expected_name ? Result<std::string>(*expected_name) : ServerCertName(files.server_cert);
  if (!name) return Fail(name.error());
  tls::Settings settings{*pool, *name};
  // A context that cannot be made now cannot be made at the handshake
  // either, which then reports it.
  (void)tls::PrepareContext(settings);
  return settings;
}

Status CheckCredentials(const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return Fail("Incomplete ldap creds provided");
  return {};
}

Error TlsUnavailable(const Error& error) {
  // The lines the two attempts have always logged for settings that could
  // not be made, without a dial that could only end the same way.
  log::Write(DirectFailedLine(error));
  return LogFailure(UpgradeFailedLine(error), error);
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConnWithin(const std::string& host, const std::string& user,
                                                      const std::string& password, const tls::Settings& tls,
                                                      const ldap::Limits& limits) {
  if (Status complete = CheckCredentials(user, password); !complete) return Fail(complete.error());
  auto conn = ConnectTls(host, tls, limits);
  if (!conn) return Fail(conn.error());
  if (Status bound = (*conn)->Bind(user, password); !bound) {
    Error failed =
        LogFailure("Bind failed for user: " + user + ", err: " + bound.error().text(), bound.error());
    CloseAfterFailure(**conn);
    return Fail(std::move(failed));
  }
  log::Write("ldap admin bind succeeded");
  return conn;
}

Result<std::unique_ptr<ldap::Conn>> GetLDAPConn(const std::string& host, const std::string& user,
                                                const std::string& password, const tls::Settings& tls) {
  return GetLDAPConnWithin(host, user, password, tls, ldap::Limits{});
}

}  // namespace zt::zentari
