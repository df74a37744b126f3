// Writing and removing a registration: the DN of the telemetry server in a
// container's "telemetry-server-info". ReplaceZentariContext and
// DeleteZentariContext (zentari.hpp) run these against ServerDNS.
#pragma once

#include <functional>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/connection.hpp"

namespace zt::zentari {

// The attribute a registration writes and discovery reads.
inline constexpr char kRegistrationAttribute[] = "telemetry-server-info";

// What the two writes need besides their arguments, so that tests can aim
// them at a fake directory and skip the real waits. The real writes connect
// to ServerDNS, whatever it holds when they run.
struct WriteEnv {
  std::string host;
  ConnectFn connect;
  std::function<void(int seconds)> sleep;
};
Status ReplaceZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                 const std::string& context, const std::string& value);
Status DeleteZentariContextWith(const WriteEnv& env, const std::string& user, const std::string& password,
                                const std::string& context);

}  // namespace zt::zentari
