// Certificates: strict DER parsing, the walk to the subject Name, the
// subject's common name, and the first certificate of a PEM file.
#include "telemetry/tls/cert.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdint>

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

// DER tags of the elements the walk passes.
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kVersion = 0xa0;  // [0] EXPLICIT
// The fields after the key: the unique identifiers [1] and [2], the
// extensions [3].
constexpr uint8_t kTbsOptionalTags[] = {0x81, 0x82, 0xa3};
// Certificates are a few kilobytes; four length bytes are more than enough.
constexpr size_t kMaxLengthBytes = 4;

struct Element {
  uint8_t tag = 0;
  std::string_view whole;  // tag, length and contents
  std::string_view contents;
};

// Takes the element at the start of `in`, which must have a one-byte tag and
// a definite length in its shortest form and fit in `in`.
std::optional<Element> TakeElement(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  Element element;
  element.tag = bytes[0];
  if ((element.tag & 0x1f) == 0x1f) return std::nullopt;  // a multi-byte tag
  size_t header = 2;
  size_t length = bytes[1];
  if (length >= 0x80) {
    size_t count = length & 0x7f;
    if (count == 0 || count > kMaxLengthBytes || in.size() < 2 + count || bytes[2] == 0) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    if (length < 0x80) return std::nullopt;  // would have fitted the short form
    header += count;
  }
  if (in.size() - header < length) return std::nullopt;
  element.whole = in.substr(0, header + length);
  element.contents = in.substr(header, length);
  in.remove_prefix(header + length);
  return element;
}

std::optional<Element> TakeElement(std::string_view& in, uint8_t tag) {
  std::string_view rest = in;
  std::optional<Element> element = TakeElement(rest);
  if (!element || element->tag != tag) return std::nullopt;
  in = rest;
  return element;
}

}  // namespace

std::optional<std::string_view> FindSubjectName(std::string_view der) {
  std::optional<Element> certificate = TakeElement(der, kSequence);
  if (!certificate || !der.empty()) return std::nullopt;
  std::string_view outer = certificate->contents;
  std::optional<Element> tbs = TakeElement(outer, kSequence);
  if (!tbs || !TakeElement(outer, kSequence) || !TakeElement(outer, kBitString) || !outer.empty()) return std::nullopt;

  std::string_view fields = tbs->contents;
  (void)TakeElement(fields, kVersion);
  if (!TakeElement(fields, kInteger) || !TakeElement(fields, kSequence) || !TakeElement(fields, kSequence) ||
      !TakeElement(fields, kSequence))
    return std::nullopt;
  std::optional<Element> subject = TakeElement(fields, kSequence);
  if (!subject || !TakeElement(fields, kSequence)) return std::nullopt;
  // What follows the key must be the optional fields, each at most once and
  // in their order.
  const uint8_t* next = std::begin(kTbsOptionalTags);
  while (!fields.empty()) {
    std::optional<Element> field = TakeElement(fields);
    if (!field) return std::nullopt;
    next = std::find(next, std::end(kTbsOptionalTags), field->tag);
    if (next == std::end(kTbsOptionalTags)) return std::nullopt;
    ++next;
  }
  return subject->whole;
}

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
