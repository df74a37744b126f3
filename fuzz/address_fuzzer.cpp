// Feeds arbitrary network-address values, as a directory might hold them, to
// the address picking of discovery: the input split at 0xFF bytes is the
// list of values of the registered server's "networkAddress", and a 0xFE
// byte starts a second entry. Besides crashes it checks what may reach
// standard output, whatever the values hold: nothing, or a host followed by
// ":19000", where a host is, by the grammar below (written here on its own,
// not taken from the code it checks):
// - a name: labels of 1 to 63 letters, digits, "-" or "_", none beginning or
//   ending with "-", joined by "." with no empty label, at most 253
//   characters, the last label not a number (all digits, or "0x" and
//   hexadecimal digits);
// - an IPv4 address as four decimal parts 0-255 without leading zeros, not
//   in 0.0.0.0/8, not multicast, not 255.255.255.255;
// - an IPv6 address in brackets as inet_pton reads it, without a zone, not
//   "::", not multicast, not an IPv4-mapped or IPv4-compatible form.
// And it checks the answer against the rule as the directory's
// administrators know it: NUL bytes removed, the first value of at least 8
// bytes that begins with "13#ldap:" decides, split at ":", the text after
// the last "/" of the second piece; an IPv6 literal keeps its brackets (and
// the colons inside them). That host is the answer when it is one, and a
// value whose host is none gives no answer at all.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "require.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/credentials.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/surroundings.hpp"
#include "tests/support/sequential_conn.hpp"

namespace {

using zt::fuzz::Require;

using namespace zt;
using namespace zt::zentari;

constexpr std::string_view kPrefix = "13#ldap:";
constexpr char kValueSeparator = '\xff';
constexpr char kEntrySeparator = '\xfe';
constexpr char kServerDN[] = "CN=tsrv,O=acme";
constexpr std::string_view kServerFilter = "((objectClass=SornServer))";

std::vector<ldap::Entry> EntriesOf(std::string_view data) {
  std::vector<ldap::Entry> entries(1, ldap::Entry{kServerDN, {{"networkAddress", {}}}});
  std::string value;
  for (char c : data) {
    if (c == kValueSeparator || c == kEntrySeparator) {
      entries.back().attributes.front().values.push_back(value);
      value.clear();
      if (c == kEntrySeparator) entries.push_back(ldap::Entry{kServerDN, {{"networkAddress", {}}}});
    } else {
      value += c;
    }
  }
  entries.back().attributes.front().values.push_back(value);
  return entries;
}

// The rule itself, written plainly: nullopt when no value qualifies.
std::optional<std::string> Expected(const std::vector<ldap::Entry>& entries) {
  for (const auto& entry : entries)
    for (const auto& attribute : entry.attributes)
      for (std::string value : attribute.values) {
        std::erase(value, '\0');
        if (value.size() < kPrefix.size() || !value.starts_with(kPrefix)) continue;
        size_t first = value.find(':');
        size_t second = value.find(':', first + 1);
        std::string piece =
            value.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        size_t slash = piece.rfind('/');
        return slash == std::string::npos ? piece : piece.substr(slash + 1);
      }
  return std::nullopt;
}

// A directory holding a registration on O=acme and the server object.
class OneServerConn : public zt::testing::SequentialConn {
 public:
  explicit OneServerConn(std::vector<ldap::Entry> entries) : entries_(std::move(entries)) {}
  Status StartTLS(const tls::Settings&) override { return {}; }
  Status Bind(std::string_view, std::string_view) override { return {}; }
  Result<std::vector<ldap::Entry>> Search(const ldap::SearchRequest& request) override {
    bool server_search = request.filter == kServerFilter;
    if (server_search && request.base == kServerDN) return entries_;
    if (!server_search && request.base == "O=acme")
      return std::vector<ldap::Entry>{{"O=acme", {{"telemetry-server-info", {kServerDN}}}}};
    return std::vector<ldap::Entry>{};
  }
  Status Modify(std::string_view, const std::vector<ldap::Change>&) override { return {}; }
  Status Close() override { return {}; }

 private:
  std::vector<ldap::Entry> entries_;
};

// The hosts that may reach standard output, written out plainly.

bool IsNameLabel(std::string_view label) {
  constexpr std::string_view kLabelCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  return label.size() >= 1 && label.size() <= 63 && !label.starts_with('-') && !label.ends_with('-') &&
         label.find_first_not_of(kLabelCharacters) == std::string_view::npos;
}

bool IsNumber(std::string_view label) {
  if (label.starts_with("0x") || label.starts_with("0X")) {
    label.remove_prefix(2);
    return !label.empty() && label.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return !label.empty() && label.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      labels.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view label : labels)
    if (!IsNameLabel(label)) return false;
  return !IsNumber(labels.back());
}

// The one dotted-decimal form: what inet_ntop writes back for it.
bool IsIpv4(std::string_view host) {
  const std::string text(host);
  in_addr address;
  char written[INET_ADDRSTRLEN];
  if (text.size() != std::strlen(text.c_str()) || inet_pton(AF_INET, text.c_str(), &address) != 1 ||
      inet_ntop(AF_INET, &address, written, sizeof written) == nullptr || text != written)
    return false;
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  return b[0] != 0 && (b[0] & 0xf0) != 0xe0 && !broadcast;
}

bool IsIpv6(std::string_view host) {
  if (host.size() < 2 || !host.starts_with('[') || !host.ends_with(']')) return false;
  const std::string text(host.substr(1, host.size() - 2));
  in6_addr address;
  if (text.size() != std::strlen(text.c_str()) || inet_pton(AF_INET6, text.c_str(), &address) != 1)
    return false;
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  bool unspecified = zeros(0, 16);
  bool multicast = b[0] == 0xff;
  bool mapped = zeros(0, 10) && b[10] == 0xff && b[11] == 0xff;
  bool loopback = zeros(0, 15) && b[15] == 1;
  bool compatible = zeros(0, 12) && !unspecified && !loopback;
  return !unspecified && !multicast && !mapped && !compatible;
}

bool IsHost(std::string_view host) { return IsName(host) || IsIpv4(host) || IsIpv6(host); }

void CheckHost(std::string_view data) {
  // One value, which begins with the prefix and holds no NUL byte: its
  // host is the address when it is a host, and otherwise there is none.
  std::string value = std::string(kPrefix) + std::string(data);
  std::erase(value, '\0');
  std::string host = UrlAddressHost(value);
  std::vector<ldap::Entry> entries(1, ldap::Entry{kServerDN, {{"networkAddress", {value}}}});
  OneServerConn conn(entries);
  auto address = GetNetworkAddress(conn, kServerDN);
  Require(address.has_value());
  Require(*address == (IsHost(host) ? host : ""));
}

void CheckSearch(std::string_view data) {
  auto entries = EntriesOf(data);
  OneServerConn conn(entries);
  auto host = GetNetworkAddress(conn, kServerDN);
  Require(host.has_value());
  Require(host->empty() || IsHost(*host));
  auto expected = Expected(entries);
  if (!expected) {
    Require(host->empty());
  } else if (IsHost(*expected)) {
    Require(*host == *expected);
  } else if (!host->empty() && *host != *expected) {
    // Only an IPv6 literal differs: from its "[" to the first "]", which
    // may stand before or after the port's ":".
    Require(expected->starts_with('[') && host->ends_with(']') && host->find(']') == host->size() - 1);
    Require(host->starts_with(*expected) || expected->starts_with(*host));
  }

  // Discovery of "tsrv", bound as the proxy, over the one-server connection.
  struct OneServer : Surroundings {
    const std::vector<ldap::Entry>* entries;
    explicit OneServer(const std::vector<ldap::Entry>* e) : entries(e) {}
    Result<LocalServer> DeriveServer() override { return Fail("discovery runs no Init"); }
    Result<ServerCxt> ServerContext() override { return ServerCxt{"tsrv", ".CN=tsrv.O=acme.T=T."}; }
    Result<ProxyCreds> ProxyCredentials() override { return ProxyCreds{"cn=proxy", "pw"}; }
    Result<tls::Settings> PrepareTls(const std::optional<std::string>&) override { return tls::Settings{}; }
    Result<std::unique_ptr<ldap::Conn>> Connect(const std::string&, const std::string&, const std::string&,
                                                const tls::Settings&) override {
      return std::make_unique<OneServerConn>(*entries);
    }
    void Sleep(int) override {}
  } env(&entries);
  // What the search mode prints.
  auto answer = DiscoverTelemetryWith(env);
  Require(answer.has_value());
  if (!answer->empty()) {
    Require(answer->ends_with(":19000"));
    Require(IsHost(std::string_view(*answer).substr(0, answer->size() - 6)));
  }
  Require(*answer == (host->empty() ? "" : *host + ":19000"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckHost(input);
  CheckSearch(input);
  return 0;
}
