// Discovery: from the local server's own DN up through its containers to the
// nearest registration, then the registered server's URL-type address. Every
// base of the walk is known from the server's DN before the first answer, so
// the searches of all levels go out together and their answers are read in
// walk order: one round trip for the walk instead of one per level. The
// answer is printed for scripts, so it carries a host and the port or
// nothing: a directory's value is never passed through as it stands.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "telemetry/base/log.hpp"
#include "telemetry/base/secret.hpp"
#include "telemetry/base/threads.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/names.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {
namespace {

constexpr char kNetworkAttribute[] = "networkAddress";
constexpr char kContainerFilter[] =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)"
    "(objectClass=Locality)(objectClass=Domain))";
// Doubled parentheses: the client reads them as the one equality item.
constexpr char kServerFilter[] = "((objectClass=SornServer))";
constexpr std::string_view kUrlAddressPrefix = "13#ldap:";
// The longest host name in its text form (RFC 1035: 253 characters without
// the final dot).
constexpr size_t kMaxHostNameLength = 253;

ldap::SearchRequest ContainerSearch(const std::string& base, const std::string& attribute) {
  return {base, kContainerFilter, {attribute}};
}

// The first value of the attribute in the answer to a container search.
Result<std::string> FirstValue(const Result<std::vector<ldap::Entry>>& entries, const std::string& base,
                               const std::string& attribute) {
  if (!entries) return Fail(entries.error());
  if (!entries->empty() && !entries->front().attributes.empty() &&
      !entries->front().attributes.front().values.empty())
    return entries->front().attributes.front().values.front();
  return Fail(AttributeNotFoundError(base, attribute));
}

// The answer to the level search sent as `sent`; a search that could not be
// sent fails with that error.
Result<std::string> AwaitTelemetry(ldap::Conn& conn, const Result<int>& sent, const std::string& base,
                                   const std::string& attribute) {
  if (!sent) return Fail(sent.error());
  return FirstValue(conn.WaitSearch(*sent), base, attribute);
}

DiscoverEnv RealDiscoverEnv() {
  return DiscoverEnv{[] { return GetServerCxt(); }, [] { return GetUserNamePwd(); },
                     [] { return PrepareTls(TlsFiles{}); }, GetLDAPConn};
}

// Runs env.creds and env.tls side by side and returns both once both are
// over. Where no thread can be started, one runs after the other.
std::pair<Result<ProxyCreds>, Result<tls::Settings>> CredsBesideTls(const DiscoverEnv& env) {
  if (!env.tls) return {env.creds(), tls::Settings{}};
  std::future<Result<tls::Settings>> prepared;
  try {
    SignalsBlockedForNewThreads helper_takes_no_signal;
    prepared = std::async(std::launch::async, env.tls);
  } catch (const std::system_error&) {
    // No second thread: TLS is prepared after the credentials instead.
  }
  Result<ProxyCreds> creds = env.creds();
  Result<tls::Settings> tls = prepared.valid() ? prepared.get() : env.tls();
  return {std::move(creds), std::move(tls)};
}

}  // namespace

Error AttributeNotFoundError(std::string ctx, std::string attribute) {
  Error error = Error::Plain("Attribute " + attribute + " not found, ctx " + ctx);
  error.detail = AttributeNotFound{std::move(ctx), std::move(attribute)};
  return error;
}

std::string UrlAddressHost(std::string_view value) {
  std::string_view rest = value.substr(kUrlAddressPrefix.size());
  // The host is what stands between the last "/" and the port's ":" of the
  // URL's authority ("//10.1.2.3:389", or "10.1.2.3" without slashes). An
  // IPv6 literal keeps its brackets and colons: "[2001:db8::1]".
  std::string_view before_port = rest.substr(0, rest.find(':'));
  size_t slash = before_port.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  if (start < rest.size() && rest[start] == '[') {
    size_t close = rest.find(']', start);
    if (close != std::string_view::npos) return std::string(rest.substr(start, close - start + 1));
  }
  return std::string(before_port.substr(start));
}

bool IsUsableHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Only the address itself: inet_pton takes no zone ("%eth0"), no
    // spaces, nothing before or after it.
    const std::string inside(host.substr(1, host.size() - 2));
    in6_addr address;
    return ::inet_pton(AF_INET6, inside.c_str(), &address) == 1;
  }
  // A host name or an IPv4 address: letters, digits, "-", "." and "_". A
  // name never starts with "-" (RFC 1123), and a script that hands the
  // answer to another command must not have it read as an option.
  if (host.empty() || host.size() > kMaxHostNameLength || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

Result<std::string> SearchNwAddress(ldap::Conn& conn, const std::string& server_dn,
                                    const std::string& attribute) {
  auto entries = conn.Search({server_dn, kServerFilter, {attribute}});
  if (!entries) return Fail(entries.error());
  if (entries->empty() || entries->front().attributes.empty())
    return Fail("Updated entry " + attribute + " not found\n");
  for (const auto& entry : *entries) {
    for (const auto& attr : entry.attributes) {
      for (const std::string& stored : attr.values) {
        std::string value = stored;
        std::erase(value, '\0');
        if (value.size() < kUrlAddressPrefix.size() || !value.starts_with(kUrlAddressPrefix)) continue;
        std::string host = UrlAddressHost(value);
        // The answer goes to standard output, where scripts take it as an
        // address: anything but a host there (an escape sequence, a second
        // line) would reach them as their own. Such a value gives no address.
        if (!host.empty() && !IsUsableHost(host)) {
          log::Write("Telemetry server address rejected: " + stored);
          return std::string();
        }
        return host;
      }
    }
  }
  return std::string();
}

Result<std::string> GetNetworkAddress(ldap::Conn& conn, const std::string& server_dn) {
  return SearchNwAddress(conn, server_dn, kNetworkAttribute);
}

Result<std::string> DiscoverTelemetryWith(const DiscoverEnv& env) {
  auto cxt = env.server_cxt();
  if (!cxt) return Fail(cxt.error());
  // The credential tool runs as separate processes while this one reads the
  // trust folder and sets up TLS: on a machine with two cores the two cost
  // the time of the longer.
  auto prepared = CredsBesideTls(env);
  Result<ProxyCreds>& creds = prepared.first;
  if (!creds) return Fail(creds.error());
  auto conn = OpenSession(env.connect, cxt->name, creds->user, creds->password,
                          [&prepared] { return std::move(prepared.second); });
  SecureWipe(creds->password);  // bound or refused, it is not needed again
  if (!conn) {
    log::Write("Error getting ldap connection  " + conn.error().text());
    return Fail(Logged(conn.error()));
  }
  auto bases = WalkBases(cxt->full_name);
  if (!bases) return Fail(bases.error());

  std::vector<Result<int>> sent;
  for (const std::string& base : *bases)
    sent.push_back((*conn)->SendSearch(ContainerSearch(base, kRegistrationAttribute)));
  Error last_failure;
  for (size_t level = 0; level < bases->size(); ++level) {
    const std::string& base = (*bases)[level];
    auto registered = AwaitTelemetry(**conn, sent[level], base, kRegistrationAttribute);
    if (!registered) {
      log::Write(registered.error().text());
      last_failure = registered.error();
      continue;
    }
    // The nearest registration decides. The levels above were asked all the
    // same; their answers are never read, and the end of the session ends
    // what the server has not answered yet.
    for (size_t above = level + 1; above < sent.size(); ++above)
      if (sent[above]) (*conn)->Discard(*sent[above]);
    log::Write("Telemetry server " + *registered);
    auto address = GetNetworkAddress(**conn, *registered);
    log::Write("Telemetry server " + (address ? *address : std::string()));
    if (!address) {
      log::Write("Telemetry server error " + address.error().text());
      return Fail(Logged(address.error()));
    }
    if (address->empty()) return std::string();
    std::string answer = *address + ":" + std::to_string(kTelemetryPort);
    log::Write("Telemetry server " + answer);
    return answer;
  }
  // Each level's failure was logged as it was read.
  return Fail(Logged(last_failure));
}

Result<std::string> DiscoverTelemetry() { return DiscoverTelemetryWith(RealDiscoverEnv()); }

}  // namespace zt::zentari
