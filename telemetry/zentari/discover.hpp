// The directory package's discovery side: reading the local directory
// configuration, the full-name conversions, the proxy credentials, and the
// walk up the tree to the nearest registration.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
// Whether the "." at `pos` of a full name is escaped, that is part of its
// component rather than a separator: true when an odd run of backslashes
// stands right before it. Both DN conversions follow this one rule.
bool IsEscapedDot(std::string_view full_name, size_t pos);
// The components joined by ","; "FDN is empty" for an empty input.
Result<std::string> GetFdnLdapFormat(std::string_view full_name);

struct ProxyCreds {
  std::string user;
  std::string password;
};

Result<ProxyCreds> GetUserNamePwd();
Result<ProxyCreds> GetUserNamePwdFrom(const std::string& tool);

// The error a search returns when the entry lacks the attribute; callers
// tell it apart by its kind (Error::Kind::kAttributeNotFound).
inline Error AttributeNotFoundError(std::string ctx, std::string attribute) {
  return Error::AttributeNotFound(std::move(ctx), std::move(attribute));
}

Result<std::string> DiscoverTelemetry();

// What discovery needs besides the directory itself, so that tests hand in
// their own configuration, credentials and connection.
struct DiscoverEnv {
  std::function<Result<ServerCxt>()> server_cxt;
  std::function<Result<ProxyCreds>()> creds;
  std::function<Result<std::unique_ptr<ldap::Conn>>(const std::string& host, const std::string& user,
                                                    const std::string& password)>
      connect;
};
Result<std::string> DiscoverTelemetryWith(const DiscoverEnv& env);

// The host of a URL-type address value that starts with "13#ldap:": what
// stands between the last "/" and the port ("10.1.2.3" of
// 13#ldap://10.1.2.3:389); an IPv6 literal keeps its brackets.
std::string UrlAddressHost(std::string_view value);
Result<std::string> SearchTelemetry(ldap::Conn& conn, const std::string& base, const std::string& attribute);
Result<std::string> GetNetworkAddress(ldap::Conn& conn, const std::string& server_dn);
Result<std::string> SearchNwAddress(ldap::Conn& conn, const std::string& server_dn, const std::string& attribute);

}  // namespace zt::zentari
