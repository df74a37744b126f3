// Discovery: the walk from the local server's DN up through its containers
// to the nearest registration, and the registered server's URL-type address.
// The TLS settings are prepared on a second thread while the credential tool
// runs; the searches of every level are sent at once and their answers read
// in walk order, so the walk costs one round trip. Only a host that passes
// the check here reaches standard output; any other value is logged and
// gives the empty answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "telemetry/base/error.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/zentari/surroundings.hpp"

namespace zt::zentari {

// What a search reports when the entry lacks the attribute: the base DN that
// was searched and the attribute's name. Callers tell it apart by this
// detail (error.Detail<AttributeNotFound>()), never by the text.
struct AttributeNotFound {
  std::string ctx;
  std::string attribute;
};

// The error of that case; its text reads "Attribute %s not found, ctx %s".
Error AttributeNotFoundError(std::string ctx, std::string attribute);

// How many bytes of the walk's bases may be asked for and not yet answered:
// far more than the bases of any real tree together, which so go out at
// once; a configured name of 64 KiB, whose tens of thousands of bases
// together take a gigabyte, is asked for a mebibyte at a time.
inline constexpr size_t kWalkBasesAhead = size_t{1} << 20;

// Discovery through `env`: its configuration, credentials, TLS settings
// and connection.
Result<std::string> DiscoverTelemetryWith(Surroundings& env);

// The host of a URL-type address value that starts with "13#ldap:": what
// stands between the last "/" and the port ("10.1.2.3" of
// 13#ldap://10.1.2.3:389); an IPv6 literal keeps its brackets.
std::string UrlAddressHost(std::string_view value);
// Whether `host` may stand in the answer, by its grammar:
// - a name: labels of 1 to 63 letters, digits, "-" or "_", none beginning or
//   ending with "-", joined by "." with no empty label (so no final dot), at
//   most 253 characters, the last label not a number (all digits, or "0x"
//   and hexadecimal digits), since the resolver would read it as an address;
// - an IPv4 address as four decimal parts 0-255 without leading zeros;
// - an IPv6 address in brackets as inet_pton reads it, without a zone.
// Refused besides: addresses no server holds (0.0.0.0/8, the broadcast
// address, multicast, "::") and IPv4 addresses written as IPv6 (mapped or
// compatible). Loopback passes. A URL-type address whose host is anything
// else is logged and gives no address.
bool IsUsableHost(std::string_view host);
Result<std::string> GetNetworkAddress(ldap::Conn& conn, const std::string& server_dn);
Result<std::string> SearchNwAddress(ldap::Conn& conn, const std::string& server_dn,
                                    const std::string& attribute);

}  // namespace zt::zentari
