// Certificates: strict DER parsing, the subject's common name, and the first
// certificate of a PEM file.
#include "telemetry/tls/cert.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include "telemetry/tls/file.hpp"
#include "telemetry/tls/openssl_error.hpp"
#include "telemetry/tls/pem.hpp"

namespace zt::tls {
namespace {

constexpr std::string_view kParsePrefix = "x509: ";

std::string Utf8Text(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) {
    ERR_clear_error();
    return {};
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

Result<X509Ptr> ParseCertificate(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(std::string(kParsePrefix) + TakeOpenSslError("malformed certificate"));
  if (p != end) return Fail(std::string(kParsePrefix) + "trailing data");
  return cert;
}

std::string SubjectCommonName(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return {};
  int last = -1;
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at))
    last = at;
  if (last < 0) return {};
  return Utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
}

Result<X509Ptr> ReadFirstCertificate(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return Fail(std::move(text.error()));
  std::optional<PemBlock> block = DecodeFirstPemBlock(*text);
  if (!block) return Fail("no PEM data found in " + path);
  return ParseCertificate(block->der);
}

}  // namespace zt::tls
