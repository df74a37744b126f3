// The directory package's four operations, the only ones the command calls:
// the local server's identity, writing and removing a registration, and
// discovering the registered telemetry server. main.cpp also makes one
// set-up call before anything else.
#pragma once

#include <string>

#include "telemetry/base/error.hpp"

namespace zt::zentari {

// Called first thing in main: the TLS library's state ends with the process
// rather than being freed piece by piece at exit.
void KeepTlsLibraryUntilExit();

// Package state, empty until Init runs and never changed afterwards.
// ServerDNS: the host name (the server certificate's subject common name).
// ServerDN: the server object's DN, the value a registration writes and the
// command logs.
extern std::string ServerDNS;
extern std::string ServerDN;

// Fills ServerDNS and ServerDN. A certificate failure leaves
// ServerDNS empty and is otherwise ignored; a failure to derive ServerDN is
// returned, so that no empty or cut DN is ever written into the directory.
Status Init();

// Writes `value` into the container's "telemetry-server-info", retrying while
// the directory answers 17 (the schema has not replicated yet).
Status ReplaceZentariContext(const std::string& user, const std::string& password, const std::string& context,
                             const std::string& value);
// Removes "telemetry-server-info" from the container.
Status DeleteZentariContext(const std::string& user, const std::string& password, const std::string& context);

// The nearest registered telemetry server above the local server, as
// "host:19000"; empty when its server object has no URL-type address.
Result<std::string> DiscoverTelemetry();

}  // namespace zt::zentari
