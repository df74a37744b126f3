// Writing and removing a registration: the DN of the telemetry server in a
// container's "telemetry-server-info".
#include <unistd.h>

#include <string>
#include <vector>

#include "telemetry/base/log.hpp"
#include "telemetry/ldap/result_codes.hpp"
#include "telemetry/zentari/identity.hpp"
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

WriteEnv RealWriteEnv() {
  return WriteEnv{ServerDNS,
                  [](const std::string& host, const std::string& user, const std::string& password) {
                    // After Init, the name it read from the server certificate.
                    const auto& name = ServerCertNameReadByInit();
                    if (!name) return GetLDAPConn(host, user, password);
                    return GetLDAPConnExpecting(host, user, password, *name, TlsFiles{}, ldap::Limits{});
                  },
                  SleepSeconds};
}

}  // namespace

Status ReplaceZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                 const std::string& context, const std::string& value) {
  auto conn = env.connect(env.host, user, password);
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
    log::Write("Failed to update entry:" + context + ", retry after 5 sec, err:" + written.error().text() + "\n");
    env.sleep(kRetryWaitSeconds);
  }
}

Status DeleteZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                const std::string& context) {
  auto conn = env.connect(env.host, user, password);
  if (!conn) return Fail(conn.error());

  Status removed = (*conn)->Modify(context, {{ldap::ModifyOp::kDelete, kRegistrationAttribute, {}}});
  if (!removed)
    log::Write("Failed to delete wendo information to Zentari, entry:" + context + ", err: " +
               removed.error().text() + "\n");
  return removed;
}

Status ReplaceZentariContext(const std::string& user, const std::string& password, const std::string& context,
                             const std::string& value) {
  return ReplaceZentariContextWith(RealWriteEnv(), user, password, context, value);
}

Status DeleteZentariContext(const std::string& user, const std::string& password, const std::string& context) {
  return DeleteZentariContextWith(RealWriteEnv(), user, password, context);
}

}  // namespace zt::zentari
