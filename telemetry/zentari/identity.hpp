// The local server's identity: its host name (the server certificate's common
// name) and its DN (from the configuration), kept as package state by Init
// (ServerDNS and ServerDN, declared with the operations in zentari.hpp).
#pragma once

#include <optional>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/paths.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

Status InitFrom(const std::string& server_cert, const std::string& server_config);

Result<std::string> getServerDNSFrom(const std::string& server_cert);

// What the last Init read from the local server's certificate: the name that
// became ServerDNS, or the error of reading it; nothing before Init. The
// connection of the registration that follows expects this name rather than
// reading the certificate a second time.
const std::optional<Result<std::string>>& ServerCertNameReadByInit();

Result<std::string> getServerDNFrom(const std::string& server_config);

}  // namespace zt::zentari
