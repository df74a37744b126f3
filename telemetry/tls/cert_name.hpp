// The common name of the first certificate of a PEM text, for the layers
// above tls, which read a certificate's name without holding an OpenSSL
// object.
#pragma once

#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::tls {

// The subject's common name of the first PEM block of `pem_text`, read as a
// certificate (empty when the subject has none). Errors as
// FirstCertificateIn (cert.hpp) gives them.
Result<std::string> FirstCertificateCommonName(std::string_view pem_text, const std::string& path);

}  // namespace zt::tls
