#include "telemetry/tls/cert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "telemetry/tls/pem.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::tls {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zt::testing::CertSpec;
using zt::testing::SelfSigned;
using zt::testing::TempDir;
using zt::testing::WriteFile;

std::string DerOf(const std::string& pem) {
  std::optional<PemBlock> block = DecodeFirstPemBlock(pem);
  if (!block) throw std::runtime_error("test certificate without PEM block");
  return block->der;
}

CertSpec Named(std::string cn) {
  CertSpec cert_spec;
  cert_spec.common_name = std::move(cn);
  return cert_spec;
}

TEST(ParseCertificate, AcceptsExactlyOneDerCertificate) {
  std::string der = DerOf(SelfSigned(Named("srv1.acme.test")).cert_pem);

  Result<X509Ptr> cert = ParseCertificate(der);
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_EQ(SubjectCommonName(cert->get()), "srv1.acme.test");

  Result<X509Ptr> trailing = ParseCertificate(der + '\0');
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().text(), "x509: trailing data");

  for (std::string bad :
       {std::string(), der.substr(0, der.size() - 1), std::string("\x30\x03\x02\x01\x01", 5)}) {
    Result<X509Ptr> broken = ParseCertificate(bad);
    ASSERT_FALSE(broken.has_value()) << bad.size();
    // OpenSSL's own reason after the prefix, never an empty text.
    EXPECT_THAT(broken.error().text(), StartsWith("x509: "));
    EXPECT_GT(broken.error().text().size(), std::string("x509: ").size());
  }
}

TEST(ParseCertificate, FailureLeavesNoOpenSslErrorBehind) {
  ASSERT_FALSE(ParseCertificate("garbage").has_value());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SubjectCommonName, NoneGivesEmptyText) {
  CertSpec cert_spec;
  cert_spec.omit_common_name = true;
  cert_spec.dns_names = {"srv1.acme.test"};
  Result<X509Ptr> cert = ParseCertificate(DerOf(SelfSigned(cert_spec).cert_pem));
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(SubjectCommonName(cert->get()), "");
}

TEST(SubjectCommonName, LastOfSeveralAndUtf8) {
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* value, int type) {
    ASSERT_TRUE(X509_NAME_add_entry_by_txt(name, "CN", type, reinterpret_cast<const unsigned char*>(value),
                                           -1, -1, 0));
  };
  add("first.acme.test", MBSTRING_ASC);
  EXPECT_EQ(SubjectCommonName(cert.get()), "first.acme.test");
  add("s\xc3\xbc"
      "d.acme.test",
      MBSTRING_UTF8);  // stored as a UTF8String or BMPString
  EXPECT_EQ(SubjectCommonName(cert.get()),
            "s\xc3\xbc"
            "d.acme.test");
}

class ReadFirstCertificateTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(ReadFirstCertificateTest, FirstBlockWhateverItsLabel) {
  zt::testing::KeyPair first = SelfSigned(Named("first.acme.test"));
  zt::testing::KeyPair second = SelfSigned(Named("second.acme.test"));
  std::string relabelled =
      "-----BEGIN SOMETHING ELSE-----\n" + first.cert_pem.substr(first.cert_pem.find('\n') + 1);
  relabelled.replace(relabelled.find("-----END CERTIFICATE-----"), 25, "-----END SOMETHING ELSE-----");
  WriteFile(Path("cert.pem"), "leading words\n" + relabelled + second.cert_pem);

  Result<X509Ptr> cert = ReadFirstCertificate(Path("cert.pem"));
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_EQ(SubjectCommonName(cert->get()), "first.acme.test");
}

TEST_F(ReadFirstCertificateTest, Failures) {
  zt::testing::KeyPair pair = SelfSigned(Named("srv1.acme.test"));
  WriteFile(Path("key-first.pem"), pair.key_pem + pair.cert_pem);
  WriteFile(Path("no-pem.pem"), "MIIB this is base64 without any framing\n");
  WriteFile(Path("empty.pem"), "");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("missing.pem"), "open " + Path("missing.pem") + ": no such file or directory"},
      {dir_.path(), "read " + dir_.path() + ": is a directory"},
      {Path("no-pem.pem"), "no PEM data found in " + Path("no-pem.pem")},
      {Path("empty.pem"), "no PEM data found in " + Path("empty.pem")},
  };
  for (const auto& c : cases) {
    Result<X509Ptr> cert = ReadFirstCertificate(c.path);
    ASSERT_FALSE(cert.has_value()) << c.path;
    EXPECT_EQ(cert.error().text(), c.error);
  }

  // A key in the first block is parsed as a certificate and fails with
  // OpenSSL's reason; the certificate after it is not looked at.
  Result<X509Ptr> key_first = ReadFirstCertificate(Path("key-first.pem"));
  ASSERT_FALSE(key_first.has_value());
  EXPECT_THAT(key_first.error().text(), StartsWith("x509: "));
  EXPECT_THAT(key_first.error().text(), ::testing::Not(HasSubstr("no PEM")));
}

}  // namespace
}  // namespace zt::tls
