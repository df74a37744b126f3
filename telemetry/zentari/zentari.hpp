// The directory package's four operations, the only ones the command calls:
// the local server's identity, writing and removing a registration, and
// discovering the registered telemetry server. main.cpp also makes one
// set-up call before anything else.
#pragma once

#include <optional>
#include <string>

#include "telemetry/base/error.hpp"

namespace zt::zentari {

// Called first thing in main: the TLS library's state ends with the process
// rather than being freed piece by piece at exit.
void KeepTlsLibraryUntilExit();

// The local server as Init derives it. The command keeps the value and hands
// it to the writes of the same run; a value made without Init (LocalServer{})
// stands for a server nothing is known of yet.
struct LocalServer {
  // The host name: the server certificate's subject common name, where the
  // writes connect. Empty when the certificate could not be read: then they
  // connect to the local machine, which is where this tool runs.
  std::string ServerDNS;
  // The server object's DN, the value a registration writes and the command
  // logs.
  std::string ServerDN;
  // What reading the server certificate gave: the name the directory's
  // certificate must carry, or the error of the read. A connection expects
  // this rather than reading the file a second time, and reports that error
  // as it would report its own. Empty when the certificate was not read:
  // then the connection reads it.
  std::optional<Result<std::string>> server_cert_name;
};

// Reads the server certificate and the configuration. A certificate failure
// leaves ServerDNS empty and is otherwise only logged; a failure to derive
// ServerDN is returned, so that no empty or cut DN is ever written into the
// directory.
Result<LocalServer> Init();

// Writes `value` into the container's "telemetry-server-info" on the
// directory of `server`, retrying while the directory answers 17 (the schema
// has not replicated yet).
Status ReplaceZentariContext(const LocalServer& server, const std::string& user, const std::string& password,
                             const std::string& context, const std::string& value);
// Removes "telemetry-server-info" from the container.
Status DeleteZentariContext(const LocalServer& server, const std::string& user, const std::string& password,
                            const std::string& context);

// The nearest registered telemetry server above the local server, as
// "host:19000"; empty when its server object has no URL-type address.
Result<std::string> DiscoverTelemetry();

}  // namespace zt::zentari
