// Writing and removing a registration: the DN of the telemetry server in a
// container's "telemetry-server-info".
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/base/log.hpp"
#include "telemetry/ldap/result_codes.hpp"
#include "telemetry/zentari/logged.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/surroundings.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {
namespace {

constexpr int kMaxAttempts = 7;
constexpr int kRetryWaitSeconds = 5;

// The start of both lines of a registration that failed: the final one and
// each retry's.
std::string UpdateFailedLine(const std::string& context) { return "Failed to update entry:" + context; }

}  // namespace

Status ReplaceZentariContextWith(Surroundings& env, const LocalServer& server, const std::string& user,
                                 const std::string& password, const std::string& context,
                                 const std::string& value) {
  auto conn = OpenSession(env, server.ServerDNS, user, password, server.server_cert_name);
  if (!conn) return Fail(conn.error());

  const std::vector<ldap::Change> changes = {{ldap::ModifyOp::kReplace, kRegistrationAttribute, {value}}};
  for (int attempt = 1;; ++attempt) {
    Status written = (*conn)->Modify(context, changes);
    // The directory answers 17 (undefined attribute type) while the schema
    // that defines the attribute has not replicated to it yet; that passes.
    if (written || !written.error().IsLdap(ldap::kUndefinedAttributeType)) return written;
    if (attempt == kMaxAttempts)
      return Fail(
          LogFailure(UpdateFailedLine(context) + ", err:" + written.error().text() + "\n", written.error()));
    log::Write(UpdateFailedLine(context) + ", retry after " + std::to_string(kRetryWaitSeconds) +
               " sec, err:" + written.error().text() + "\n");
    // The log line gives no count; the person waiting learns how long this can go on.
    log::Show("Attempt " + std::to_string(attempt + 1) + " of " + std::to_string(kMaxAttempts) + " in " +
              std::to_string(kRetryWaitSeconds) + "s: the directory's schema does not know " +
              kRegistrationAttribute + " yet (it may still be replicating)");
    env.Sleep(kRetryWaitSeconds);
  }
}

Status DeleteZentariContextWith(Surroundings& env, const LocalServer& server, const std::string& user,
                                const std::string& password, const std::string& context) {
  auto conn = OpenSession(env, server.ServerDNS, user, password, server.server_cert_name);
  if (!conn) return Fail(conn.error());

  Status removed = (*conn)->Modify(context, {{ldap::ModifyOp::kDelete, kRegistrationAttribute, {}}});
  if (!removed)
    return Fail(LogFailure("Failed to delete wendo information to Zentari, entry:" + context +
                               ", err: " + removed.error().text() + "\n",
                           removed.error()));
  return removed;
}

Registrar::Registrar() : Registrar(std::make_unique<PackageSurroundings>()) {}

Registrar::Registrar(std::unique_ptr<Surroundings> env) : env_(std::move(env)) {}

Registrar::~Registrar() = default;

Result<std::string> Registrar::Init() {
  auto server = env_->DeriveServer();
  if (!server) return Fail(server.error());
  server_ = std::move(*server);
  return server_.ServerDN;
}

Status Registrar::ReplaceZentariContext(const std::string& user, const std::string& password,
                                        const std::string& context, const std::string& value) {
  return ReplaceZentariContextWith(*env_, server_, user, password, context, value);
}

Status Registrar::DeleteZentariContext(const std::string& user, const std::string& password,
                                       const std::string& context) {
  return DeleteZentariContextWith(*env_, server_, user, password, context);
}

}  // namespace zt::zentari
