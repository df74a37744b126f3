// The directory package's discovery side: reading the local directory
// configuration, the full-name conversions, the proxy credentials, and the
// walk up the tree to the nearest registration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "telemetry/base/error.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/zentari/paths.hpp"

namespace zt::zentari {

struct ServerCxt {
  std::string name;       // trel.server-name, also the directory's host name
  std::string full_name;  // .CN=name.context.T=tree.
};

Result<ServerCxt> GetServerCxt();
Result<ServerCxt> GetServerCxtFrom(const std::string& path);

// Components of a full name; the leading dot and the tree component dropped.
std::vector<std::string> SplitFDN(std::string_view full_name);
// The components joined by ","; "FDN is empty" for an empty input.
Result<std::string> GetFdnLdapFormat(std::string_view full_name);

struct ProxyCreds {
  std::string user;
  std::string password;
};

Result<ProxyCreds> GetUserNamePwd();
Result<ProxyCreds> GetUserNamePwdFrom(const std::string& tool);

Result<std::string> DiscoverTelemetry();
Result<std::string> SearchTelemetry(ldap::Conn& conn, const std::string& base, const std::string& attribute);
Result<std::string> GetNetworkAddress(ldap::Conn& conn, const std::string& server_dn);
Result<std::string> SearchNwAddress(ldap::Conn& conn, const std::string& server_dn, const std::string& attribute);

}  // namespace zt::zentari
