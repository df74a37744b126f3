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

}  // namespace

Status ReplaceZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                 const std::string& context, const std::string& value) {
  auto conn = OpenSession(env.connect, env.host, user, password, env.tls);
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
  auto conn = OpenSession(env.connect, env.host, user, password, env.tls);
  if (!conn) return Fail(conn.error());

  Status removed = (*conn)->Modify(context, {{ldap::ModifyOp::kDelete, kRegistrationAttribute, {}}});
  if (!removed)
    log::Write("Failed to delete wendo information to Zentari, entry:" + context +
               ", err: " + removed.error().text() + "\n");
  return removed;
}

WriteEnv WriteEnvFor(const LocalServer& server, const TlsFiles& files) {
  return WriteEnv{server.ServerDNS,
                  [&server, files] {
                    return server.server_cert_name ? PrepareTls(files.trust_folder, *server.server_cert_name)
                                                   : PrepareTls(files);
                  },
                  GetLDAPConn, SleepSeconds};
}

Registrar::Registrar()
    : Registrar([] { return zentari::Init(); },
                [](const LocalServer& server) { return WriteEnvFor(server); }) {}

Registrar::Registrar(std::function<Result<LocalServer>()> init,
                     std::function<WriteEnv(const LocalServer&)> write_env)
    : init_(std::move(init)), write_env_(std::move(write_env)) {}

Result<std::string> Registrar::Init() {
  auto server = init_();
  if (!server) return Fail(server.error());
  server_ = std::move(*server);
  return server_.ServerDN;
}

Status Registrar::ReplaceZentariContext(const std::string& user, const std::string& password,
                                        const std::string& context, const std::string& value) {
  return ReplaceZentariContextWith(write_env_(server_), user, password, context, value);
}

Status Registrar::DeleteZentariContext(const std::string& user, const std::string& password,
                                       const std::string& context) {
  return DeleteZentariContextWith(write_env_(server_), user, password, context);
}

}  // namespace zt::zentari
