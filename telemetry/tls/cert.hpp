// X.509 certificates: parsing DER and reading the subject's common name.
#pragma once

#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"
#include "telemetry/tls/openssl_ptr.hpp"

namespace zt::tls {

// Parses exactly one DER certificate; trailing bytes are an error.
Result<X509Ptr> ParseCertificate(std::string_view der);

// The subject's common name (the last CN if there are several, as TLS
// clients read it); empty when the subject has none.
std::string SubjectCommonName(const X509* cert);

// Reads the file's first PEM block, whatever its label, and parses it as a
// certificate. Errors: the read failure ("open PATH: REASON"), a file with
// no PEM block, a block that is no certificate.
Result<X509Ptr> ReadFirstCertificate(const std::string& path);

}  // namespace zt::tls
