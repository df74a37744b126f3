// Writing and removing a registration: the DN of the telemetry server in a
// container's "telemetry-server-info".
#include <unistd.h>

#include <string>
#include <vector>

#include "telemetry/base/log.hpp"
#include "telemetry/ldap/result_codes.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {
namespace {

constexpr int kMaxAttempts = 7;
constexpr int kRetryWaitSeconds = 5;

void SleepSeconds(int seconds) {
  unsigned left = static_cast<unsigned>(seconds);
  while (left > 0) left = ::sleep(left);
}

// The local server's directory: the host Init found (the local machine when
// it found none or did not run), held to the name Init read, if it did.
WriteEnv RealWriteEnv(const LocalServer& server) {
  return WriteEnv{server.ServerDNS, [&server] { return PrepareTls(TlsFiles{}, server.server_cert_name); },
                  [](const std::string& host, const std::string& user, const std::string& password,
                     const Result<tls::Settings>& tls) { return GetLDAPConn(host, user, password, tls); },
                  SleepSeconds};
}

}  // namespace

Status ReplaceZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                 const std::string& context, const std::string& value) {
  auto conn = env.connect(env.host, user, password, env.tls());
  if (!conn) return Fail(conn.error());

  const std::vector<ldap::Change> changes = {{ldap::ModifyOp::kReplace, kRegistrationAttribute, {value}}};
  for (int attempt = 1;; ++attempt) {
    Status written = (*conn)->Modify(context, changes);
    // The directory answers 17 (undefined attribute type) while the schema
    // that defines the attribute has not replicated to it yet; that passes.
    if (written || !written.error().IsLdap(ldap::kUndefinedAttributeType)) return written;
    if (attempt == kMaxAttempts) {
      log::Write("Failed to update entry:" + context + ", err:" + written.error().text() + "\n");
      return written;
    }
    log::Write("Failed to update entry:" + context + ", retry after " + std::to_string(kRetryWaitSeconds) +
               " sec, err:" + written.error().text() + "\n");
    // The log line gives no count; the person waiting learns how long this can go on.
    log::Show("Attempt " + std::to_string(attempt + 1) + " of " + std::to_string(kMaxAttempts) + " in " +
              std::to_string(kRetryWaitSeconds) + "s: the directory's schema does not know " +
              kRegistrationAttribute + " yet (it may still be replicating)");
    env.sleep(kRetryWaitSeconds);
  }
}

Status DeleteZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                const std::string& context) {
  auto conn = env.connect(env.host, user, password, env.tls());
  if (!conn) return Fail(conn.error());

  Status removed = (*conn)->Modify(context, {{ldap::ModifyOp::kDelete, kRegistrationAttribute, {}}});
  if (!removed)
    log::Write("Failed to delete wendo information to Zentari, entry:" + context +
               ", err: " + removed.error().text() + "\n");
  return removed;
}

Status ReplaceZentariContext(const LocalServer& server, const std::string& user, const std::string& password,
                             const std::string& context, const std::string& value) {
  return ReplaceZentariContextWith(RealWriteEnv(server), user, password, context, value);
}

Status DeleteZentariContext(const LocalServer& server, const std::string& user, const std::string& password,
                            const std::string& context) {
  return DeleteZentariContextWith(RealWriteEnv(server), user, password, context);
}

}  // namespace zt::zentari
