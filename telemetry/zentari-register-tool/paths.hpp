// The command's own fixed paths: its log file, and the service manager and
// unit that a deregistration disables. main.cpp hands them to the command
// through its Host and ProgramServiceManager, so that tests hand in their
// own.
#pragma once

namespace zt::cli {

inline constexpr char kLogFile[] = "/var/opt/orvane/log/telemetry/telemetry-zentari.log";
inline constexpr char kServiceManager[] = "/usr/bin/systemctl";
inline constexpr char kTelemetryUnit[] = "kvx-telemetry.service";

}  // namespace zt::cli
