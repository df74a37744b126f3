// The reader of the local directory service's configuration: the server's
// name, context and tree, and the full name built from them.
#pragma once

#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/paths.hpp"

namespace zt::zentari {

struct ServerCxt {
  std::string name;       // trel.server-name, also the directory's host name
  std::string full_name;  // .CN=name.context.T=tree.
};

Result<ServerCxt> GetServerCxt();
Result<ServerCxt> GetServerCxtFrom(const std::string& path);

}  // namespace zt::zentari
