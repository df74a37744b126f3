// Writing and removing a registration: the DN of the telemetry server in a
// container's "telemetry-server-info". ReplaceZentariContext and
// DeleteZentariContext (zentari.hpp) run these against the local server's
// directory.
#pragma once

#include <functional>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/connection.hpp"

namespace zt::zentari {

// The attribute a registration writes and discovery reads.
inline constexpr char kRegistrationAttribute[] = "telemetry-server-info";

// Where and how the two writes connect, so that tests can aim them at a fake
// directory and skip the real waits.
struct WriteEnv {
  std::string host;
  // Made only once the write is about to connect.
  std::function<Result<tls::Settings>()> tls;
  ConnectFn connect;
  std::function<void(int seconds)> sleep;
};
Status ReplaceZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                 const std::string& context, const std::string& value);
Status DeleteZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                const std::string& context);

}  // namespace zt::zentari
