// Turning OpenSSL's thread-local error queue into our error texts.
#pragma once

#include <string>
#include <string_view>

namespace zt::tls {

// The text of a failure of the TLS layer's own: `what` after "tls: " ("tls:
// handshake failure"); a failure of the socket underneath keeps its own text.
inline std::string TlsText(std::string_view what) { return "tls: " + std::string(what); }

// The reason of the oldest error in the queue (the root cause; later entries
// only say which outer structure failed), or `fallback` when the queue is
// empty. Empties the queue either way, so a later failure does not report
// this one's reason.
std::string TakeOpenSslError(std::string_view fallback);

// "tls: certificate verify failed: REASON", for a verify result (of
// SSL_get_verify_result) that is not X509_V_OK.
std::string VerifyFailedText(long verify_result);

}  // namespace zt::tls
