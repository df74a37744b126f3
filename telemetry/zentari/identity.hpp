// The local server's identity: its host name (the server certificate's common
// name) and its DN (from the configuration), made into a LocalServer by Init
// (zentari.hpp).
#pragma once

#include <functional>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/paths.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

Result<LocalServer> InitFrom(const std::string& server_cert, const std::string& server_config);

// The server certificate's subject common name: the local server's host
// name, and the name the directory's certificate must carry. Its first PEM
// block is parsed whatever its label. `unparsable`, when given, hears of a
// file that was read but holds no certificate.
Result<std::string> ServerCertName(const std::string& server_cert,
                                   const std::function<void(const Error&)>& unparsable = {});

// The certificate's common name; a parse failure is logged.
Result<std::string> getServerDNSFrom(const std::string& server_cert);

// The server object's DN; logged when found.
Result<std::string> getServerDNFrom(const std::string& server_config);

}  // namespace zt::zentari
