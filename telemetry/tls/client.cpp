// The client end: a TLS context that trusts the caller's pool and nothing
// else, with the expected name always set, over the shared stream. What
// OpenSSL's configuration (OPENSSL_CONF, the system's file) may not lower is
// pinned on every context: TLS 1.2 at least, no anonymous or unencrypted
// suites, security level 1 at least. And whatever the context allowed, a
// handshake counts only once the peer has presented a certificate that
// verified.
#include "telemetry/tls/client.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/openssl_error.hpp"
#include "telemetry/tls/ssl_stream.hpp"

namespace zt::tls {
namespace {

// The oldest protocol version offered and accepted.
constexpr int kMinVersion = TLS1_2_VERSION;
// Suites that authenticate no server, or encrypt nothing, taken out of
// whatever list the configuration gave. TLS 1.3 has no such suites.
constexpr std::string_view kExcludedSuites = ":!aNULL:!eNULL";
// Level 1 refuses, besides anonymous suites, keys and digests of under 80
// bits of security; a configuration may raise the level, never lower it.
constexpr int kMinSecurityLevel = 1;

// Names are matched against the certificate's subjectAltName entries only,
// as current TLS clients do; a wildcard stands for one whole left-most label.
constexpr unsigned kHostCheckFlags =
    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

bool IsIpLiteral(const std::string& name) {
  unsigned char addr[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), addr) == 1 || ::inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

std::unexpected<Error> OpenSslFailure(std::string_view fallback) {
  return Fail(TlsText(TakeOpenSslError(fallback)));
}

// Sets what the peer's certificate must carry. OpenSSL checks no name at all
// when none is set, which is why an empty name never gets this far.
Status ExpectName(SSL* ssl, const std::string& name) {
  if (IsIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return OpenSslFailure("cannot set the expected address");
    return {};
  }
  SSL_set_hostflags(ssl, kHostCheckFlags);
  if (SSL_set1_host(ssl, name.c_str()) != 1) return OpenSslFailure("cannot set the expected server name");
  // Server Name Indication goes only with host names, never with addresses.
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return OpenSslFailure("cannot send the server name");
  return {};
}

// The context's suites for TLS 1.2, in the configuration's order, without
// anonymous and unencrypted ones. (TLS 1.3 suites are set apart and are all
// authenticated.)
Status ExcludeUnauthenticatedSuites(SSL_CTX* ctx) {
  std::string list;
  STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, i);
    if (SSL_CIPHER_get_kx_nid(suite) == NID_kx_any) continue;  // a TLS 1.3 suite
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(suite);
  }
  // A configuration that leaves nothing for TLS 1.2 leaves nothing to exclude.
  if (list.empty()) return {};
  list += kExcludedSuites;
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
    return OpenSslFailure("cannot exclude anonymous suites");
  return {};
}

Result<SslCtxPtr> NewClientContext(const TrustPool& roots) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return OpenSslFailure("cannot make a TLS context");
  // The configuration OpenSSL reads (OPENSSL_CONF, the system's file) may
  // lower its default; this floor holds whatever it says.
  if (SSL_CTX_set_min_proto_version(ctx.get(), kMinVersion) != 1)
    return OpenSslFailure("cannot set the lowest TLS version");
  if (Status excluded = ExcludeUnauthenticatedSuites(ctx.get()); !excluded) return Fail(excluded.error());
  // (The setters below return nothing: they only store what they are given.)
  if (SSL_CTX_get_security_level(ctx.get()) < kMinSecurityLevel)
    SSL_CTX_set_security_level(ctx.get(), kMinSecurityLevel);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The pool replaces the context's (empty) store; the system's default
  // locations are never loaded.
  SSL_CTX_set1_cert_store(ctx.get(), roots.store());
  return ctx;
}

Result<SslPtr> NewClientSsl(const Settings& settings) {
  SSL_CTX* ctx = settings.context ? settings.context->ssl_ctx.get() : nullptr;
  SslCtxPtr own;
  if (ctx == nullptr) {
    Result<SslCtxPtr> made = NewClientContext(*settings.roots);
    if (!made) return Fail(made.error());
    own = std::move(*made);
    ctx = own.get();
  }
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return OpenSslFailure("cannot make a TLS connection");
  SSL_set_connect_state(ssl.get());
  if (Status named = ExpectName(ssl.get(), settings.server_name); !named) return Fail(named.error());
  return ssl;
}

std::string NoTrustedRoots() { return TlsText("no trusted roots"); }

// After a completed handshake: the peer presented a certificate, and it
// verified.
Status CheckPeerAuthenticated(const SSL* ssl) {
  // With an anonymous suite the handshake succeeds under SSL_VERIFY_PEER
  // with nothing to verify; neither may ever let the bind go out.
  if (SSL_get0_peer_certificate(ssl) == nullptr) return Fail(TlsText("the server presented no certificate"));
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) return Fail(VerifyFailedText(verified));
  return {};
}

}  // namespace

// Should the call fail, OpenSSL is set up on first use as usual and frees
// itself at exit: slower to end, never wrong, so there is nothing to report.
void KeepLibraryUntilExit() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

Status PrepareContext(Settings& settings) {
  if (!settings.roots) return Fail(NoTrustedRoots());
  Result<SslCtxPtr> made = NewClientContext(*settings.roots);
  if (!made) return Fail(made.error());
  settings.context = std::make_shared<const ClientContext>(ClientContext{std::move(*made)});
  return {};
}

Result<std::unique_ptr<net::Stream>> ClientHandshake(Fd socket, const Settings& settings,
                                                     net::Deadline deadline) {
  if (settings.server_name.empty()) return Fail(TlsText("no expected server name"));
  if (settings.server_name.find('\0') != std::string::npos)
    return Fail(TlsText("invalid expected server name"));
  if (!settings.roots) return Fail(NoTrustedRoots());
  Result<SslPtr> ssl = NewClientSsl(settings);
  if (!ssl) return Fail(ssl.error());
  const SSL* connection = ssl->get();  // owned by the stream from here on
  Result<std::unique_ptr<net::Stream>> stream = HandshakeOver(std::move(*ssl), std::move(socket), deadline);
  if (!stream) return Fail(stream.error());
  // Checked before the stream is handed out, so before any byte of a bind
  // can be written; a refused stream is closed with the socket.
  if (Status peer = CheckPeerAuthenticated(connection); !peer) return Fail(peer.error());
  return stream;
}

}  // namespace zt::tls
