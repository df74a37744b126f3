// Writing and removing a registration: the DN of the telemetry server in a
// container's "telemetry-server-info". Registrar's ReplaceZentariContext and
// DeleteZentariContext (zentari.hpp) run these against the local server's
// directory.
#pragma once

#include <functional>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

// The attribute a registration writes and discovery reads.
inline constexpr char kRegistrationAttribute[] = "telemetry-server-info";

// Where and how the two writes connect, so that tests can aim them at a fake
// directory and skip the real waits.
struct WriteEnv {
  std::string host;
  // Made only once the write is about to connect.
  PrepareTlsFn tls;
  ConnectFn connect;
  std::function<void(int seconds)> sleep;
};
// The package's own: the directory of `server` (the host Init found, the
// local machine when it found none or did not run), held to the roots of
// `files` and the name Init read, if it did, else the name in
// `files.server_cert`. Keeps a reference to `server`.
WriteEnv WriteEnvFor(const LocalServer& server, const TlsFiles& files = {});
Status ReplaceZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                 const std::string& context, const std::string& value);
Status DeleteZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                const std::string& context);

}  // namespace zt::zentari
