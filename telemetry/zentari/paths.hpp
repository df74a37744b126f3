// Every fixed path and port of the program, in one place. The directory
// package reads them, and main.cpp, which wires the command to the package,
// reads the log file and the service manager's. The package's operations
// take them through small structs so that tests hand in their own.
#pragma once

namespace zt::zentari {

inline constexpr char kLogFile[] = "/var/opt/orvane/log/telemetry/telemetry-zentari.log";
inline constexpr char kServerConfig[] = "/etc/opt/orvane/Zentari/conf/trel.conf";
inline constexpr char kServerCert[] = "/etc/ssl/servercerts/servercert.pem";
inline constexpr char kTrustFolder[] = "/etc/opt/orvane/certs/";
inline constexpr char kCredentialTool[] = "/opt/orvane/proxymgmt/bin/tessaloc";
inline constexpr char kServiceManager[] = "/usr/bin/systemctl";
inline constexpr char kTelemetryUnit[] = "kvx-telemetry.service";

inline constexpr int kLdapsPort = 636;
inline constexpr int kLdapPort = 389;
// The port of the telemetry server, which discovery answers with its host.
inline constexpr int kTelemetryPort = 19000;

}  // namespace zt::zentari
