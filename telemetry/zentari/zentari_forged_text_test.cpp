// A directory that tries to write the program's log for it: diagnostics and
// values holding a line feed followed by text shaped like an entry of ours.
// Whatever the package logs of them stays inside its own entry, one line
// each, and a diagnostic of megabytes, repeated on every attempt of a
// registration, is cut to a bounded entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "telemetry/base/log.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/zentari.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/package_fixture.hpp"

namespace zt::zentari {
namespace {

using ::testing::Each;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;
using zt::testing::FakeDirectory;
using zt::testing::LdapRequest;
using Session = FakeDirectory::Session;
using Lines = std::vector<std::string>;

constexpr char kAdmin[] = "cn=admin,o=acme";
constexpr char kServerDN[] = "CN=srv1,OU=servers,O=acme";
constexpr char kFullName[] = ".CN=srv1.OU=servers.O=acme.T=ACME.";
// An entry of ours, after a line feed that would start it on a line of its own.
constexpr char kForged[] = "\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000";
// The same text as it stands inside an entry.
constexpr char kForgedShown[] = "\\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000";
const ldap::Limits kLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                           std::chrono::milliseconds(5000)};

class ForgedEntriesTest : public zt::testing::PackageFixture {
 protected:
  ForgedEntriesTest() : PackageFixture(kLimits) {}

  // The cases of a table name them, hence public.
 public:
  // The operations that log what a directory says: a bind, a discovery
  // walk, a registration write (which retries on 17 without waiting here).
  void Bind(const FakeDirectory& directory) const { (void)ConnectTo(directory, kAdmin, "secret"); }
  void Discover(const FakeDirectory& directory) const { (void)DiscoverIn(directory, kFullName); }
  void Register(const FakeDirectory& directory) const {
    (void)RegisterIn(directory, kAdmin, "O=acme", kServerDN);
  }
};

// Every line of the log is an entry of its own, and none reads like the
// forged one.
void ExpectNoForgedLine(const zt::testing::LogCapture& log) {
  Lines lines = log.Lines();
  EXPECT_THAT(lines, Each(Not(StartsWith("<bad stamp>"))));
  EXPECT_THAT(lines, Each(Not(StartsWith("Telemetry server 6.6.6.6"))));
}

TEST_F(ForgedEntriesTest, ADiagnosticOrValueStaysInsideItsOwnLine) {
  const std::string not_found = std::string(R"(LDAP Result Code 32 "No Such Object": )") + kForgedShown;
  struct Case {
    const char* name;
    std::function<void(const LdapRequest&, Session&)> answer;
    std::function<void(const ForgedEntriesTest&, const FakeDirectory&)> operation;
    Lines log;
  } cases[] = {
      {"a refused bind",
       [](const LdapRequest& r, Session& s) {
         if (r.op == ldap::kBindRequest) return s.Reply(49, kForged);
         FakeDirectory::Answer(r, s);
       },
       &ForgedEntriesTest::Bind,
       {std::string(
            R"(Bind failed for user: cn=admin,o=acme, err: LDAP Result Code 49 "Invalid Credentials": )") +
        kForgedShown}},
      {"a refused search at each level of the walk",
       [](const LdapRequest& r, Session& s) {
         if (r.op == ldap::kSearchRequest) return s.Reply(32, kForged);
         FakeDirectory::Answer(r, s);
       },
       &ForgedEntriesTest::Discover,
       {"ldap admin bind succeeded", not_found, not_found, not_found}},
      {"a registration value",
       [](const LdapRequest& r, Session& s) {
         if (r.op == ldap::kSearchRequest && r.dn == kServerDN)
           s.Entry(r.dn, {{"telemetry-server-info", {std::string("CN=tsrv,O=acme") + kForged}}});
         FakeDirectory::Answer(r, s);
       },
       &ForgedEntriesTest::Discover,
       {"ldap admin bind succeeded", std::string("Telemetry server CN=tsrv,O=acme") + kForgedShown,
        "Telemetry server ", "Telemetry server error Updated entry networkAddress not found"}},
      {"a write refused with 17, retried",
       [](const LdapRequest& r, Session& s) {
         if (r.op == ldap::kModifyRequest) return s.Reply(17, kForged);
         FakeDirectory::Answer(r, s);
       },
       &ForgedEntriesTest::Register,
       [&] {
         const std::string error =
             std::string(R"(LDAP Result Code 17 "Undefined Attribute Type": )") + kForgedShown;
         Lines lines{"ldap admin bind succeeded"};
         for (int retry = 0; retry < 6; ++retry)
           lines.push_back("Failed to update entry:O=acme, retry after 5 sec, err:" + error);
         lines.push_back("Failed to update entry:O=acme, err:" + error);
         return lines;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::testing::LogCapture log;
    FakeDirectory directory(c.answer, Identity());
    c.operation(*this, directory);
    EXPECT_EQ(log.Lines(), c.log);
    ExpectNoForgedLine(log);
  }
}

// A diagnostic of 4 MiB of forged lines on each of the seven attempts gives
// seven entries of at most the cap, each marked as cut.
TEST_F(ForgedEntriesTest, AHugeDiagnosticIsCutOnEveryAttempt) {
  std::string huge;
  while (huge.size() < (size_t{4} << 20)) huge += kForged;
  zt::testing::LogCapture log;
  FakeDirectory directory(
      [&huge](const LdapRequest& r, Session& s) {
        if (r.op == ldap::kModifyRequest) return s.Reply(17, huge);
        FakeDirectory::Answer(r, s);
      },
      Identity());
  Register(directory);
  Lines lines = log.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "ldap admin bind succeeded");
  const std::string start = std::string(R"(LDAP Result Code 17 "Undefined Attribute Type": )") + kForgedShown;
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(lines[i], StartsWith(i < 7 ? "Failed to update entry:O=acme, retry after 5 sec, err:" + start
                                           : "Failed to update entry:O=acme, err:" + start));
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(".* \\[\\.\\.\\. [0-9]+ bytes cut\\]"));
    EXPECT_LE(lines[i].size(), log::kMaxEntryText + std::string(" [... 4194304 bytes cut]").size());
  }
  EXPECT_LE(log.Raw().size(), 8 * (20 + log::kMaxEntryText + 40));
  ExpectNoForgedLine(log);
}

}  // namespace
}  // namespace zt::zentari
