// OpenSSL's error queue read into our texts, and the verify failure text.
#include "telemetry/tls/openssl_error.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace zt::tls {

std::string TakeOpenSslError(std::string_view fallback) {
  unsigned long code = ERR_peek_error();
  std::string text;
  if (code == 0) {
    text = fallback;
  } else if (const char* reason = ERR_reason_error_string(code)) {
    text = reason;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

std::string VerifyFailedText(long verify_result) {
  return TlsText(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify_result));
}

}  // namespace zt::tls
