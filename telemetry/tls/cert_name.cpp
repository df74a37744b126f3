// The common name of a PEM text's first certificate, through cert.hpp.
#include "telemetry/tls/cert_name.hpp"

#include "telemetry/tls/cert.hpp"

namespace zt::tls {

Result<std::string> FirstCertificateCommonName(std::string_view pem_text, const std::string& path) {
  Result<X509Ptr> cert = FirstCertificateIn(pem_text, path);
  if (!cert) return Fail(cert.error());
  return SubjectCommonName(cert->get());
}

}  // namespace zt::tls
