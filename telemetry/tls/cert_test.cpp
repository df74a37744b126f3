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

// One DER element with a length in its shortest form.
std::string Tlv(uint8_t tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  size_t n = contents.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string length;
    for (; n > 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + contents;
}

std::string Seq(const std::string& contents) { return Tlv(0x30, contents); }

TEST(FindSubjectName, RealCertificateGivesItsSubjectsDer) {
  std::string der = DerOf(SelfSigned(Named("srv1.acme.test")).cert_pem);
  X509Ptr cert = ParseCertificate(der).value();
  unsigned char* encoded = nullptr;
  int len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &encoded);
  ASSERT_GT(len, 0);
  std::string expected(reinterpret_cast<char*>(encoded), static_cast<size_t>(len));
  OPENSSL_free(encoded);

  std::optional<std::string_view> subject = FindSubjectName(der);
  ASSERT_TRUE(subject.has_value());
  EXPECT_EQ(*subject, expected);
  // A view into the certificate's own bytes.
  EXPECT_GE(subject->data(), der.data());
  EXPECT_LE(subject->data() + subject->size(), der.data() + der.size());
}

// The walk looks at the shape only: these synthetic certificates hold no
// real fields, and a long one makes lengths take the long form.
TEST(FindSubjectName, ShapesTakenAndRefused) {
  const std::string subject = Seq(Tlv(0x31, Seq(Tlv(0x06, "\x55\x04\x03") + Tlv(0x0c, "subject"))));
  const std::string issuer = Seq(Tlv(0x31, Seq(Tlv(0x06, "\x55\x04\x03") + Tlv(0x0c, "issuer"))));
  const std::string version = Tlv(0xa0, Tlv(0x02, "\x02"));
  const std::string serial = Tlv(0x02, "\x01");
  const std::string algorithm = Seq(Tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"));
  const std::string validity = Seq(Tlv(0x17, "250101000000Z") + Tlv(0x17, "350101000000Z"));
  const std::string key = Seq(algorithm + Tlv(0x03, std::string(300, '\x01')));
  const std::string signature = Tlv(0x03, std::string("\x00\x01", 2));
  const std::string extensions = Tlv(0xa3, Seq(""));
  auto cert = [&](const std::string& tbs_fields, const std::string& after = "") {
    return Seq(Seq(tbs_fields) + algorithm + signature + after);
  };
  const std::string before_subject = version + serial + algorithm + issuer + validity;
  const std::string v3 = cert(before_subject + subject + key + extensions);

  struct Case {
    const char* name;
    std::string der;
    bool found;
  } cases[] = {
      {"version 3 with extensions", v3, true},
      {"version 1: no version, no extensions", cert(serial + algorithm + issuer + validity + subject + key), true},
      {"unique identifiers and extensions",
       cert(before_subject + subject + key + Tlv(0x81, "\x00") + Tlv(0x82, "\x00") + extensions), true},
      {"extensions before a unique identifier",
       cert(before_subject + subject + key + extensions + Tlv(0x81, "\x00")), false},
      {"extensions twice", cert(before_subject + subject + key + extensions + extensions), false},
      {"another field after the key", cert(before_subject + subject + key + Tlv(0xa4, "")), false},
      {"no key", cert(before_subject + subject), false},
      {"no validity", cert(version + serial + algorithm + issuer + subject + key), false},
      {"serial not an INTEGER", cert(version + Tlv(0x04, "\x01") + algorithm + issuer + validity + subject + key),
       false},
      {"no signature", Seq(Seq(before_subject + subject + key) + algorithm), false},
      {"element after the signature", cert(before_subject + subject + key, Tlv(0x05, "")), false},
      {"trailing byte", v3 + '\0', false},
      {"truncated", v3.substr(0, v3.size() - 1), false},
      {"empty", "", false},
      {"outer element no SEQUENCE", Tlv(0x31, v3.substr(4)), false},
      {"length with a leading zero byte", std::string("\x30\x83\x00", 3) + v3.substr(2), false},
      {"short length in the long form",
       Seq(Seq(before_subject + subject + key) + algorithm + std::string("\x03\x81\x02\x00\x01", 5)), false},
      {"indefinite length", std::string("\x30\x80", 2) + v3.substr(4) + std::string(2, '\0'), false},
      {"multi-byte tag", std::string("\x3f\x01", 2) + v3.substr(1), false},
  };
  ASSERT_EQ(static_cast<uint8_t>(v3[1]), 0x82) << "the synthetic certificate needs a two-byte length";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> found = FindSubjectName(c.der);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, subject);
    }
  }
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
