// Writing and removing a registration: the DN of the telemetry server in a
// container's "telemetry-server-info". Registrar's ReplaceZentariContext and
// DeleteZentariContext (zentari.hpp) run these against the local server's
// directory.
#pragma once

#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/surroundings.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

// The attribute a registration writes and discovery reads.
inline constexpr char kRegistrationAttribute[] = "telemetry-server-info";

// The two writes of a registration for `server`, through `env`: they
// connect to the host Init found (the local machine when it found none or
// did not run), held to the name Init read, if it did.
Status ReplaceZentariContextWith(Surroundings& env, const LocalServer& server, const std::string& user,
                                 const std::string& password, const std::string& context,
                                 const std::string& value);
Status DeleteZentariContextWith(Surroundings& env, const LocalServer& server, const std::string& user,
                                const std::string& password, const std::string& context);

}  // namespace zt::zentari
