// The directory package's fixed paths and ports, in one place (the command's
// own are in zentari-register-tool/paths.hpp). The package's operations take
// them through small structs so that tests hand in their own.
#pragma once

namespace zt::zentari {

inline constexpr char kServerConfig[] = "/etc/opt/orvane/Zentari/conf/trel.conf";
inline constexpr char kServerCert[] = "/etc/ssl/servercerts/servercert.pem";
inline constexpr char kTrustFolder[] = "/etc/opt/orvane/certs/";
inline constexpr char kCredentialTool[] = "/opt/orvane/proxymgmt/bin/tessaloc";

inline constexpr int kLdapsPort = 636;
inline constexpr int kLdapPort = 389;
// The port of the telemetry server, which discovery answers with its host.
inline constexpr int kTelemetryPort = 19000;

}  // namespace zt::zentari
