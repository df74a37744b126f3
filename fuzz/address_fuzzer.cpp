// Feeds arbitrary network-address values, as a directory might hold them, to
// the address picking of discovery: the input split at 0xFF bytes is the
// list of values of the registered server's "networkAddress", and a 0xFE
// byte starts a second entry. Besides crashes it checks the answer against
// the rule as the directory's administrators know it: NUL bytes removed, the
// first value of at least 8 bytes that begins with "13#ldap:", split at ":",
// the text after the last "/" of the second piece. The one exception is an
// IPv6 literal, which keeps its brackets (and the colons inside them). The
// whole discovery then answers that host with ":19000", or nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "require.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/credentials.hpp"
#include "telemetry/zentari/discover.hpp"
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

void CheckHost(std::string_view data) {
  // The host of one value, which the caller has checked to begin with the prefix.
  std::string value = std::string(kPrefix) + std::string(data);
  std::string host = UrlAddressHost(value);
  Require(value.find(host) != std::string::npos);
}

void CheckSearch(std::string_view data) {
  auto entries = EntriesOf(data);
  OneServerConn conn(entries);
  auto host = GetNetworkAddress(conn, kServerDN);
  Require(host.has_value());
  Require(host->find('\0') == std::string::npos);
  auto expected = Expected(entries);
  if (!expected) {
    Require(host->empty());
  } else if (*host != *expected) {
    // Only an IPv6 literal differs: from its "[" to the first "]", which
    // may stand before or after the port's ":".
    Require(expected->starts_with('[') && host->ends_with(']') && host->find(']') == host->size() - 1);
    Require(host->starts_with(*expected) || expected->starts_with(*host));
  }

  std::string answer_host = *host;
  DiscoverEnv env{[] {
                    return Result<ServerCxt>(ServerCxt{"tsrv", ".CN=tsrv.O=acme.T=T."});
                  },
                  [] {
                    return Result<ProxyCreds>(ProxyCreds{"cn=proxy", "pw"});
                  },
                  nullptr,
                  [&](const std::string&, const std::string&, const std::string&, const Result<tls::Settings>&) {
                    return Result<std::unique_ptr<ldap::Conn>>(std::make_unique<OneServerConn>(entries));
                  }};
  auto answer = DiscoverTelemetryWith(env);
  Require(answer.has_value());
  Require(answer_host.empty() ? answer->empty() : *answer == answer_host + ":19000");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckHost(input);
  CheckSearch(input);
  return 0;
}
