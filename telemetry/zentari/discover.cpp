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
#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "telemetry/base/log.hpp"
#include "telemetry/base/secret.hpp"
#include "telemetry/base/threads.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/logged.hpp"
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
// the final dot), and the longest label.
constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view LastLabel(std::string_view host) {
  size_t dot = host.rfind('.');
  return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

// A label the resolver reads as a number (decimal, octal with a leading 0,
// or hexadecimal after "0x"), so that "2130706433", "127.1", "0177.0.0.1"
// and "0x7f000001" all reach 127.0.0.1 while the text says otherwise.
bool IsNumericLabel(std::string_view label) {
  if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(), IsAsciiHexDigit);
  return !label.empty() && std::all_of(label.begin(), label.end(), IsAsciiDigit);
}

// 1 to 63 letters, digits, "-" or "_" (directories name hosts with it), not
// beginning or ending with "-": a script that hands the answer to another
// command must not have it read as an option.
bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '_'; });
}

// Labels joined by "."; no empty label, so neither ".." nor a final dot.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameLength || IsNumericLabel(LastLabel(host))) return false;
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    if (!IsLabel(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Four decimal parts of 0 to 255 without leading zeros: the one form every
// reader takes for the same address.
std::optional<std::array<int, 4>> ParseDottedDecimal(std::string_view text) {
  std::array<int, 4> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && digits < 3 && IsAsciiDigit(text[digits]))
      value = value * 10 + (text[digits++] - '0');
    if (digits == 0 || (digits > 1 && text[0] == '0') || value > 255) return std::nullopt;
    parts[i] = value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return parts;
}

// An IPv4 address a server can hold: not in 0.0.0.0/8 (the unspecified
// address and "this network", which Linux connects to the local host), not
// multicast (224.0.0.0/4), not the broadcast address. Loopback passes.
bool IsUsableIpv4(std::string_view text) {
  std::optional<std::array<int, 4>> a = ParseDottedDecimal(text);
  if (!a) return false;
  bool broadcast = std::all_of(a->begin(), a->end(), [](int part) { return part == 255; });
  return (*a)[0] != 0 && ((*a)[0] < 224 || (*a)[0] > 239) && !broadcast;
}

// An IPv6 address as inet_pton reads it, without a zone ("%eth0"), that a
// server can hold: not unspecified, not multicast, and not an IPv4 address
// in IPv6 clothing (mapped ::ffff:a.b.c.d, or the old compatible ::a.b.c.d),
// which would bring the IPv4 forms back in by another door. ::1 passes.
bool IsUsableIpv6(std::string_view inside) {
  // inet_pton stops at a NUL byte: the text is checked whole first.
  if (inside.empty() || inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
    return false;
  in6_addr address;
  if (::inet_pton(AF_INET6, std::string(inside).c_str(), &address) != 1) return false;
  return !IN6_IS_ADDR_UNSPECIFIED(&address) && !IN6_IS_ADDR_MULTICAST(&address) &&
         !IN6_IS_ADDR_V4MAPPED(&address) && !IN6_IS_ADDR_V4COMPAT(&address);
}

ldap::SearchRequest ContainerSearch(const std::string& base, const std::string& attribute) {
  return {base, kContainerFilter, {attribute}};
}

// The first value of the attribute in the entries a container search found.
Result<std::string> FirstValue(const std::vector<ldap::Entry>& entries, const std::string& base,
                               const std::string& attribute) {
  if (!entries.empty() && !entries.front().attributes.empty() &&
      !entries.front().attributes.front().values.empty())
    return entries.front().attributes.front().values.front();
  return Fail(AttributeNotFoundError(base, attribute));
}

// The answer to the level search sent as message `id`.
Result<std::string> AwaitTelemetry(ldap::Conn& conn, int id, const std::string& base,
                                   const std::string& attribute) {
  auto entries = conn.WaitSearch(id);
  if (!entries) return Fail(entries.error());
  return FirstValue(*entries, base, attribute);
}

// The three lines that trace a found registration: the server's DN, its
// address, the answer.
void LogTelemetryServer(const std::string& value) { log::Write("Telemetry server " + value); }

// The TLS settings and the proxy credentials, made side by side.
struct Prepared {
  Result<ProxyCreds> creds;
  Result<tls::Settings> tls;
};

// Runs env.ProxyCredentials and env.PrepareTls side by side and returns both
// once both are over. Where no thread can be started, one runs after the
// other.
Prepared CredsBesideTls(Surroundings& env) {
  std::future<Result<tls::Settings>> prepared;
  try {
    SignalsBlockedForNewThreads helper_takes_no_signal;
    prepared = std::async(std::launch::async, [&env] { return env.PrepareTls(std::nullopt); });
  } catch (const std::system_error&) {
    // No second thread: TLS is prepared after the credentials instead.
  }
  Result<ProxyCreds> creds = env.ProxyCredentials();
  Result<tls::Settings> tls = prepared.valid() ? prepared.get() : env.PrepareTls(std::nullopt);
  return {std::move(creds), std::move(tls)};
}

// Discovery's session, opened as a write opens its own (OpenSession), but
// with the settings made beside the credentials.
Result<std::unique_ptr<ldap::Conn>> OpenDiscoverySession(Surroundings& env, const std::string& host,
                                                         const ProxyCreds& creds, const Prepared& prepared) {
  if (Status complete = CheckCredentials(creds.user, creds.password); !complete)
    return Fail(complete.error());
  if (!prepared.tls) return Fail(TlsUnavailable(prepared.tls.error()));
  return env.Connect(host, creds.user, creds.password, *prepared.tls);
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
  if (host.starts_with('[')) return host.ends_with(']') && IsUsableIpv6(host.substr(1, host.size() - 2));
  // A last label that is a number makes the text an address for the
  // resolver, whatever it spells: only the one dotted-decimal form passes.
  if (IsNumericLabel(LastLabel(host))) return IsUsableIpv4(host);
  return IsHostName(host);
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

Result<std::string> DiscoverTelemetryWith(Surroundings& env) {
  auto cxt = env.ServerContext();
  if (!cxt) return Fail(cxt.error());
  // The credential tool runs as separate processes while this one reads the
  // trust folder and sets up TLS: on a machine with two cores the two cost
  // the time of the longer.
  Prepared prepared = CredsBesideTls(env);
  if (!prepared.creds) return Fail(prepared.creds.error());
  auto conn = OpenDiscoverySession(env, cxt->name, *prepared.creds, prepared);
  SecureWipe(prepared.creds->password);  // bound or refused, it is not needed again
  if (!conn) return Fail(LogFailure("Error getting ldap connection  " + conn.error().text(), conn.error()));
  auto bases = WalkBases(cxt->full_name);
  if (!bases) return Fail(bases.error());

  // The levels' searches go out ahead of the answers, up to
  // kWalkBasesAhead bytes of bases unanswered at a time: every level of any
  // real tree at once, in one round trip, while a name tens of thousands of
  // levels deep, whose bases repeat it level after level, never queues its
  // gigabyte of requests together. Each level's base is copied out of the
  // shared DN only while its request is made and its answer read.
  std::vector<Result<int>> sent;
  sent.reserve(bases->size());
  size_t bytes_ahead = 0;
  auto send_through = [&](size_t level) {
    while (sent.size() < bases->size() &&
           (sent.size() <= level || bytes_ahead + (*bases)[sent.size()].size() <= kWalkBasesAhead)) {
      const std::string_view base = (*bases)[sent.size()];
      bytes_ahead += base.size();
      sent.push_back((*conn)->SendSearch(ContainerSearch(std::string(base), kRegistrationAttribute)));
    }
  };
  Error last_failure;
  for (size_t level = 0; level < bases->size(); ++level) {
    send_through(level);
    const std::string base((*bases)[level]);
    bytes_ahead -= base.size();
    // A search that could not be sent fails with that error.
    Result<std::string> registered = sent[level]
                                         ? AwaitTelemetry(**conn, *sent[level], base, kRegistrationAttribute)
                                         : Fail(sent[level].error());
    if (!registered) {
      // Each level's failure is logged as it is read; the last is returned.
      last_failure = LogFailure(registered.error().text(), registered.error());
      continue;
    }
    // The nearest registration decides. The levels above that were asked
    // all the same are never read, and the end of the session ends what the
    // server has not answered yet.
    for (size_t above = level + 1; above < sent.size(); ++above)
      if (sent[above]) (*conn)->Discard(*sent[above]);
    LogTelemetryServer(*registered);
    auto address = GetNetworkAddress(**conn, *registered);
    LogTelemetryServer(address ? *address : std::string());
    if (!address)
      return Fail(LogFailure("Telemetry server error " + address.error().text(), address.error()));
    if (address->empty()) return std::string();
    std::string answer = *address + ":" + std::to_string(kTelemetryPort);
    LogTelemetryServer(answer);
    return answer;
  }
  return Fail(last_failure);
}

Result<std::string> DiscoverTelemetry() {
  PackageSurroundings env;
  return DiscoverTelemetryWith(env);
}

}  // namespace zt::zentari
