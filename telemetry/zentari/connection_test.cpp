// The connection's unit tests against the scripted directory: the two
// attempts, the checks of the directory's certificate, the TLS settings made
// once, and what each failure logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "telemetry/ldap/messages.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/surroundings.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/hanging_listener.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_files.hpp"
#include "tests/support/terminal_capture.hpp"

namespace zt::zentari {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zt::testing::FakeDirectory;
using zt::testing::LdapRequest;
using Session = FakeDirectory::Session;

constexpr char kName[] = "srv1.acme.test";
constexpr char kAdmin[] = "cn=admin,o=acme";

const ldap::Limits kShortLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                std::chrono::milliseconds(2000)};

// The local files of a server: a trust folder holding the CA, and a server
// certificate whose common name the directory's certificate must carry.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetServerCert(const std::string& pem) { server_.SetServerCert(pem); }

  zt::testing::KeyPair DirectoryIdentity(const std::string& name = kName) const {
    return server_.DirectoryIdentity(name);
  }

  // The package's surroundings held to the server's files, connecting
  // within short limits; they record whether the TLS settings were made.
  class Within : public PackageSurroundings {
   public:
    explicit Within(TlsFiles files) : PackageSurroundings(std::move(files)) {}
    Result<tls::Settings> PrepareTls(const std::optional<std::string>& expected_name) override {
      prepared = true;
      return PackageSurroundings::PrepareTls(expected_name);
    }
    Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& host, const std::string& user,
                                                const std::string& password,
                                                const tls::Settings& tls) override {
      return GetLDAPConnWithin(host, user, password, tls, kShortLimits);
    }
    bool prepared = false;
  };

  // As an operation opens its session: the TLS settings from the server's
  // files (and `expected_name`, when given), then the two attempts and the
  // bind.
  Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& host, const std::string& user = kAdmin,
                                              const std::string& password = "secret",
                                              const std::optional<std::string>& expected_name = {}) {
    Within env(files_);
    return OpenSession(env, host, user, password, expected_name);
  }

  zt::testing::ServerFiles server_{kName};
  TlsFiles files_{server_.trust_folder(), server_.server_cert()};
  zt::testing::LogCapture log_;
};

TEST_F(ConnectionTest, IncompleteCredentialsSendNothing) {
  FakeDirectory directory(nullptr, DirectoryIdentity());
  for (auto [user, password] : {std::pair{"", "secret"}, std::pair{kAdmin, ""}}) {
    auto conn = Connect(directory.tls_address(), user, password);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "Incomplete ldap creds provided");
  }
  EXPECT_EQ(directory.connections(), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ConnectionTest, DirectTlsThenBind) {
  FakeDirectory directory(nullptr, DirectoryIdentity());
  auto conn = Connect(directory.tls_address());
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_THAT(log_.Lines(), ElementsAre("ldap admin bind succeeded"));
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, ldap::kBindRequest);
  EXPECT_TRUE(requests[0].encrypted);
  EXPECT_EQ(requests[0].server_name, kName);
  EXPECT_EQ(requests[0].dn, kAdmin);
  EXPECT_EQ(requests[0].version, 3);
}

TEST_F(ConnectionTest, FallsBackToStartTlsOnTheSameAddressWhenItHoldsAPort) {
  // The plain listener cannot speak TLS, so the direct attempt fails and the
  // second one, on the same "host:port", upgrades with StartTLS.
  FakeDirectory directory(nullptr, DirectoryIdentity());
  auto conn = Connect(directory.address());
  ASSERT_TRUE(conn) << conn.error().text();
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("Failed to stablish connection over port: 636, err: LDAP Result Code 200 "
                                   "\"Network Error\": "));
  EXPECT_EQ(lines[1], "ldap admin bind succeeded");
  auto requests = directory.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].oid, ldap::kStartTLSOid);
  EXPECT_EQ(requests.back().op, ldap::kBindRequest);
  EXPECT_TRUE(requests.back().encrypted);
}

// A step the directory refuses ends the connection with its error and the
// log line of that step, and nothing is sent after it.
TEST_F(ConnectionTest, RefusedStepIsLoggedAndReturned) {
  const std::string bytes_behind =
      R"(LDAP Result Code 200 "Network Error": ldap: bytes after the StartTLS response)";
  struct Case {
    const char* name;
    FakeDirectory::Script script;
    bool direct_tls;                    // the TLS listener; else the plain one, reached by the fallback
    int code;                           // the error's result code
    std::string error;                  // the error's whole text
    std::string last_line;              // the log's last line; the fallback logs one line before it
    std::vector<std::string> requests;  // what reached the directory: "bind" or an extended OID
  } cases[] = {
      {"bind refused",
       [](const LdapRequest& r, Session& s) {
         if (r.op == ldap::kBindRequest) return s.Reply(49, "bad password");
         FakeDirectory::Answer(r, s);
       },
       true,
       49,
       R"(LDAP Result Code 49 "Invalid Credentials": bad password)",
       R"(Bind failed for user: cn=admin,o=acme, err: LDAP Result Code 49 "Invalid Credentials": bad password)",
       {"bind"}},
      {"StartTLS refused",
       [](const LdapRequest& r, Session& s) {
         if (r.op == ldap::kExtendedRequest) return s.Reply(2, "not here");
         FakeDirectory::Answer(r, s);
       },
       false,
       2,
       R"(LDAP Result Code 2 "Protocol Error": ldap: cannot StartTLS (not here))",
       R"(Failed to connect, err: LDAP Result Code 2 "Protocol Error": ldap: cannot StartTLS (not here))",
       {std::string(ldap::kStartTLSOid)}},
      // The agreement and, in the same write, a forged success for the bind
      // that would follow: whoever sits on the path could have sent both.
      {"bytes behind the StartTLS response",
       [](const LdapRequest& r, Session& s) {
         if (r.op != ldap::kExtendedRequest) return FakeDirectory::Answer(r, s);
         s.Send(zt::testing::ResultMessage(r.message_id, ldap::kExtendedResponse, 0) +
                zt::testing::ResultMessage(r.message_id + 1, ldap::kBindResponse, 0));
       },
       false,
       200,
       bytes_behind,
       "Failed to connect, err: " + bytes_behind,
       {std::string(ldap::kStartTLSOid)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::testing::LogCapture log;
    FakeDirectory directory(c.script, DirectoryIdentity());
    auto conn = Connect(c.direct_tls ? directory.tls_address() : directory.address());
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().IsLdap(c.code));
    EXPECT_EQ(conn.error().text(), c.error);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.direct_tls ? 1u : 2u);
    EXPECT_EQ(lines.back(), c.last_line);
    // The unbind that ends the session may follow; what matters is that no
    // request of the session did.
    std::vector<std::string> requests;
    for (const auto& r : directory.requests())
      if (r.op != ldap::kUnbindRequest)
        requests.push_back(r.op == ldap::kBindRequest ? std::string("bind") : r.oid);
    EXPECT_EQ(requests, c.requests);
  }
}

// A person at a terminal learns, once for each attempt, that a connect is
// still under way and how long it may take; the log gets the failures only.
TEST_F(ConnectionTest, AConnectStillUnderWayIsToldAtTheTerminalOnly) {
  zt::testing::HangingListener hanging;
  zt::testing::TerminalCapture terminal;
  const ldap::Limits limits{.connect = std::chrono::milliseconds(1000),
                            .slow_connect = std::chrono::milliseconds(50)};
  auto tls = PrepareTls(files_);
  ASSERT_TRUE(tls) << tls.error().text();
  auto conn = GetLDAPConnWithin(hanging.address(), kAdmin, "secret", *tls, limits);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().IsLdap(200)) << conn.error().text();
  const std::string still =
      "Still connecting to " + hanging.address() + " (no answer yet; giving up after 1s) ...\n";
  const std::string failed =
      "Failed to stablish connection over port: 636, err: LDAP Result Code 200 "
      "\"Network Error\": dial tcp " +
      hanging.address() + ": i/o timeout";
  EXPECT_EQ(terminal.Shown(), still + failed + "\n" + still);
  EXPECT_THAT(log_.Lines(), ElementsAre(failed));
}

TEST_F(ConnectionTest, DirectoryCertificateForAnotherNameFailsBothAttempts) {
  FakeDirectory directory(nullptr, DirectoryIdentity("other.acme.test"));
  auto direct = Connect(directory.tls_address());
  ASSERT_FALSE(direct);
  // On the plain listener the upgrade after StartTLS refuses the name too.
  auto upgraded = Connect(directory.address());
  ASSERT_FALSE(upgraded);
  EXPECT_TRUE(upgraded.error().IsLdap(200));
  EXPECT_THAT(upgraded.error().text(), HasSubstr("TLS handshake failed (tls: certificate verify failed"));
  for (const auto& r : directory.requests()) EXPECT_NE(r.op, ldap::kBindRequest) << "a bind went out";
}

TEST_F(ConnectionTest, SubFolderInTheTrustFolderStopsBothAttempts) {
  std::filesystem::create_directory(files_.trust_folder + "zz-sub");
  FakeDirectory directory(nullptr, DirectoryIdentity());
  auto conn = Connect(directory.address());
  ASSERT_FALSE(conn);
  std::string read_error = "read " + files_.trust_folder + "zz-sub: is a directory";
  EXPECT_EQ(conn.error().text(), read_error);
  EXPECT_THAT(log_.Lines(), ElementsAre("Failed to stablish connection over port: 636, err: " + read_error,
                                        "Failed to connect, err: " + read_error));
  EXPECT_TRUE(conn.error().logged);
  // Settings that cannot be made end both attempts before either dials.
  EXPECT_EQ(directory.connections(), 0);
}

TEST_F(ConnectionTest, ServerCertificateWithoutCommonNameNeverTurnsTheNameCheckOff) {
  SetServerCert(server_.ca().Issue({.dns_names = {kName}, .omit_common_name = true}).cert_pem);
  FakeDirectory directory(nullptr, DirectoryIdentity());
  auto conn = Connect(directory.address());
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), HasSubstr("tls: no expected server name"));
  // Only the StartTLS request arrived; no TLS handshake and no bind followed.
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].oid, ldap::kStartTLSOid);
}

// A registration reads the server certificate once, in Init, and its
// connection expects the name read then: the file is not read again. The
// trust folder is read all the same, and its error comes first.
TEST_F(ConnectionTest, ExpectsTheNameReadAhead) {
  FakeDirectory directory(nullptr, DirectoryIdentity());
  std::filesystem::remove(files_.server_cert);
  auto conn = Connect(directory.tls_address(), kAdmin, "secret", kName);
  ASSERT_TRUE(conn) << conn.error().text();
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].server_name, kName);
  EXPECT_EQ(requests[0].op, ldap::kBindRequest);
  EXPECT_THAT(log_.Lines(), ElementsAre("ldap admin bind succeeded"));

  std::filesystem::create_directory(files_.trust_folder + "zz-sub");
  auto folder_first = PrepareTls(files_, kName);
  ASSERT_FALSE(folder_first);
  EXPECT_EQ(folder_first.error().text(), "read " + files_.trust_folder + "zz-sub: is a directory");
}

// Incomplete credentials are refused before the settings are made: nothing
// is logged, whatever those settings would have been.
TEST_F(ConnectionTest, IncompleteCredentialsComeBeforeTheSettings) {
  std::filesystem::create_directory(files_.trust_folder + "zz-sub");
  Within env(files_);
  auto conn = OpenSession(env, "127.0.0.1:1", kAdmin, "", std::nullopt);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "Incomplete ldap creds provided");
  EXPECT_FALSE(env.prepared);
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace zt::zentari
