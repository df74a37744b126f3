// Discovery's unit tests over a directory tree in memory: the walk up to the
// nearest registration, the registered server's address and the host check,
// and the failures before the walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/credentials.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/surroundings.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sequential_conn.hpp"

namespace zt::zentari {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A directory tree in memory that answers base-object searches the way a
// directory does for the two filters discovery sends: an entry that exists but
// does not match the filter gives no entry; a missing base gives 32.
class FakeTree : public zt::testing::SequentialConn {
 public:
  struct Node {
    std::string object_class;
    std::map<std::string, std::vector<std::string>> attributes;
  };

  FakeTree& Add(const std::string& dn, std::string object_class,
                std::map<std::string, std::vector<std::string>> attributes = {}) {
    nodes_[dn] = Node{std::move(object_class), std::move(attributes)};
    return *this;
  }

  Status StartTLS(const tls::Settings&) override { return {}; }
  Status Bind(std::string_view, std::string_view) override { return {}; }
  Status Modify(std::string_view, const std::vector<ldap::Change>&) override { return Fail("unused"); }
  Status Close() override { return {}; }

  Result<std::vector<ldap::Entry>> Search(const ldap::SearchRequest& request) override {
    searched.push_back(request.base);
    auto node = nodes_.find(request.base);
    if (node == nodes_.end())
      return Fail(Error::Ldap(32, "LDAP Result Code 32 \"No Such Object\": no such entry " + request.base));
    static const std::set<std::string> containers = {"Organization", "OrganizationalUnit", "Country",
                                                     "Locality", "Domain"};
    bool container_filter = request.filter.starts_with("(|");
    bool matches = container_filter ? containers.contains(node->second.object_class)
                                    : node->second.object_class == "SornServer";
    if (!matches) return std::vector<ldap::Entry>{};
    ldap::Entry entry{request.base, {}};
    for (const auto& name : request.attributes) {
      auto attr = node->second.attributes.find(name);
      if (attr != node->second.attributes.end()) entry.attributes.push_back({name, attr->second});
    }
    return std::vector<ldap::Entry>{entry};
  }

  std::vector<std::string> searched;

 private:
  std::map<std::string, Node> nodes_;
};

constexpr char kFullName[] = ".CN=srv1.OU=servers.OU=site.O=acme.T=ACME.";

FakeTree BaseTree() {
  FakeTree tree;
  tree.Add("O=acme", "Organization")
      .Add("OU=site,O=acme", "OrganizationalUnit")
      .Add("OU=servers,OU=site,O=acme", "OrganizationalUnit")
      .Add("CN=srv1,OU=servers,OU=site,O=acme", "SornServer",
           {{"networkAddress", {"9#10.1.2.2", "13#ldap://10.1.2.2:389"}}})
      .Add("CN=tsrv,O=acme", "SornServer", {{"networkAddress", {"13#ldap://10.1.2.3:389"}}});
  return tree;
}

struct Outcome {
  Result<std::string> answer;
  std::vector<std::string> log;
};

// Discovery's surroundings as srv1.acme.test of kFullName, bound as the
// proxy, with TLS settings that hold nothing (the fake connections need
// none) and no directory; a test overrides what it needs.
class FakeSurroundings : public Surroundings {
 public:
  Result<LocalServer> DeriveServer() override { return Fail("discovery runs no Init"); }
  Result<ServerCxt> ServerContext() override { return ServerCxt{"srv1.acme.test", kFullName}; }
  Result<ProxyCreds> ProxyCredentials() override { return ProxyCreds{"cn=proxy,o=acme", "pw"}; }
  Result<tls::Settings> PrepareTls(const std::optional<std::string>&) override { return tls::Settings{}; }
  Result<std::unique_ptr<ldap::Conn>> Connect(const std::string&, const std::string&, const std::string&,
                                              const tls::Settings&) override {
    return Fail("no directory");
  }
  void Sleep(int) override {}
};

// A connection that forwards to a shared tree.
struct Forward : zt::testing::SequentialConn {
  FakeTree* tree;
  explicit Forward(FakeTree* t) : tree(t) {}
  Status StartTLS(const tls::Settings& s) override { return tree->StartTLS(s); }
  Status Bind(std::string_view u, std::string_view p) override { return tree->Bind(u, p); }
  Result<std::vector<ldap::Entry>> Search(const ldap::SearchRequest& r) override { return tree->Search(r); }
  Status Modify(std::string_view d, const std::vector<ldap::Change>& c) override {
    return tree->Modify(d, c);
  }
  Status Close() override { return {}; }
};

Outcome Discover(FakeTree& tree) {
  testing::LogCapture capture;
  struct ToTree : FakeSurroundings {
    FakeTree* tree;
    explicit ToTree(FakeTree* t) : tree(t) {}
    Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& host, const std::string& user,
                                                const std::string&, const tls::Settings&) override {
      EXPECT_EQ(host, "srv1.acme.test");
      EXPECT_EQ(user, "cn=proxy,o=acme");
      return std::make_unique<Forward>(tree);
    }
  } env(&tree);
  auto answer = DiscoverTelemetryWith(env);
  return {answer, capture.Lines()};
}

std::string NotFound(const std::string& ctx) {
  return "Attribute telemetry-server-info not found, ctx " + ctx;
}

TEST(DiscoverTelemetry, WalksUpToTheNearestRegistration) {
  struct Case {
    const char* name;
    std::vector<std::string> registered_at;
    std::vector<std::string> log;
  } cases[] = {
      {"own container",
       {"OU=servers,OU=site,O=acme", "O=acme"},
       {NotFound("CN=srv1,OU=servers,OU=site,O=acme"), "Telemetry server CN=tsrv,O=acme",
        "Telemetry server 10.1.2.3", "Telemetry server 10.1.2.3:19000"}},
      {"only the organisation at the top",
       {"O=acme"},
       {NotFound("CN=srv1,OU=servers,OU=site,O=acme"), NotFound("OU=servers,OU=site,O=acme"),
        NotFound("OU=site,O=acme"), "Telemetry server CN=tsrv,O=acme", "Telemetry server 10.1.2.3",
        "Telemetry server 10.1.2.3:19000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree = BaseTree();
    for (const auto& dn : c.registered_at)
      tree.Add(dn, dn == "O=acme" ? "Organization" : "OrganizationalUnit",
               {{"telemetry-server-info", {"CN=tsrv,O=acme"}}});
    Outcome got = Discover(tree);
    ASSERT_TRUE(got.answer) << got.answer.error().text();
    EXPECT_EQ(*got.answer, "10.1.2.3:19000");
    EXPECT_THAT(got.log, ElementsAreArray(c.log));
  }
}

TEST(DiscoverTelemetry, NoRegistrationAnywhereReturnsTheTopmostError) {
  FakeTree tree = BaseTree();
  Outcome got = Discover(tree);
  ASSERT_FALSE(got.answer);
  const auto* not_found = got.answer.error().Detail<AttributeNotFound>();
  ASSERT_NE(not_found, nullptr);
  EXPECT_EQ(not_found->ctx, "O=acme");
  EXPECT_EQ(not_found->attribute, "telemetry-server-info");
  EXPECT_THAT(got.log, ElementsAre(NotFound("CN=srv1,OU=servers,OU=site,O=acme"),
                                   NotFound("OU=servers,OU=site,O=acme"), NotFound("OU=site,O=acme"),
                                   NotFound("O=acme")));
}

// The levels' searches go out before their answers are read: those of a
// real tree all at once, those of a name thousands of levels deep (whose
// bases repeat it level after level) never more than kWalkBasesAhead bytes
// of bases ahead of the answers. Every level is asked once, in order.
TEST(DiscoverTelemetry, AsksAheadAtMostAMebibyteOfBases) {
  // The bytes of bases asked for and not yet answered or dropped, kept
  // apart from the connection, which the walk ends and destroys.
  struct Counts {
    size_t ahead = 0, most_ahead = 0, sent_before_first_wait = 0;
    bool waited = false;
    std::map<int, size_t> sizes;
  };
  struct Counting : zt::testing::SequentialConn {
    FakeTree* tree;
    Counts* counts;
    Counting(FakeTree* t, Counts* c) : tree(t), counts(c) {}
    Result<int> SendSearch(const ldap::SearchRequest& r) override {
      auto id = SequentialConn::SendSearch(r);
      counts->sizes[*id] = r.base.size();
      counts->ahead += r.base.size();
      counts->most_ahead = std::max(counts->most_ahead, counts->ahead);
      if (!counts->waited) ++counts->sent_before_first_wait;
      return id;
    }
    Result<std::vector<ldap::Entry>> WaitSearch(int id) override {
      counts->waited = true;
      counts->ahead -= counts->sizes[id];
      return SequentialConn::WaitSearch(id);
    }
    void Discard(int id) override {
      counts->ahead -= counts->sizes[id];
      SequentialConn::Discard(id);
    }
    Status StartTLS(const tls::Settings&) override { return {}; }
    Status Bind(std::string_view, std::string_view) override { return {}; }
    Result<std::vector<ldap::Entry>> Search(const ldap::SearchRequest& r) override { return tree->Search(r); }
    Status Modify(std::string_view, const std::vector<ldap::Change>&) override { return Fail("unused"); }
    Status Close() override { return {}; }
  };
  constexpr size_t kDeepLevels = 2000;
  std::string deep_name = ".CN=srv1.";
  for (size_t i = 0; i < kDeepLevels; ++i) deep_name += "OU=a.";
  deep_name += "O=acme.T=ACME.";
  struct Case {
    std::string full_name;
    size_t levels;
    bool all_at_once;
  } cases[] = {{kFullName, 4, true}, {deep_name, kDeepLevels + 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    FakeTree tree;
    tree.Add("O=acme", "Organization", {{"telemetry-server-info", {"CN=tsrv,O=acme"}}})
        .Add("CN=tsrv,O=acme", "SornServer", {{"networkAddress", {"13#ldap://10.1.2.3:389"}}});
    Counts counts;
    testing::LogCapture capture;
    struct Deep : FakeSurroundings {
      std::string full_name;
      FakeTree* tree;
      Counts* counts;
      Deep(std::string name, FakeTree* t, Counts* c) : full_name(std::move(name)), tree(t), counts(c) {}
      Result<ServerCxt> ServerContext() override { return ServerCxt{"srv1.acme.test", full_name}; }
      Result<std::unique_ptr<ldap::Conn>> Connect(const std::string&, const std::string&, const std::string&,
                                                  const tls::Settings&) override {
        return std::make_unique<Counting>(tree, counts);
      }
    } env(c.full_name, &tree, &counts);
    auto answer = DiscoverTelemetryWith(env);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "10.1.2.3:19000");
    ASSERT_EQ(tree.searched.size(), c.levels + 1);  // and the registered server's address
    EXPECT_EQ(tree.searched[c.levels - 1], "O=acme");
    for (size_t level = 1; level < c.levels; ++level)
      ASSERT_TRUE(tree.searched[level - 1].ends_with("," + tree.searched[level])) << level;
    if (c.all_at_once) {
      EXPECT_EQ(counts.sent_before_first_wait, c.levels);
    } else {
      EXPECT_GT(counts.most_ahead, kWalkBasesAhead / 2);
      EXPECT_LE(counts.most_ahead, kWalkBasesAhead + tree.searched.front().size());
    }
  }
}

TEST(DiscoverTelemetry, ALevelThatFailsIsLoggedAndSkipped) {
  // OU=site is missing from this directory: its search fails with 32.
  FakeTree sparse;
  sparse.Add("O=acme", "Organization", {{"telemetry-server-info", {"CN=tsrv,O=acme"}}})
      .Add("OU=servers,OU=site,O=acme", "OrganizationalUnit")
      .Add("CN=srv1,OU=servers,OU=site,O=acme", "SornServer")
      .Add("CN=tsrv,O=acme", "SornServer", {{"networkAddress", {"13#ldap://10.1.2.3:389"}}});
  Outcome got = Discover(sparse);
  ASSERT_TRUE(got.answer);
  EXPECT_EQ(got.log[2], "LDAP Result Code 32 \"No Such Object\": no such entry OU=site,O=acme");
  EXPECT_EQ(*got.answer, "10.1.2.3:19000");
}

TEST(DiscoverTelemetry, AFailedAddressSearchEndsTheWalk) {
  struct Case {
    const char* name;
    const char* registered;  // what OU=servers carries
    std::string error;
  } cases[] = {
      {"registered DN names no entry", "CN=gone,O=acme",
       "LDAP Result Code 32 \"No Such Object\": no such entry CN=gone,O=acme"},
      {"registered DN names a container", "OU=site,O=acme", "Updated entry networkAddress not found\n"},
      {"server object without addresses", "CN=bare,O=acme", "Updated entry networkAddress not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree = BaseTree();
    tree.Add("CN=bare,O=acme", "SornServer")
        .Add("OU=servers,OU=site,O=acme", "OrganizationalUnit", {{"telemetry-server-info", {c.registered}}})
        .Add("O=acme", "Organization", {{"telemetry-server-info", {"CN=tsrv,O=acme"}}});
    Outcome got = Discover(tree);
    ASSERT_FALSE(got.answer);
    EXPECT_EQ(got.answer.error().text(), c.error);
    // The command has nothing to add: the failure was logged here.
    EXPECT_TRUE(got.answer.error().logged);
    EXPECT_THAT(got.log, ElementsAre(NotFound("CN=srv1,OU=servers,OU=site,O=acme"),
                                     std::string("Telemetry server ") + c.registered, "Telemetry server ",
                                     "Telemetry server error " + c.error.substr(0, c.error.find('\n'))));
    // The levels above the failing one were never searched.
    EXPECT_EQ(tree.searched.back(), c.registered);
  }
}

TEST(SearchNwAddress, PicksTheHostOfTheFirstUrlValue) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> values;
    std::string host;
  } cases[] = {
      {{"13#ldap://10.1.2.3:389"}, "10.1.2.3"},
      {{"1\0003\000#\000l\000d\000a\000p\000:\000/\000/\000h\000o\000s\000t\0001\000:\0003\0008\0009"s},
       "host1"},
      {{"13#ldaps://10.1.2.3:636"}, ""},
      {{"13#ldap:10.1.2.3"}, "10.1.2.3"},
      {{"9#10.0.0.1", "13#ldap://first:389", "13#ldap://second:389"}, "first"},
      {{"13#ldap://10.1.2.3/", "13#ldap://later:389"}, ""},
      {{"9#10.0.0.1", "1#IPX"}, ""},
      {{"13#ldap://[2001:db8::1]:389"}, "[2001:db8::1]"},
      {{"13#ldap://name.example"}, "name.example"},
      {{"13#ldap:"}, ""},
  };
  for (const auto& c : cases) {
    FakeTree tree;
    tree.Add("CN=t,O=x", "SornServer", {{"networkAddress", c.values}});
    auto host = GetNetworkAddress(tree, "CN=t,O=x");
    ASSERT_TRUE(host) << c.values.front();
    EXPECT_EQ(*host, c.host) << c.values.front();
  }
}

// Only a host may reach the answer, by its grammar: a name of labels, an
// IPv4 address in its one dotted-decimal form, or a bracketed IPv6 address,
// each an address a server can hold. Any other host of the first URL-type
// value gives no address, and the value is logged as the directory holds it.
TEST(SearchNwAddress, TakesOnlyAHostFromTheFirstUrlValue) {
  using namespace std::string_literals;
  const std::string longest_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(61, 'd');
  struct Case {
    std::vector<std::string> values;
    std::string host;
    std::vector<std::string> log;
  };
  // A host as a directory holds it, behind the prefix and before the port.
  auto accepted = [](const std::string& host) { return Case{{"13#ldap://" + host + ":389"}, host, {}}; };
  auto refused = [](const std::string& host) {
    std::string value = "13#ldap://" + host + ":389";
    return Case{{value}, "", {"Telemetry server address rejected: " + value}};
  };
  const Case cases[] = {
      // Names and addresses directories hold
      accepted("telemetry-01.corp.example"),
      accepted("tsrv"),
      accepted("[2001:db8::5]"),
      accepted("srv-1.lab_2.acme.example"),
      accepted("_ldap.SRV1.example"),
      accepted("3com.example"),
      accepted(std::string(63, 'a') + ".example"),
      accepted(longest_name),
      accepted("10.1.2.3"),
      accepted("1.0.0.0"),
      accepted("223.255.255.255"),
      accepted("240.0.0.1"),
      accepted("255.255.255.254"),
      accepted("127.0.0.1"),
      accepted("[64:ff9b::10.1.2.3]"),
      {{"13#ldap://[::1]"}, "[::1]", {}},
      // Other spellings of an IPv4 address: the resolver reads every one of
      // them as 127.0.0.1 (or 1.0.0.2), the text says otherwise
      refused("0177.0.0.1"),
      refused("2130706433"),
      refused("127.1"),
      refused("1.2.3"),
      refused("0x7f000001"),
      refused("0X7f000001"),
      refused("1.0x2"),
      refused("1.0X2"),
      refused("01.2.3.4"),
      refused("1.2.3.4.5"),
      // Impossible addresses, and addresses no server holds
      refused("999.999.999.999"),
      refused("256.1.1.1"),
      refused("0.0.0.0"),
      refused("0.1.2.3"),
      refused("255.255.255.255"),
      refused("224.0.0.1"),
      refused("239.255.255.255"),
      refused("[::]"),
      refused("[ff02::1]"),
      refused("[::ffff:127.0.0.1]"),
      refused("[::ffff:10.1.2.3]"),
      refused("[::10.1.2.3]"),
      // Names outside the grammar; a final dot is an empty label
      refused(".."),
      refused("a..b"),
      refused(".tsrv"),
      refused("tsrv."),
      refused(std::string(64, 'a') + ".example"),
      refused(longest_name + "e"),
      refused("-oProxyCommand=x"),
      refused("srv1.-lab"),
      refused("srv-"),
      refused("srv1%0a"),
      refused("srv1 .acme"),
      refused("srv1;id"),
      refused("$(id)"),
      refused("h\xc3\xa9te"),
      refused("[fe80::1%eth0]"),
      refused("[10.1.2.3]"),
      refused("[]"),
      refused("[ ::1]"),
      {{"13#ldap://srv1\x7f:389"}, "", {"Telemetry server address rejected: 13#ldap://srv1\\x7f:389"}},
      {{"13#ldap://\x1b]0;owned\a\x1b[2J 10.0.0.5\nEVIL=1 # :389"},
       "",
       {"Telemetry server address rejected: 13#ldap://\\x1b]0;owned\\x07\\x1b[2J 10.0.0.5\\nEVIL=1 # :389"}},
      {{"13#ldap://[2001:db8::1"}, "", {"Telemetry server address rejected: 13#ldap://[2001:db8::1"}},
      // NUL bytes are dropped before the host is taken, and logged as held
      {{"13#ldap://a\0 b:389"s}, "", {"Telemetry server address rejected: 13#ldap://a\\x00 b:389"}},
      // The first URL-type value decides, even when a later one is usable
      {{"9#10.0.0.1", "13#ldap://bad host:389", "13#ldap://good:389"},
       "",
       {"Telemetry server address rejected: 13#ldap://bad host:389"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.back());
    FakeTree tree;
    tree.Add("CN=t,O=x", "SornServer", {{"networkAddress", c.values}});
    testing::LogCapture capture;
    auto host = GetNetworkAddress(tree, "CN=t,O=x");
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, c.host);
    EXPECT_EQ(capture.Lines(), c.log);
  }
}

// What the registered server's address makes of the answer, with the whole
// log of the walk. An address that would have written escape sequences and a
// second line to the terminal of whoever ran the search gives the empty
// answer (status 2 at the command), as a server without a URL-type address
// does, and the log says why.
TEST(DiscoverTelemetry, AnswerFromTheRegisteredServersAddress) {
  const std::vector<std::string> below_top = {NotFound("CN=srv1,OU=servers,OU=site,O=acme"),
                                              NotFound("OU=servers,OU=site,O=acme"),
                                              NotFound("OU=site,O=acme")};
  struct Case {
    const char* name;
    std::string address;     // the registered server's one networkAddress value
    bool registered_at_top;  // at O=acme; else at the server's own container
    std::string answer;
    std::vector<std::string> log;  // after the not-found lines of the levels below
  } cases[] = {
      {"an address that is no host",
       "13#ldap://\x1b]0;owned\a\x1b[2J 10.0.0.5\nEVIL=1 # :389",
       false,
       "",
       {"Telemetry server CN=tsrv,O=acme",
        "Telemetry server address rejected: 13#ldap://\\x1b]0;owned\\x07\\x1b[2J 10.0.0.5\\nEVIL=1 # :389",
        "Telemetry server "}},
      {"no URL-type address",
       "9#10.1.2.3",
       true,
       "",
       {"Telemetry server CN=tsrv,O=acme", "Telemetry server "}},
      {"an IPv6 address keeps its brackets",
       "13#ldap://[2001:db8::1]:389",
       true,
       "[2001:db8::1]:19000",
       {"Telemetry server CN=tsrv,O=acme", "Telemetry server [2001:db8::1]",
        "Telemetry server [2001:db8::1]:19000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree = BaseTree();
    tree.Add("CN=tsrv,O=acme", "SornServer", {{"networkAddress", {c.address}}});
    if (c.registered_at_top)
      tree.Add("O=acme", "Organization", {{"telemetry-server-info", {"CN=tsrv,O=acme"}}});
    else
      tree.Add("OU=servers,OU=site,O=acme", "OrganizationalUnit",
               {{"telemetry-server-info", {"CN=tsrv,O=acme"}}});
    Outcome got = Discover(tree);
    ASSERT_TRUE(got.answer) << got.answer.error().text();
    EXPECT_EQ(*got.answer, c.answer);
    std::vector<std::string> log(below_top.begin(), below_top.begin() + (c.registered_at_top ? 3 : 1));
    log.insert(log.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(got.log, log);
  }
}

TEST(DiscoverTelemetry, FailuresBeforeTheWalk) {
  {
    testing::LogCapture capture;
    struct NoConfiguration : FakeSurroundings {
      Result<ServerCxt> ServerContext() override { return Fail("no conf"); }
    } env;
    auto got = DiscoverTelemetryWith(env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "no conf");
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_FALSE(got.error().logged);
  }
  {
    testing::LogCapture capture;
    struct Refused : FakeSurroundings {
      Result<std::unique_ptr<ldap::Conn>> Connect(const std::string&, const std::string&, const std::string&,
                                                  const tls::Settings&) override {
        return Fail(Error::Ldap(49, "LDAP Result Code 49 \"Invalid Credentials\": "));
      }
    } env;
    auto got = DiscoverTelemetryWith(env);
    ASSERT_FALSE(got);
    EXPECT_THAT(capture.Lines(),
                ElementsAre("Error getting ldap connection  LDAP Result Code 49 \"Invalid Credentials\": "));
    EXPECT_TRUE(got.error().logged);
  }
}

// The connection's preparation runs beside the credential tool: each sees the
// other running (a run one after the other would see its wait time out), and
// it is over before the connection is made, or before a failed credential
// fetch is reported.
TEST(DiscoverTelemetry, PreparationRunsBesideTheCredentialsAndEndsFirst) {
  struct Racing : FakeSurroundings {
    explicit Racing(bool fail) : creds_fail(fail) {
      tree.Add("O=acme", "Organization", {{"telemetry-server-info", {"CN=tsrv,O=acme"}}});
    }
    Result<ProxyCreds> ProxyCredentials() override {
      fetching.set_value();
      fetch_saw_prepare = preparing_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      if (creds_fail) return Fail(Error::Plain("exit status 3"));
      return ProxyCreds{"cn=proxy,o=acme", "pw"};
    }
    Result<tls::Settings> PrepareTls(const std::optional<std::string>&) override {
      // A signal for the process must reach the thread that waits for the
      // credential tool, never this one.
      sigset_t mask;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      EXPECT_TRUE(sigismember(&mask, SIGCHLD));
      EXPECT_TRUE(sigismember(&mask, SIGTERM));
      preparing.set_value();
      prepare_saw_fetch = fetching_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      // Still at work for a while after the credentials are in.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      prepared = true;
      return tls::Settings{nullptr, "made beside the credentials"};
    }
    Result<std::unique_ptr<ldap::Conn>> Connect(const std::string&, const std::string&, const std::string&,
                                                const tls::Settings& settings) override {
      connected = true;
      EXPECT_TRUE(prepared);
      // The connection is held to what was prepared.
      EXPECT_EQ(settings.server_name, "made beside the credentials");
      return std::make_unique<FakeTree>(tree);
    }

    bool creds_fail;
    std::promise<void> preparing, fetching;
    std::shared_future<void> preparing_seen = preparing.get_future().share();
    std::shared_future<void> fetching_seen = fetching.get_future().share();
    std::atomic<bool> prepare_saw_fetch{false}, fetch_saw_prepare{false}, prepared{false};
    bool connected = false;
    FakeTree tree = BaseTree();
  };
  for (bool creds_fail : {false, true}) {
    SCOPED_TRACE(creds_fail);
    Racing env(creds_fail);
    testing::LogCapture capture;
    auto got = DiscoverTelemetryWith(env);
    EXPECT_TRUE(env.prepared);
    EXPECT_TRUE(env.prepare_saw_fetch);
    EXPECT_TRUE(env.fetch_saw_prepare);
    EXPECT_EQ(env.connected, !creds_fail);
    if (creds_fail) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "exit status 3");
      EXPECT_TRUE(capture.Lines().empty());
      EXPECT_FALSE(got.error().logged);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "10.1.2.3:19000");
    }
  }
}

}  // namespace
}  // namespace zt::zentari
