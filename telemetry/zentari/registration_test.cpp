// The writes' unit tests against the scripted directory: the retries while
// the schema is missing, the deregistration, and Registrar's keeping of what
// Init derived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "telemetry/ldap/messages.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/surroundings.hpp"
#include "telemetry/zentari/zentari.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_files.hpp"
#include "tests/support/terminal_capture.hpp"

namespace zt::zentari {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using zt::testing::FakeDirectory;
using zt::testing::LdapRequest;
using Session = FakeDirectory::Session;

constexpr char kName[] = "srv1.acme.test";
constexpr char kContext[] = "O=acme";
constexpr char kServer[] = "CN=srv1,OU=servers,O=acme";
const std::string k17 =
    "LDAP Result Code 17 \"Undefined Attribute Type\": telemetry-server-info: attribute type undefined";

// Registration against the scripted directory over TLS, with the waits
// recorded instead of slept.
class RegistrationTest : public ::testing::Test {
 protected:
  zt::testing::KeyPair Identity() const { return server_.DirectoryIdentity(); }

  // Modify requests are answered from `codes`, one per attempt.
  void Script(const std::vector<int>& codes) {
    directory_ = std::make_unique<FakeDirectory>(
        // The directory copies its script, so the attempt count lives outside.
        [codes, next = std::make_shared<size_t>(0)](const LdapRequest& r, Session& s) {
          if (r.op != ldap::kModifyRequest) return FakeDirectory::Answer(r, s);
          int code = *next < codes.size() ? codes[(*next)++] : 0;
          if (code == 17) return s.Reply(17, "telemetry-server-info: attribute type undefined");
          if (code == 50) return s.Reply(50, "no write access");
          s.Reply(code);
        },
        Identity());
  }

  // The package's surroundings, held to the server's files, in which Init
  // finds kName and kServer, every connection goes to the scripted
  // directory (the host it was meant for recorded), and every wait is
  // recorded instead of slept.
  class Recording : public PackageSurroundings {
   public:
    explicit Recording(RegistrationTest* test) : PackageSurroundings(test->files_), test_(test) {}
    Result<LocalServer> DeriveServer() override { return LocalServer{kName, kServer, kName}; }
    Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& host, const std::string& user,
                                                const std::string& password,
                                                const tls::Settings& tls) override {
      test_->hosts_.push_back(host);
      return GetLDAPConn(test_->directory_->tls_address(), user, password, tls);
    }
    void Sleep(int seconds) override { test_->sleeps_.push_back(seconds); }

   private:
    RegistrationTest* test_;
  };

  // A server whose host is known but whose certificate the writes read
  // themselves.
  static LocalServer At(std::string host = kName) {
    return LocalServer{std::move(host), kServer, std::nullopt};
  }

  std::vector<LdapRequest> Modifies() const {
    std::vector<LdapRequest> modifies;
    for (const auto& r : directory_->requests())
      if (r.op == ldap::kModifyRequest) modifies.push_back(r);
    return modifies;
  }

  // The log without the connection's own success line.
  std::vector<std::string> Lines() const {
    auto lines = log_.Lines();
    std::erase(lines, "ldap admin bind succeeded");
    return lines;
  }

  zt::testing::ServerFiles server_{kName};
  TlsFiles files_{server_.trust_folder(), server_.server_cert()};
  std::unique_ptr<FakeDirectory> directory_;
  std::vector<std::string> hosts_;
  std::vector<int> sleeps_;
  zt::testing::LogCapture log_;
  Recording env_{this};
};

std::string RetryLine() { return "Failed to update entry:O=acme, retry after 5 sec, err:" + k17; }

// Registrar keeps what Init derived between the modes of a run: the writes
// after Init go to the host Init found and expect the name it read, without
// reading the server certificate again; a deregistration without Init goes
// to the local machine and reads the certificate itself.
TEST_F(RegistrationTest, RegistrarSendsTheWritesWhereInitFoundTheServer) {
  Script({0, 0, 0});
  constexpr char kAdmin[] = "cn=admin,o=acme";

  Registrar alone(std::make_unique<Recording>(this));
  Status removed_alone = alone.DeleteZentariContext(kAdmin, "secret", kContext);
  ASSERT_TRUE(removed_alone) << removed_alone.error().text();

  Registrar after_init(std::make_unique<Recording>(this));
  auto dn = after_init.Init();
  ASSERT_TRUE(dn) << dn.error().text();
  EXPECT_EQ(*dn, kServer);
  std::filesystem::remove(files_.server_cert);
  Status written = after_init.ReplaceZentariContext(kAdmin, "secret", kContext, kServer);
  ASSERT_TRUE(written) << written.error().text();
  Status removed = after_init.DeleteZentariContext(kAdmin, "secret", kContext);
  ASSERT_TRUE(removed) << removed.error().text();

  EXPECT_THAT(hosts_, ElementsAre("", kName, kName));
  auto modifies = Modifies();
  ASSERT_EQ(modifies.size(), 3u);
  for (const auto& m : modifies) EXPECT_EQ(m.server_name, kName);
}

TEST_F(RegistrationTest, RetriesWhileTheSchemaIsMissingThenSucceeds) {
  Script({17, 17, 17, 0});
  Status written = ReplaceZentariContextWith(env_, At(), "cn=admin,o=acme", "secret", kContext, kServer);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_THAT(Lines(), ElementsAre(RetryLine(), RetryLine(), RetryLine()));
  EXPECT_THAT(sleeps_, ElementsAre(5, 5, 5));
  EXPECT_THAT(hosts_, ElementsAre(kName));
  auto modifies = Modifies();
  ASSERT_EQ(modifies.size(), 4u);
  for (const auto& m : modifies) {
    EXPECT_EQ(m.connection, modifies[0].connection) << "the retry reconnected";
    EXPECT_EQ(m.dn, kContext);
    ASSERT_EQ(m.changes.size(), 1u);
    EXPECT_EQ(m.changes[0].op, ldap::ModifyOp::kReplace);
    EXPECT_EQ(m.changes[0].attribute, "telemetry-server-info");
    EXPECT_THAT(m.changes[0].values, ElementsAre(kServer));
  }
}

// The terminal numbers each retry beside its log line; the log does not.
TEST_F(RegistrationTest, AtATerminalEachRetryShowsTheNextAttemptsNumber) {
  zt::testing::TerminalCapture terminal;
  Script({17, 17, 0});
  Status written = ReplaceZentariContextWith(env_, At(), "cn=admin,o=acme", "secret", kContext, kServer);
  ASSERT_TRUE(written) << written.error().text();
  auto attempt = [](int n) {
    return "Attempt " + std::to_string(n) +
           " of 7 in 5s: the directory's schema does not know telemetry-server-info yet (it may still be "
           "replicating)\n";
  };
  EXPECT_EQ(terminal.Shown(), "ldap admin bind succeeded\n" + RetryLine() + "\n" + attempt(2) + RetryLine() +
                                  "\n" + attempt(3));
  EXPECT_THAT(Lines(), ElementsAre(RetryLine(), RetryLine()));
}

TEST_F(RegistrationTest, GivesUpAfterSevenAttempts) {
  Script({17, 17, 17, 17, 17, 17, 17, 0});
  Status written = ReplaceZentariContextWith(env_, At(), "cn=admin,o=acme", "secret", kContext, kServer);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().IsLdap(17));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 6), Each(RetryLine()));
  EXPECT_EQ(lines[6], "Failed to update entry:O=acme, err:" + k17);
  EXPECT_TRUE(written.error().logged);
  EXPECT_EQ(sleeps_.size(), 6u);
  EXPECT_EQ(Modifies().size(), 7u);
}

// Only 17 (the schema has not replicated yet) is worth waiting for: any
// other failure, its neighbour 16 included, is returned at once, on the
// first attempt or after a retry, without the final line.
TEST_F(RegistrationTest, AnotherFailureIsReturnedAtOnce) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {16, "LDAP Result Code 16 \"No Such Attribute\": "},
      {50, "LDAP Result Code 50 \"Insufficient Access Rights\": no write access"},
      {65, "LDAP Result Code 65 \"Object Class Violation\": "},
  };
  for (const auto& c : cases) {
    for (bool after_retry : {false, true}) {
      SCOPED_TRACE(std::to_string(c.code) + (after_retry ? " after a retry" : " at the first attempt"));
      Script(after_retry ? std::vector<int>{17, c.code} : std::vector<int>{c.code});
      sleeps_.clear();
      const size_t lines_before = Lines().size();
      Status written = ReplaceZentariContextWith(env_, At(), "cn=admin,o=acme", "secret", kContext, kServer);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), c.text);
      EXPECT_FALSE(written.error().logged);
      auto lines = Lines();
      EXPECT_EQ(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()),
                after_retry ? std::vector<std::string>{RetryLine()} : std::vector<std::string>{});
      EXPECT_EQ(sleeps_, after_retry ? std::vector<int>{5} : std::vector<int>{});
      EXPECT_EQ(Modifies().size(), after_retry ? 2u : 1u);
    }
  }
}

TEST_F(RegistrationTest, WrongPasswordSendsNoModify) {
  directory_ = std::make_unique<FakeDirectory>(
      [](const LdapRequest& r, Session& s) {
        if (r.op == ldap::kBindRequest) return s.Reply(49);
        FakeDirectory::Answer(r, s);
      },
      Identity());
  Status written = ReplaceZentariContextWith(env_, At(), "cn=admin,o=acme", "wrong", kContext, kServer);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().IsLdap(49));
  EXPECT_TRUE(written.error().logged);  // "Bind failed for user: ..."
  EXPECT_TRUE(Modifies().empty());
}

TEST_F(RegistrationTest, DeregistrationDeletesAllValuesAndNeverRetries) {
  Script({17});
  Status removed = DeleteZentariContextWith(env_, At(), "cn=admin,o=acme", "secret", kContext);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().IsLdap(17));
  EXPECT_THAT(Lines(),
              ElementsAre("Failed to delete wendo information to Zentari, entry:O=acme, err: " + k17));
  EXPECT_TRUE(removed.error().logged);
  EXPECT_TRUE(sleeps_.empty());
  auto modifies = Modifies();
  ASSERT_EQ(modifies.size(), 1u);
  ASSERT_EQ(modifies[0].changes.size(), 1u);
  EXPECT_EQ(modifies[0].changes[0].op, ldap::ModifyOp::kDelete);
  EXPECT_TRUE(modifies[0].changes[0].values.empty());
}

TEST_F(RegistrationTest, DeregistrationSucceedsSilently) {
  Script({0});
  // Deregister alone: nothing derived, so the local machine.
  ASSERT_TRUE(DeleteZentariContextWith(env_, At(""), "cn=admin,o=acme", "secret", kContext));
  EXPECT_TRUE(Lines().empty());
  EXPECT_THAT(hosts_, ElementsAre(""));
}

}  // namespace
}  // namespace zt::zentari
