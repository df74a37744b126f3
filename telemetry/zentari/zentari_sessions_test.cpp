// The directory package over real connections to the fake directory: the
// walk of discovery sends the searches of all its levels before it reads any
// answer, and logs exactly what it logs one level at a time; and every
// operation ends the session it opened with an unbind, whether it succeeded
// or failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "telemetry/ldap/messages.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/credentials.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/zentari.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/package_fixture.hpp"

namespace zt::zentari {
namespace {

using ::testing::ElementsAreArray;
using zt::testing::FakeDirectory;
using zt::testing::LdapRequest;
using Session = FakeDirectory::Session;
using namespace std::chrono_literals;

constexpr char kAdmin[] = "cn=admin,o=acme";
constexpr char kFullName[] = ".CN=srv1.OU=servers.OU=site.O=acme.T=ACME.";
const std::vector<std::string> kLevels = {"CN=srv1,OU=servers,OU=site,O=acme", "OU=servers,OU=site,O=acme",
                                          "OU=site,O=acme", "O=acme"};
// Long enough for a busy machine; a walk that waited for each answer before
// sending the next search would meet it, since the directory below holds
// every answer until all the levels have been asked.
const ldap::Limits kLimits{5s, 5s, 5s};

// A directory tree that answers base-object searches as a directory does for
// the two filters discovery sends (told apart by the attribute asked for): an
// entry of another class gives no entry, a missing base gives 32.
struct Tree {
  struct Node {
    std::string object_class;
    std::map<std::string, std::vector<std::string>> attributes;
  };
  std::map<std::string, Node> nodes;

  // Answers `r`, which need not be the request the session is serving.
  void Answer(const LdapRequest& r, Session& s) const {
    auto node = nodes.find(r.dn);
    if (node == nodes.end())
      return s.Send(
          zt::testing::ResultMessage(r.message_id, ldap::kSearchResultDone, 32, "no such entry " + r.dn));
    bool server_search = r.attributes == std::vector<std::string>{"networkAddress"};
    bool container = node->second.object_class != "SornServer";
    if (server_search != container) {
      std::vector<ldap::Attribute> found;
      for (const auto& name : r.attributes) {
        auto attribute = node->second.attributes.find(name);
        if (attribute != node->second.attributes.end()) found.push_back({name, attribute->second});
      }
      s.Send(zt::testing::EntryMessage(r.message_id, r.dn, found));
    }
    s.Send(zt::testing::ResultMessage(r.message_id, ldap::kSearchResultDone, 0));
  }
};

Tree BaseTree() {
  Tree tree;
  tree.nodes = {
      {"O=acme", {"Organization", {}}},
      {"OU=site,O=acme", {"OrganizationalUnit", {}}},
      {"OU=servers,OU=site,O=acme", {"OrganizationalUnit", {}}},
      {"CN=srv1,OU=servers,OU=site,O=acme", {"SornServer", {{"networkAddress", {"13#ldap://10.1.2.2:389"}}}}},
      {"CN=tsrv,O=acme", {"SornServer", {{"networkAddress", {"13#ldap://10.1.2.3:389"}}}}},
      {"CN=other,O=acme", {"SornServer", {{"networkAddress", {"13#ldap://10.9.9.9:389"}}}}},
      {"CN=bare,O=acme", {"SornServer", {}}},
  };
  return tree;
}

void Register(Tree& tree, const std::string& container, const std::string& server) {
  tree.nodes.at(container).attributes["telemetry-server-info"] = {server};
}

// The package's operations against the fake directory over TLS.
class DirectorySessionTest : public zt::testing::PackageFixture {
 protected:
  DirectorySessionTest() : PackageFixture(kLimits) {}

  Result<std::string> Discover(const FakeDirectory& directory) const {
    return DiscoverIn(directory, kFullName);
  }
};

// --- Pipelined discovery ---

std::string NotFound(const std::string& ctx) {
  return "Attribute telemetry-server-info not found, ctx " + ctx;
}

// The directory's side of a walk: what arrived and what was answered, in
// order. It holds its answers to the level searches until all of them have
// arrived, then gives them in `reversed` order or in walk order; later
// searches are answered at once.
class HoldingDirectory {
 public:
  HoldingDirectory(Tree tree, bool reversed) : tree_(std::move(tree)), reversed_(reversed) {}

  void Serve(const LdapRequest& r, Session& s) {
    std::lock_guard lock(mutex_);
    if (r.op != ldap::kSearchRequest) return FakeDirectory::Answer(r, s);
    events_.push_back("asked " + r.dn);
    if (held_.size() == kLevels.size()) return AnswerNow(r, s);
    held_.push_back(r);
    if (held_.size() < kLevels.size()) return;
    if (reversed_) std::reverse(held_.begin(), held_.end());
    for (const auto& level : held_) AnswerNow(level, s);
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void AnswerNow(const LdapRequest& r, Session& s) {
    events_.push_back("answered " + r.dn);
    tree_.Answer(r, s);
  }

  Tree tree_;
  bool reversed_;
  mutable std::mutex mutex_;
  std::vector<LdapRequest> held_;
  std::vector<std::string> events_;
};

TEST_F(DirectorySessionTest, DiscoveryAsksEveryLevelAtOnceAndLogsAsTheWalkAlwaysHas) {
  const std::string k32 = "LDAP Result Code 32 \"No Such Object\": no such entry ";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> registrations;  // container, server
    std::vector<std::string> missing;                                // entries taken out of the tree
    std::string answer;                                              // or the error's text
    bool succeeds;
    std::vector<std::string> log;  // after "ldap admin bind succeeded"
  } cases[] = {
      // The levels above are asked too, but what they hold is never used or logged.
      {"own container",
       {{"OU=servers,OU=site,O=acme", "CN=tsrv,O=acme"}, {"O=acme", "CN=other,O=acme"}},
       {},
       "10.1.2.3:19000",
       true,
       {NotFound(kLevels[0]), "Telemetry server CN=tsrv,O=acme", "Telemetry server 10.1.2.3",
        "Telemetry server 10.1.2.3:19000"}},
      {"only the organisation at the top",
       {{"O=acme", "CN=tsrv,O=acme"}},
       {},
       "10.1.2.3:19000",
       true,
       {NotFound(kLevels[0]), NotFound(kLevels[1]), NotFound(kLevels[2]), "Telemetry server CN=tsrv,O=acme",
        "Telemetry server 10.1.2.3", "Telemetry server 10.1.2.3:19000"}},
      {"no registration anywhere",
       {},
       {},
       NotFound("O=acme"),
       false,
       {NotFound(kLevels[0]), NotFound(kLevels[1]), NotFound(kLevels[2]), NotFound(kLevels[3])}},
      {"a level that fails is logged and skipped",
       {{"O=acme", "CN=tsrv,O=acme"}},
       {"OU=site,O=acme"},
       "10.1.2.3:19000",
       true,
       {NotFound(kLevels[0]), NotFound(kLevels[1]), k32 + "OU=site,O=acme", "Telemetry server CN=tsrv,O=acme",
        "Telemetry server 10.1.2.3", "Telemetry server 10.1.2.3:19000"}},
      {"the registered DN names no entry",
       {{"OU=servers,OU=site,O=acme", "CN=gone,O=acme"}, {"O=acme", "CN=tsrv,O=acme"}},
       {},
       k32 + "CN=gone,O=acme",
       false,
       {NotFound(kLevels[0]), "Telemetry server CN=gone,O=acme", "Telemetry server ",
        "Telemetry server error " + k32 + "CN=gone,O=acme"}},
      {"the registered server has no address",
       {{"OU=site,O=acme", "CN=bare,O=acme"}},
       {},
       "Updated entry networkAddress not found\n",
       false,
       {NotFound(kLevels[0]), NotFound(kLevels[1]), "Telemetry server CN=bare,O=acme", "Telemetry server ",
        "Telemetry server error Updated entry networkAddress not found"}},
  };
  for (const auto& c : cases) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (reversed ? ", answered top level first" : ", answered in walk order"));
      Tree tree = BaseTree();
      for (const auto& [container, server] : c.registrations) Register(tree, container, server);
      for (const auto& dn : c.missing) tree.nodes.erase(dn);
      HoldingDirectory holding(tree, reversed);
      FakeDirectory directory([&](const LdapRequest& r, Session& s) { holding.Serve(r, s); }, Identity());
      zt::testing::LogCapture log;

      auto answer = Discover(directory);

      ASSERT_EQ(answer.has_value(), c.succeeds) << (answer ? *answer : answer.error().text());
      EXPECT_EQ(answer ? *answer : answer.error().text(), c.answer);
      std::vector<std::string> expected_log = {"ldap admin bind succeeded"};
      expected_log.insert(expected_log.end(), c.log.begin(), c.log.end());
      EXPECT_THAT(log.Lines(), ElementsAreArray(expected_log));
      // Every level was asked, in walk order, before the first answer left.
      auto events = holding.events();
      ASSERT_GT(events.size(), kLevels.size());
      for (size_t level = 0; level < kLevels.size(); ++level)
        EXPECT_EQ(events[level], "asked " + kLevels[level]);
      EXPECT_THAT(events[kLevels.size()], ::testing::StartsWith("answered "));
    }
  }
}

// --- The end of every session ---

TEST_F(DirectorySessionTest, EveryOperationEndsItsSessionWithAnUnbind) {
  using Operation = std::function<bool(const FakeDirectory&)>;
  auto refuse = [](int op, int code) {
    return [op, code](const LdapRequest& r, Session& s) {
      if (r.op == op) return s.Reply(code, "refused");
      FakeDirectory::Answer(r, s);
    };
  };
  Tree registered = BaseTree();
  Register(registered, "O=acme", "CN=tsrv,O=acme");
  const Tree unregistered = BaseTree();
  struct Case {
    const char* name;
    FakeDirectory::Script script;
    Operation operation;  // true when it succeeded
    bool succeeds;
  } cases[] = {
      {"a search that finds the server",
       [&](const LdapRequest& r, Session& s) {
         if (r.op != ldap::kSearchRequest) return FakeDirectory::Answer(r, s);
         registered.Answer(r, s);
       },
       [this](const FakeDirectory& d) { return Discover(d).has_value(); }, true},
      {"a search that finds no registration",
       [&](const LdapRequest& r, Session& s) {
         if (r.op != ldap::kSearchRequest) return FakeDirectory::Answer(r, s);
         unregistered.Answer(r, s);
       },
       [this](const FakeDirectory& d) { return Discover(d).has_value(); }, false},
      {"a search whose bind is refused", refuse(ldap::kBindRequest, 49),
       [this](const FakeDirectory& d) { return Discover(d).has_value(); }, false},
      {"a registration", nullptr,
       [this](const FakeDirectory& d) { return RegisterIn(d, kAdmin, "O=acme", kLevels[0]).has_value(); },
       true},
      {"a registration refused", refuse(ldap::kModifyRequest, 50),
       [this](const FakeDirectory& d) { return RegisterIn(d, kAdmin, "O=acme", kLevels[0]).has_value(); },
       false},
      {"a registration whose bind is refused", refuse(ldap::kBindRequest, 49),
       [this](const FakeDirectory& d) { return RegisterIn(d, kAdmin, "O=acme", kLevels[0]).has_value(); },
       false},
      {"a deregistration", nullptr,
       [this](const FakeDirectory& d) { return DeregisterIn(d, kAdmin, "O=acme").has_value(); }, true},
      {"a deregistration refused", refuse(ldap::kModifyRequest, 17),
       [this](const FakeDirectory& d) { return DeregisterIn(d, kAdmin, "O=acme").has_value(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::testing::LogCapture log;
    FakeDirectory directory(c.script, Identity());
    EXPECT_EQ(c.operation(directory), c.succeeds);
    ASSERT_EQ(directory.connections(), 1);
    ASSERT_TRUE(directory.AwaitSessionEnd(1)) << "the connection was left open";
    auto requests = directory.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().op, ldap::kBindRequest);
    EXPECT_EQ(requests.back().op, ldap::kUnbindRequest);
    EXPECT_TRUE(requests.back().encrypted);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const LdapRequest& r) { return r.op == ldap::kUnbindRequest; }),
              1);
  }
}

}  // namespace
}  // namespace zt::zentari
