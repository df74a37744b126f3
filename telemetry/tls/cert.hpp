// X.509 certificates: parsing DER, finding the subject without parsing, and
// reading the subject's common name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"
#include "telemetry/tls/openssl_ptr.hpp"

namespace zt::tls {

// Parses exactly one DER certificate; trailing bytes are an error.
Result<X509Ptr> ParseCertificate(std::string_view der);

// The subject Name of a DER certificate, as its own DER element (tag and
// length included), found by walking the certificate's outer structure
// without decoding any field: Certificate ::= SEQUENCE { tbsCertificate
// SEQUENCE { [0] version OPTIONAL, serialNumber INTEGER, signature SEQUENCE,
// issuer SEQUENCE, validity SEQUENCE, subject SEQUENCE, subjectPublicKeyInfo
// SEQUENCE, [1] [2] [3] OPTIONAL }, signatureAlgorithm SEQUENCE, signature
// BIT STRING }, with nothing after it. Nothing when the bytes are not of that
// shape in strict DER (definite, shortest lengths); what the fields hold is
// not checked, so a certificate found here may still fail ParseCertificate.
std::optional<std::string_view> FindSubjectName(std::string_view der);

// A key for finding certificates by name without parsing them. Names that
// OpenSSL compares as equal (X509_NAME_cmp, on a canonical form that lowers
// ASCII letters, folds white space and orders the parts of a multi-valued
// RDN) always get the same key: per RDN, its attribute types with the ASCII
// characters of their values, white space left out and letters lowered.
// Names that differ only where that comparison folds, or only in characters
// beyond ASCII, may share a key too; a match is to be confirmed on the
// parsed names.
//
// From a Name's DER (tag and length included): nothing when the bytes are
// not a Name in strict DER. For a parsed name it is the same key as from the
// DER that name was parsed from.
std::optional<std::string> NameKeyOfDer(std::string_view name_der);
std::string NameKeyOf(const X509_NAME* name);

// The subject's common name (the last CN if there are several, as TLS
// clients read it); empty when the subject has none.
std::string SubjectCommonName(const X509* cert);

// The first PEM block of `pem_text`, whatever its label, parsed as a
// certificate. Errors: "no PEM data found in PATH", naming the file `path`
// the text was read from, and a block that is no certificate.
Result<X509Ptr> FirstCertificateIn(std::string_view pem_text, const std::string& path);

}  // namespace zt::tls
