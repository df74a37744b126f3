// The local server's identity: its host name (the server certificate's common
// name) and its DN (from the configuration), made into a LocalServer by Init
// (zentari.hpp).
#pragma once

#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/paths.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

Result<LocalServer> InitFrom(const std::string& server_cert, const std::string& server_config);

// The certificate's common name; a parse failure is logged.
Result<std::string> getServerDNSFrom(const std::string& server_cert);

// The server object's DN; logged when found.
Result<std::string> getServerDNFrom(const std::string& server_config);

}  // namespace zt::zentari
