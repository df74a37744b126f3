// The local proxy user's credentials, from the credential tool of the server
// installation; discovery binds with them.
#pragma once

#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/zentari/paths.hpp"

namespace zt::zentari {

struct ProxyCreds {
  std::string user;
  std::string password;
};

Result<ProxyCreds> GetUserNamePwd();
Result<ProxyCreds> GetUserNamePwdFrom(const std::string& tool);

}  // namespace zt::zentari
