// The local server's identity: the host name from the server certificate,
// the DN from the configuration, and Init, which makes the local server's
// value from both files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/zentari/identity.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::zentari {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// This must match the text getServerDNSFrom puts before the parser's reason. That function ends
// its line with a newline, while the expectations here have none, so they rely on
// LogCapture::Lines() returning lines without their terminators.
constexpr char kParseLine[] = "Error while parsing client cert ";

// --- certificates made for the test --------------------------------------

// A self-signed certificate for `common_name`, or with no CN at all.
testing::KeyPair Server(const std::string& common_name, bool omit_common_name = false) {
  testing::CertSpec cert_spec;
  cert_spec.common_name = common_name;
  cert_spec.omit_common_name = omit_common_name;
  return testing::SelfSigned(cert_spec);
}

std::string CertPem(const std::string& common_name) { return Server(common_name).cert_pem; }

// Changes the BEGIN and END markers alike, so the two still agree. Each search starts again from
// the front, so a `label` that itself contained "CERTIFICATE" would keep the loop from ending; 11
// is the length of that word.
std::string Relabel(std::string pem, const std::string& label) {
  for (size_t at; (at = pem.find("CERTIFICATE")) != std::string::npos;) pem.replace(at, 11, label);
  return pem;
}

// GoogleTest constructs a new fixture for each test, so files written through one test's `dir_`
// are not shared with another's. Within a single test, a fixed file name means the same path every
// time.
class IdentityTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    testing::WriteFile(path, content);
    return path;
  }

  std::string GoodCert() { return Write("servercert.pem", CertPem("srv1.acme.example")); }
  std::string GoodConfig() {
    return Write("trel.conf",
                 "trel.server-name=srv1\ntrel.server-context=OU=servers.O=acme\nbase.tree-name=ACME\n");
  }

  testing::TempDir dir_;
};

// --- the host name ---------------------------------------------------------

struct CertCase {
  const char* title;
  std::optional<std::string> content;  // nullopt: no file at all
  std::string name;                    // the host name on success
  // When false, `name` is compared and the log must be empty; when true, `name` is ignored and
  // `logs` selects which error is expected.
  bool fails;
  bool logs;  // one "Error while parsing client cert" line
};

TEST_F(IdentityTest, HostNameFromTheServerCertificate) {
  const std::string cert = CertPem("srv1.acme.example");
  // This key comes from a separate Server call and need not belong to `cert`. Its row only needs a
  // first PEM block that is not a certificate, to show that the parser does not skip ahead to the
  // valid one.
  const std::string key = Server("srv1.acme.example").key_pem;
  // A certificate without a common name counts as a success with an empty name, not as a failure.
  // An empty file differs from no file: the first is read and then fails to parse, which is
  // logged, while the second fails in the read, which is not.
  const CertCase cases[] = {
      {"a good certificate", cert, "srv1.acme.example", false, false},
      {"text around the block", "issued for srv1\n" + cert + "trailing words\n", "srv1.acme.example", false,
       false},
      {"the label is not looked at", Relabel(cert, "TRUSTED THING"), "srv1.acme.example", false, false},
      {"the first of two certificates", cert + CertPem("other"), "srv1.acme.example", false, false},
      {"no common name", Server("", true).cert_pem, "", false, false},
      {"no PEM framing", "just some text\n", "", true, true},
      {"an empty file", "", "", true, true},
      {"the first block is a key", key + cert, "", true, true},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
       true, true},
      {"no file", std::nullopt, "", true, false},
  };
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.title);
    std::string path = dir_.path() + "/servercert.pem";
    // All rows share one path, so without this the "no file" row would find the previous row's
    // file. Removing a path that does not exist is no error.
    std::filesystem::remove(path);
    if (c.content) Write("servercert.pem", *c.content);
    testing::LogCapture log;

    auto got = getServerDNSFrom(path);

    if (!c.fails) {
      // A fatal assertion leaves the whole test, so the rows after a failing one do not run.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.name);
      EXPECT_THAT(log.Lines(), IsEmpty());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    if (c.logs) {
      // Building the expected line from the returned error ties the two together without fixing
      // the parser's wording here.
      EXPECT_THAT(log.Lines(), ElementsAre(kParseLine + got.error().text()));
      EXPECT_TRUE(got.error().logged);
    } else {
      EXPECT_THAT(log.Lines(), IsEmpty());
      EXPECT_FALSE(got.error().logged);
      EXPECT_EQ(got.error().text(), "open " + path + ": no such file or directory");
    }
  }

  // A file that cannot be read is the connection's to report, however it
  // fails.
  std::string folder = dir_.path() + "/servercert.pem";
  // A leftover file at this path would keep the directory from being created.
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  testing::LogCapture log;
  auto got = getServerDNSFrom(folder);
  ASSERT_FALSE(got.has_value());
  // The text starts with "read" where a missing file gives "open", yet both leave ServerCertName
  // before `unparsable` is called, hence the empty log.
  EXPECT_EQ(got.error().text(), "read " + folder + ": is a directory");
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// --- the DN from the configuration, and Init -------------------------------

TEST_F(IdentityTest, ServerDNIsLoggedWhenFound) {
  testing::LogCapture log;

  auto dn = getServerDNFrom(GoodConfig());

  ASSERT_TRUE(dn.has_value()) << dn.error().text();
  // From .CN=srv1.OU=servers.O=acme.T=ACME. the outer dots are dropped and the others become
  // commas, giving CN=srv1,OU=servers,O=acme,T=ACME, which is then cut at ",T=".
  EXPECT_EQ(*dn, "CN=srv1,OU=servers,O=acme");
  EXPECT_THAT(log.Lines(), ElementsAre("KVX server dn CN=srv1,OU=servers,O=acme"));
}

TEST_F(IdentityTest, NoServerDNWithoutAReadableConfiguration) {
  testing::LogCapture log;
  std::string missing = dir_.path() + "/trel.conf";

  auto dn = getServerDNFrom(missing);

  ASSERT_FALSE(dn.has_value()) << *dn;
  EXPECT_EQ(dn.error().text(),
            "server DN not available: Failed to get server FDN from trel.conf, file open error = open " +
                missing + ": no such file or directory");
  // The DN line is written only after the DN has been derived, so a failure on the way leaves the
  // log empty.
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(IdentityTest, NoServerDNWhenAnEscapedDotHidesTheTree) {
  // A context ending in a backslash escapes the dot before "T=".
  std::string config =
      Write("trel.conf", "trel.server-name=srv1\ntrel.server-context=O=acme\\\nbase.tree-name=ACME\n");
  testing::LogCapture log;

  // In .CN=srv1.O=acme\.T=ACME. one backslash, an odd run, precedes the last inner dot.
  // DotsToCommas would yield CN=srv1,O=acme.T=ACME, which has no ",T=" to cut at.
  auto dn = getServerDNFrom(config);

  ASSERT_FALSE(dn.has_value()) << *dn;
  EXPECT_THAT(dn.error().text(), StartsWith("server DN not available: "));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(IdentityTest, InitFillsBothNames) {
  testing::LogCapture log;

  auto server = InitFrom(GoodCert(), GoodConfig());
  ASSERT_TRUE(server.has_value()) << server.error().text();

  EXPECT_EQ(server->ServerDNS, "srv1.acme.example");
  EXPECT_EQ(server->ServerDN, "CN=srv1,OU=servers,O=acme");
  EXPECT_THAT(log.Lines(), ElementsAre("KVX server dn CN=srv1,OU=servers,O=acme"));
  // Kept for the connection, which then expects it.
  EXPECT_EQ(server->server_cert_name, std::optional<std::string>("srv1.acme.example"));
}

TEST_F(IdentityTest, InitIgnoresABadCertificate) {
  testing::LogCapture log;
  std::string cert = Write("servercert.pem", "no certificate here\n");

  auto server = InitFrom(cert, GoodConfig());
  ASSERT_TRUE(server.has_value()) << server.error().text();

  EXPECT_EQ(server->ServerDNS, "");
  EXPECT_EQ(server->ServerDN, "CN=srv1,OU=servers,O=acme");
  // Fatal, because the next check indexes the first line. InitFrom handles the certificate before
  // the configuration, so the parse failure comes first and the DN line second.
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_THAT(log.Lines()[0], StartsWith(kParseLine));
  // No name, rather than an empty one, is what the connection is handed: it
  // reads the certificate itself and reports what it finds.
  EXPECT_FALSE(server->server_cert_name.has_value());
}

TEST_F(IdentityTest, InitReturnsTheMissingServerDN) {
  testing::LogCapture log;

  // The certificate is good, so the error can only come from the configuration; unlike a missing
  // host name, a missing DN makes InitFrom fail.
  auto server = InitFrom(GoodCert(), dir_.path() + "/no-trel.conf");

  ASSERT_FALSE(server.has_value());
  // The message says trel.conf although the file passed in is no-trel.conf, so that part of the
  // wording does not follow the path.
  EXPECT_THAT(server.error().text(),
              StartsWith("server DN not available: Failed to get server FDN from trel.conf"));
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace zt::zentari
