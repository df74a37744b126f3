// The package's real surroundings, and the opening of a write's session
// through any.
#include "telemetry/zentari/surroundings.hpp"

#include <unistd.h>

namespace zt::zentari {

// Each override hands its call to the package's own functions, with the TLS files held since
// construction, while OpenSession goes through the interface alone, so a substitute's overrides
// take effect there too.
Result<LocalServer> PackageSurroundings::DeriveServer() { return zentari::Init(); }

Result<ServerCxt> PackageSurroundings::ServerContext() { return GetServerCxt(); }

Result<ProxyCreds> PackageSurroundings::ProxyCredentials() { return GetUserNamePwd(); }

Result<tls::Settings> PackageSurroundings::PrepareTls(const std::optional<std::string>& expected_name) {
  // The qualifier is needed: the member of the same name hides the free function that takes the
  // files.
  return zentari::PrepareTls(files_, expected_name);
}

Result<std::unique_ptr<ldap::Conn>> PackageSurroundings::Connect(const std::string& host,
                                                                 const std::string& user,
                                                                 const std::string& password,
                                                                 const tls::Settings& tls) {
  return GetLDAPConn(host, user, password, tls);
}

// Interrupted after 2 of 5 seconds, it sleeps the other 3. Zero returns at once; a negative count
// would wrap to a huge wait.
void PackageSurroundings::Sleep(int seconds) {
  // sleep() returns what is left when a signal cut it short.
  unsigned left = static_cast<unsigned>(seconds);
  while (left > 0) left = ::sleep(left);
}

Result<std::unique_ptr<ldap::Conn>> OpenSession(Surroundings& env, const std::string& host,
                                                const std::string& user, const std::string& password,
                                                const std::optional<std::string>& expected_name) {
  // Checked before `env` is used at all, so a refusal costs no TLS set-up.
  if (Status complete = CheckCredentials(user, password); !complete) return Fail(complete.error());
  Result<tls::Settings> tls = env.PrepareTls(expected_name);
  if (!tls) return Fail(TlsUnavailable(tls.error()));
  // A failure here reaches the caller unchanged.
  return env.Connect(host, user, password, *tls);
}

}  // namespace zt::zentari
