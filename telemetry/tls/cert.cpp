// Certificates: strict DER parsing, the walk to the subject Name and the key
// of a name, the subject's common name, and the first certificate of a PEM
// file.
#include "telemetry/tls/cert.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "telemetry/base/asn1_header.hpp"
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
  Result<std::optional<asn1::Header>> header = asn1::ReadHeader(in, kMaxLengthBytes);
  if (!header || !*header || !(*header)->shortest_length) return std::nullopt;
  const asn1::Header& h = **header;
  if (in.size() - h.header_size < h.content_size) return std::nullopt;
  Element element;
  element.tag = h.tag;
  element.whole = in.substr(0, h.header_size + h.content_size);
  element.contents = in.substr(h.header_size, h.content_size);
  in.remove_prefix(element.whole.size());
  return element;
}

std::optional<Element> TakeElement(std::string_view& in, uint8_t tag) {
  std::string_view rest = in;
  std::optional<Element> element = TakeElement(rest);
  if (!element || element->tag != tag) return std::nullopt;
  in = rest;
  return element;
}

constexpr uint8_t kSet = 0x31;
constexpr uint8_t kObjectIdentifier = 0x06;
constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kClassBits = 0xc0;
constexpr uint8_t kTagNumberBits = 0x1f;

// The string types whose values OpenSSL's canonical form rewrites (as UTF-8,
// ASCII letters lowered, white space folded); values of other types it keeps
// as they are.
bool IsFoldedType(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

// The white space of the canonical form (isspace in the C locale).
bool IsSpace(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One attribute of an RDN: its type's DER contents, then for a folded type
// the ASCII characters of its value other than white space, letters lowered
// (all that the canonical form keeps unchanged, whatever the string type);
// the value of another type is left out. False when the value cannot be
// read as characters of its type (OpenSSL refuses such a name).
bool AppendAttribute(std::string& key, std::string_view type_oid, int value_type, std::string_view value) {
  key += static_cast<char>(type_oid.size() >> 8);
  key += static_cast<char>(type_oid.size() & 0xff);
  key += type_oid;
  if (!IsFoldedType(value_type)) {
    key += 'r';
    return true;
  }
  key += 'c';
  // BMPString holds UCS-2, UniversalString UCS-4, both big-endian; the other
  // types one byte a character (T61String is read as Latin-1).
  size_t unit = value_type == V_ASN1_BMPSTRING ? 2 : value_type == V_ASN1_UNIVERSALSTRING ? 4 : 1;
  if (value.size() % unit != 0) return false;
  for (size_t i = 0; i < value.size(); i += unit) {
    uint32_t c = 0;
    for (size_t k = 0; k < unit; ++k) c = (c << 8) | static_cast<uint8_t>(value[i + k]);
    if (c >= 0x80 || IsSpace(c)) continue;
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return true;
}

// Appends one RDN: its attributes in sorted order, as the canonical form
// orders them. An RDN without attributes counts for nothing, as in OpenSSL's
// parsed names.
void AppendRdn(std::string& key, std::vector<std::string>& attributes) {
  if (attributes.empty()) return;
  std::sort(attributes.begin(), attributes.end());
  key += '{';
  for (const std::string& attribute : attributes) {
    uint32_t size = static_cast<uint32_t>(attribute.size());
    for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((size >> shift) & 0xff);
    key += attribute;
  }
  key += '}';
  attributes.clear();
}

}  // namespace

std::optional<std::string> NameKeyOfDer(std::string_view name_der) {
  std::optional<Element> name = TakeElement(name_der, kSequence);
  if (!name || !name_der.empty()) return std::nullopt;
  std::string key;
  std::vector<std::string> attributes;
  for (std::string_view rdns = name->contents; !rdns.empty();) {
    std::optional<Element> rdn = TakeElement(rdns, kSet);
    if (!rdn) return std::nullopt;
    for (std::string_view members = rdn->contents; !members.empty();) {
      std::optional<Element> member = TakeElement(members, kSequence);
      if (!member) return std::nullopt;
      std::string_view fields = member->contents;
      std::optional<Element> type = TakeElement(fields, kObjectIdentifier);
      std::optional<Element> value = TakeElement(fields);
      if (!type || !value || !fields.empty()) return std::nullopt;
      bool universal = (value->tag & kClassBits) == 0;
      int value_type = universal ? value->tag & kTagNumberBits : -1;
      // A string in pieces is BER, which the strict walk leaves to OpenSSL.
      if (universal && (value->tag & kConstructed) != 0 && IsFoldedType(value_type)) return std::nullopt;
      if ((value->tag & kConstructed) != 0) value_type = -1;
      std::string attribute;
      if (!AppendAttribute(attribute, type->contents, value_type, value->contents)) return std::nullopt;
      attributes.push_back(std::move(attribute));
    }
    AppendRdn(key, attributes);
  }
  return key;
}

std::string NameKeyOf(const X509_NAME* name) {
  std::string key;
  std::vector<std::string> attributes;
  int rdn = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (X509_NAME_ENTRY_set(entry) != rdn) AppendRdn(key, attributes);
    rdn = X509_NAME_ENTRY_set(entry);
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    std::string attribute;
    // A parsed name's values are readable, since OpenSSL has made its
    // canonical form from them.
    (void)AppendAttribute(
        attribute, std::string_view(reinterpret_cast<const char*>(OBJ_get0_data(type)), OBJ_length(type)),
        ASN1_STRING_type(value),
        std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value))));
    attributes.push_back(std::move(attribute));
  }
  AppendRdn(key, attributes);
  return key;
}

std::optional<std::string_view> FindSubjectName(std::string_view der) {
  std::optional<Element> certificate = TakeElement(der, kSequence);
  if (!certificate || !der.empty()) return std::nullopt;
  std::string_view outer = certificate->contents;
  std::optional<Element> tbs = TakeElement(outer, kSequence);
  if (!tbs || !TakeElement(outer, kSequence) || !TakeElement(outer, kBitString) || !outer.empty())
    return std::nullopt;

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

Result<X509Ptr> FirstCertificateIn(std::string_view pem_text, const std::string& path) {
  std::optional<PemBlock> block = DecodeFirstPemBlock(pem_text);
  if (!block) return Fail("no PEM data found in " + path);
  return ParseCertificate(block->der);
}

}  // namespace zt::tls
