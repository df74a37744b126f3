// Certificates: strict parsing, the walk to the subject, name keys, the
// common name and the first certificate of a PEM file.
#include "telemetry/tls/cert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "telemetry/tls/pem.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::tls {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zt::testing::CertSpec;
using zt::testing::SelfSigned;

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

  for (const std::string& bad :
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
  // A BIT STRING's content without bits: the count of unused bits, 0.
  const std::string empty_bits(1, '\0');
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
      {"version 1: no version, no extensions", cert(serial + algorithm + issuer + validity + subject + key),
       true},
      {"unique identifiers and extensions",
       cert(before_subject + subject + key + Tlv(0x81, empty_bits) + Tlv(0x82, empty_bits) + extensions),
       true},
      {"extensions before a unique identifier",
       cert(before_subject + subject + key + extensions + Tlv(0x81, empty_bits)), false},
      {"extensions twice", cert(before_subject + subject + key + extensions + extensions), false},
      {"another field after the key", cert(before_subject + subject + key + Tlv(0xa4, "")), false},
      {"no key", cert(before_subject + subject), false},
      {"no validity", cert(version + serial + algorithm + issuer + subject + key), false},
      {"serial not an INTEGER",
       cert(version + Tlv(0x04, "\x01") + algorithm + issuer + validity + subject + key), false},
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

// One attribute of a test name: its type, string type and value, and
// whether it joins the RDN before it (a multi-valued RDN).
struct Attribute {
  const char* type;
  int string_type;
  std::string value;
  bool joins_previous = false;
};

// The name as OpenSSL reads it from its DER, as names of certificates are.
X509NamePtr MakeName(const std::vector<Attribute>& attributes) {
  X509NamePtr built(X509_NAME_new());
  for (const Attribute& a : attributes) {
    ASN1_OBJECT* type = OBJ_txt2obj(a.type, 0);
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_OBJ(
        nullptr, type, a.string_type, reinterpret_cast<const unsigned char*>(a.value.data()),
        static_cast<int>(a.value.size()));
    ASN1_OBJECT_free(type);
    if (entry == nullptr || X509_NAME_add_entry(built.get(), entry, -1, a.joins_previous ? -1 : 0) != 1)
      throw std::runtime_error(std::string("test name: ") + a.type);
    X509_NAME_ENTRY_free(entry);
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(built.get(), &der);
  const unsigned char* p = der;
  X509NamePtr parsed(d2i_X509_NAME(nullptr, &p, len));
  OPENSSL_free(der);
  if (!parsed) throw std::runtime_error("test name does not parse");
  return parsed;
}

std::string DerOfName(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(name, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// UTF-8 text as BMPString bytes (UCS-2, big-endian), for characters below
// U+0800.
std::string Ucs2(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xc0) c = ((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f);
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xff);
  }
  return out;
}

// OpenSSL's own comparison is the judge: every two names it finds equal must
// share a key, from the DER and from the parsed name alike, and names that
// differ in an ASCII letter, a type or their RDNs get keys of their own.
TEST(NameKey, NamesOpenSslFindsEqualShareAKey) {
  const std::string zurich = "Z\xc3\xbcrich CA";
  const std::vector<std::vector<Attribute>> names = {
      // 0-4: one name in other spellings and string types.
      {{"O", V_ASN1_UTF8STRING, "Zentari Tests"}, {"CN", V_ASN1_UTF8STRING, "Zentari Test CA"}},
      {{"O", V_ASN1_PRINTABLESTRING, "ZENTARI TESTS"},
       {"CN", V_ASN1_PRINTABLESTRING, "  zentari   test ca "}},
      {{"O", V_ASN1_BMPSTRING, Ucs2("Zentari Tests")}, {"CN", V_ASN1_IA5STRING, "Zentari\tTest\nCA"}},
      {{"O", V_ASN1_T61STRING, "zentari tests"}, {"CN", V_ASN1_PRINTABLESTRING, "ZENTARI TEST CA"}},
      {{"O", V_ASN1_UNIVERSALSTRING,
        std::string("\0\0\0Z\0\0\0e\0\0\0n\0\0\0t\0\0\0a\0\0\0r\0\0\0i\0\0\0 \0\0\0T"
                    "\0\0\0e\0\0\0s\0\0\0t\0\0\0s",
                    52)},
       {"CN", V_ASN1_UTF8STRING, "Zentari Test CA"}},
      // 5-8: differ from the above in a letter, the order of RDNs, a type.
      {{"O", V_ASN1_UTF8STRING, "Zentari Tests"}, {"CN", V_ASN1_UTF8STRING, "Zentari Test CB"}},
      {{"CN", V_ASN1_UTF8STRING, "Zentari Test CA"}, {"O", V_ASN1_UTF8STRING, "Zentari Tests"}},
      {{"O", V_ASN1_UTF8STRING, "Zentari Tests"}, {"OU", V_ASN1_UTF8STRING, "Zentari Test CA"}},
      {{"O", V_ASN1_UTF8STRING, "Zentari Tests"}},
      // 9-11: a multi-valued RDN, its parts in either order, and the same
      // parts as two RDNs.
      {{"O", V_ASN1_UTF8STRING, "Acme"}, {"CN", V_ASN1_UTF8STRING, "Root", true}},
      {{"CN", V_ASN1_UTF8STRING, "ROOT"}, {"O", V_ASN1_UTF8STRING, "acme", true}},
      {{"O", V_ASN1_UTF8STRING, "Acme"}, {"CN", V_ASN1_UTF8STRING, "Root"}},
      // 12-14: characters beyond ASCII, kept by the comparison as they are.
      {{"CN", V_ASN1_UTF8STRING, zurich}},
      {{"CN", V_ASN1_BMPSTRING, Ucs2("z\xc3\xbcrich  ca")}},
      {{"CN", V_ASN1_UTF8STRING, "Z\xc3\xa4rich CA"}},
      // 15-16: a type the comparison keeps as it is.
      {{"serialNumber", V_ASN1_NUMERICSTRING, "12345"}},
      {{"serialNumber", V_ASN1_PRINTABLESTRING, "12345"}},
      // 17: the empty name.
      {},
  };
  std::vector<X509NamePtr> parsed;
  parsed.reserve(names.size());
  for (const auto& attributes : names) parsed.push_back(MakeName(attributes));

  size_t equal_pairs = 0;
  for (size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE("name " + std::to_string(i));
    std::optional<std::string> from_der = NameKeyOfDer(DerOfName(parsed[i].get()));
    ASSERT_TRUE(from_der.has_value());
    EXPECT_EQ(*from_der, NameKeyOf(parsed[i].get()));
    for (size_t j = 0; j < i; ++j) {
      SCOPED_TRACE("against name " + std::to_string(j));
      bool equal = X509_NAME_cmp(parsed[i].get(), parsed[j].get()) == 0;
      equal_pairs += equal;
      if (equal) {
        EXPECT_EQ(NameKeyOf(parsed[i].get()), NameKeyOf(parsed[j].get()));
      }
    }
  }
  // 0-4 are one name (10 pairs), 9-10 and 12-13 too.
  EXPECT_EQ(equal_pairs, 12u);

  const std::pair<size_t, size_t> distinct[] = {{0, 5}, {0, 6}, {0, 7}, {0, 8}, {9, 11}, {15, 16}, {8, 17}};
  for (auto [a, b] : distinct) {
    SCOPED_TRACE("names " + std::to_string(a) + " and " + std::to_string(b));
    EXPECT_NE(NameKeyOf(parsed[a].get()), NameKeyOf(parsed[b].get()));
  }
  // Beyond ASCII the key may be shared: a match is confirmed on the names.
  EXPECT_NE(X509_NAME_cmp(parsed[12].get(), parsed[14].get()), 0);
}

// OpenSSL writes the parts of a multi-valued RDN sorted, but reads them in
// the order a certificate gives; its comparison sorts them.
TEST(NameKey, PartsOfAnRdnInEitherOrder) {
  const std::string cn = Seq(Tlv(0x06, "\x55\x04\x03") + Tlv(0x0c, "Root"));
  const std::string o = Seq(Tlv(0x06, "\x55\x04\x0a") + Tlv(0x13, "ACME"));
  const std::string ders[] = {Seq(Tlv(0x31, cn + o)), Seq(Tlv(0x31, o + cn))};
  X509NamePtr names[2];
  for (int i = 0; i < 2; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(ders[i].data());
    names[i].reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(ders[i].size())));
    ASSERT_TRUE(names[i]);
    EXPECT_EQ(NameKeyOfDer(ders[i]), NameKeyOf(names[i].get()));
  }
  ASSERT_EQ(X509_NAME_cmp(names[0].get(), names[1].get()), 0);
  EXPECT_EQ(NameKeyOf(names[0].get()), NameKeyOf(names[1].get()));
}

TEST(NameKey, DerThatIsNoStrictName) {
  const std::string cn = Tlv(0x06, "\x55\x04\x03");
  struct Case {
    const char* name;
    std::string der;
  } cases[] = {
      {"not a SEQUENCE", Tlv(0x31, Tlv(0x31, Seq(cn + Tlv(0x0c, "a"))))},
      {"RDN not a SET", Seq(Seq(Seq(cn + Tlv(0x0c, "a"))))},
      {"attribute without a value", Seq(Tlv(0x31, Seq(cn)))},
      {"attribute with two values", Seq(Tlv(0x31, Seq(cn + Tlv(0x0c, "a") + Tlv(0x0c, "b"))))},
      {"type not an OID", Seq(Tlv(0x31, Seq(Tlv(0x04, "\x55\x04\x03") + Tlv(0x0c, "a"))))},
      {"BMPString of odd length", Seq(Tlv(0x31, Seq(cn + Tlv(0x1e, std::string("\0a\0", 3)))))},
      {"string in pieces (BER)", Seq(Tlv(0x31, Seq(cn + Tlv(0x2c, Tlv(0x0c, "a")))))},
      {"trailing byte", Seq(Tlv(0x31, Seq(cn + Tlv(0x0c, "a")))) + '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(NameKeyOfDer(c.der).has_value());
  }
  // An RDN without attributes counts for nothing, as OpenSSL reads it.
  EXPECT_EQ(NameKeyOfDer(Seq(Tlv(0x31, "") + Tlv(0x31, Seq(cn + Tlv(0x0c, "a"))))),
            NameKeyOfDer(Seq(Tlv(0x31, Seq(cn + Tlv(0x0c, "A"))))));
}

TEST(FirstCertificateIn, FirstBlockWhateverItsLabel) {
  zt::testing::KeyPair first = SelfSigned(Named("first.acme.test"));
  zt::testing::KeyPair second = SelfSigned(Named("second.acme.test"));
  std::string relabelled =
      "-----BEGIN SOMETHING ELSE-----\n" + first.cert_pem.substr(first.cert_pem.find('\n') + 1);
  relabelled.replace(relabelled.find("-----END CERTIFICATE-----"), 25, "-----END SOMETHING ELSE-----");

  Result<X509Ptr> cert = FirstCertificateIn("leading words\n" + relabelled + second.cert_pem, "/x/cert.pem");
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_EQ(SubjectCommonName(cert->get()), "first.acme.test");
}

TEST(FirstCertificateIn, Failures) {
  for (const char* text : {"MIIB this is base64 without any framing\n", ""}) {
    Result<X509Ptr> cert = FirstCertificateIn(text, "/x/cert.pem");
    ASSERT_FALSE(cert.has_value()) << text;
    EXPECT_EQ(cert.error().text(), "no PEM data found in /x/cert.pem");
  }

  // A key in the first block is parsed as a certificate and fails with
  // OpenSSL's reason; the certificate after it is not looked at.
  zt::testing::KeyPair pair = SelfSigned(Named("srv1.acme.test"));
  Result<X509Ptr> key_first = FirstCertificateIn(pair.key_pem + pair.cert_pem, "/x/cert.pem");
  ASSERT_FALSE(key_first.has_value());
  EXPECT_THAT(key_first.error().text(), StartsWith("x509: "));
  EXPECT_THAT(key_first.error().text(), ::testing::Not(HasSubstr("no PEM")));
}

}  // namespace
}  // namespace zt::tls
