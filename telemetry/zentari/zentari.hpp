// The directory package's four operations, the only ones the command calls:
// the local server's identity (Init), writing and removing a registration
// (through a Registrar, which keeps what Init derived for the writes of the
// same run), and discovering the registered telemetry server. main.cpp also
// makes one set-up call before anything else.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "telemetry/base/error.hpp"

namespace zt::zentari {

// Called first thing in main: the TLS library's state ends with the process
// rather than being freed piece by piece at exit.
void KeepTlsLibraryUntilExit();

// The local server as Init derives it. Registrar keeps the value and hands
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
  // The name the directory's certificate must carry, as Init read it from
  // the server certificate; a connection expects it rather than reading the
  // file a second time. Empty (no value) when Init did not read one, because
  // it did not run or the read failed: then the connection reads the
  // certificate and reports what it finds as its own error.
  std::optional<std::string> server_cert_name;
};

// Reads the server certificate and the configuration. A certificate failure
// leaves ServerDNS empty and is otherwise only logged; a failure to derive
// ServerDN is returned, so that no empty or cut DN is ever written into the
// directory.
Result<LocalServer> Init();

class Surroundings;

// The local server's registration over one run: Init derives the server and
// keeps it, and the writes that follow go to its directory. A deregistration
// after a registration goes where the registration wrote; one without Init
// goes to the local machine.
class Registrar {
 public:
  // The package's own surroundings (PackageSurroundings).
  Registrar();
  // Init and the writes reach what `env` hands them.
  explicit Registrar(std::unique_ptr<Surroundings> env);
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;
  ~Registrar();

  // Init (above); returns the server's DN, which the command logs and hands
  // to the registration.
  Result<std::string> Init();
  // Writes `value` into the container's "telemetry-server-info", retrying
  // while the directory answers 17 (the schema has not replicated yet).
  Status ReplaceZentariContext(const std::string& user, const std::string& password,
                               const std::string& context, const std::string& value);
  // Removes "telemetry-server-info" from the container.
  Status DeleteZentariContext(const std::string& user, const std::string& password,
                              const std::string& context);

 private:
  std::unique_ptr<Surroundings> env_;
  // What Init derived; a server nothing is known of until it runs.
  LocalServer server_;
};

// The nearest registered telemetry server above the local server, as
// "host:19000"; empty when its server object has no URL-type address.
Result<std::string> DiscoverTelemetry();

}  // namespace zt::zentari
