// The directory package against a real OpenLDAP slapd on loopback: the
// connection over 636 and over 389 with StartTLS, a registration that a
// search finds several levels up, a deregistration, and the registration
// that meets the directory's own result code 17 until the schema arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/credentials.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/surroundings.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_files.hpp"
#include "tests/support/slapd.hpp"

namespace zt::zentari {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kName[] = "srv1.acme.test";
constexpr char kSrv1[] = "CN=srv1,OU=servers,O=acme";

class DirectoryTest : public ::testing::Test {
 protected:
  void Start(bool ldaps = true, bool telemetry_schema = true) {
    slapd_ = std::make_unique<zt::testing::Slapd>(
        zt::testing::SlapdOptions{.identity = server_.DirectoryIdentity(),
                                  .ca_pem = server_.ca().cert_pem(),
                                  .telemetry_schema = telemetry_schema,
                                  .ldaps = ldaps});
  }

  Result<std::unique_ptr<ldap::Conn>> Connect(const std::string& address, const std::string& user,
                                              const std::string& password) {
    PackageSurroundings env(files_);
    return OpenSession(env, address, user, password, std::nullopt);
  }

  // The package's surroundings, held to the server's files, in which every
  // operation connects to slapd's TLS port, wherever it would connect;
  // discovery runs as srv-whatever described by a full name, binding as the
  // proxy, and a retry's wait is recorded and handed to the test's hook.
  class AtSlapd : public PackageSurroundings {
   public:
    AtSlapd(DirectoryTest& test, std::string full_name)
        : PackageSurroundings(test.files_), test_(test), full_name_(std::move(full_name)) {}
    Result<ServerCxt> ServerContext() override { return ServerCxt{"unused", full_name_}; }
    Result<ProxyCreds> ProxyCredentials() override {
      return ProxyCreds{test_.slapd_->proxy_dn(), test_.slapd_->proxy_password()};
    }
    Result<std::unique_ptr<ldap::Conn>> Connect(const std::string&, const std::string& user,
                                                const std::string& password,
                                                const tls::Settings& tls) override {
      return GetLDAPConn(test_.slapd_->ldaps_address(), user, password, tls);
    }
    void Sleep(int seconds) override {
      test_.sleeps_.push_back(seconds);
      if (test_.on_sleep_) test_.on_sleep_();
    }

   private:
    DirectoryTest& test_;
    std::string full_name_;
  };

  Status Register(const std::string& user, const std::string& password, const std::string& value) {
    AtSlapd env(*this, "");
    return ReplaceZentariContextWith(env, {}, user, password, "O=acme", value);
  }

  Status Deregister(const std::string& user, const std::string& password) {
    AtSlapd env(*this, "");
    return DeleteZentariContextWith(env, {}, user, password, "O=acme");
  }

  Result<std::string> Discover(const std::string& full_name) {
    AtSlapd env(*this, full_name);
    return DiscoverTelemetryWith(env);
  }

  zt::testing::ServerFiles server_{kName};
  TlsFiles files_{server_.trust_folder(), server_.server_cert()};
  std::unique_ptr<zt::testing::Slapd> slapd_;
  std::function<void()> on_sleep_;
  std::vector<int> sleeps_;
  zt::testing::LogCapture log_;
};

TEST_F(DirectoryTest, BindsOverTlsAndOverStartTls) {
  Start();
  auto direct = Connect(slapd_->ldaps_address(), slapd_->admin_dn(), slapd_->admin_password());
  ASSERT_TRUE(direct) << direct.error().text() << "\n" << slapd_->Log();
  // Plain LDAP on the first attempt fails the TLS handshake, so the second
  // one upgrades on the same address.
  auto upgraded = Connect(slapd_->ldap_address(), slapd_->proxy_dn(), slapd_->proxy_password());
  ASSERT_TRUE(upgraded) << upgraded.error().text() << "\n" << slapd_->Log();
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ldap admin bind succeeded");
  EXPECT_THAT(lines[1],
              StartsWith("Failed to stablish connection over port: 636, err: LDAP Result Code 200"));
  EXPECT_EQ(lines[2], "ldap admin bind succeeded");

  auto wrong = Connect(slapd_->ldaps_address(), slapd_->admin_dn(), "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().IsLdap(49)) << wrong.error().text();
}

TEST_F(DirectoryTest, RegisterSearchFromBelowDeregister) {
  Start();
  ASSERT_TRUE(Register(slapd_->admin_dn(), slapd_->admin_password(), kSrv1));
  EXPECT_THAT(slapd_->Get("O=acme", "telemetry-server-info"), ElementsAre(kSrv1));

  // srv4 sits five levels below O=acme, through an L, a C and a DC.
  auto answer = Discover(".CN=srv4.DC=dev.C=DE.L=north.OU=eng.O=acme.T=ACME.");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "127.0.0.1:19000");
  EXPECT_THAT(log_.Lines(),
              Contains("Attribute telemetry-server-info not found, ctx DC=dev,C=DE,L=north,OU=eng,O=acme"));

  ASSERT_TRUE(Deregister(slapd_->admin_dn(), slapd_->admin_password()));
  EXPECT_THAT(slapd_->Get("O=acme", "telemetry-server-info"), IsEmpty());
  auto gone = Discover(".CN=srv4.DC=dev.C=DE.L=north.OU=eng.O=acme.T=ACME.");
  ASSERT_FALSE(gone);
  const auto* not_found = gone.error().Detail<AttributeNotFound>();
  ASSERT_NE(not_found, nullptr);
  EXPECT_EQ(not_found->ctx, "O=acme");
}

TEST_F(DirectoryTest, TheProxyMayNotWrite) {
  Start();
  Status written = Register(slapd_->proxy_dn(), slapd_->proxy_password(), kSrv1);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().IsLdap(50)) << written.error().text();
  EXPECT_THAT(slapd_->Get("O=acme", "telemetry-server-info"), IsEmpty());
}

TEST_F(DirectoryTest, RegistrationWaitsForTheSchemaToArrive) {
  Start(/*ldaps=*/true, /*telemetry_schema=*/false);
  // The schema arrives during the second wait, as a replica would get it.
  on_sleep_ = [this] {
    if (sleeps_.size() == 2) slapd_->AddTelemetrySchema();
  };
  Status written = Register(slapd_->admin_dn(), slapd_->admin_password(), kSrv1);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_THAT(sleeps_, ElementsAre(5, 5));
  auto lines = log_.Lines();
  std::erase(lines, "ldap admin bind succeeded");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines)
    EXPECT_THAT(line, StartsWith("Failed to update entry:O=acme, retry after 5 sec, err:LDAP Result Code 17 "
                                 "\"Undefined Attribute Type\": "));
  EXPECT_THAT(slapd_->Get("O=acme", "telemetry-server-info"), ElementsAre(kSrv1));
}

}  // namespace
}  // namespace zt::zentari
