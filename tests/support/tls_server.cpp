// The server handshakes of the tests over the shared TLS stream, and the
// permissive client context.
#include "tests/support/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/openssl_error.hpp"
#include "telemetry/tls/openssl_ptr.hpp"
#include "telemetry/tls/ssl_stream.hpp"

namespace zt::testing {
namespace {

// Returning std::unexpected lets one helper serve both the functions that return Status and those
// that return a Result.
std::unexpected<Error> SetupFailure(std::string_view what) {
  return Fail("test server: " + std::string(what) + ": " + tls::TakeOpenSslError("no reason given"));
}

// The BIO reads the string's own bytes without copying them, so the text must outlive the returned
// BIO.
tls::BioPtr TextBio(const std::string& text) {
  return tls::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The leaf, then every further certificate of the text as its chain.
Status UseCertificates(SSL_CTX* ctx, const std::string& cert_pem) {
  tls::BioPtr bio = TextBio(cert_pem);
  // Each read moves the BIO past the certificate it parsed, so the loop below resumes at the
  // second one. With a leaf and two intermediates the loop adds two certificates and stops at the
  // third read, which yields null.
  tls::X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return SetupFailure("certificate");
  while (tls::X509Ptr extra{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    // The add1 form takes its own reference, so the wrapper can still release its one at the end
    // of each pass.
    if (SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) return SetupFailure("chain certificate");
  }
  ERR_clear_error();  // the loop ends on "no start line"
  return {};
}

Status UseKey(SSL_CTX* ctx, const std::string& key_pem) {
  tls::BioPtr bio = TextBio(key_pem);
  tls::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The check compares the key with the certificate already in the context, so UseCertificates has
  // to run first.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return SetupFailure("private key");
  return {};
}

// OpenSSL calls this during the handshake, with the string that ServerHandshake registered as its
// argument.
int RecordServerName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *static_cast<std::string*>(arg) = name != nullptr ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::unique_ptr<net::Stream>> ServerHandshake(Fd accepted_socket, const KeyPair& identity,
                                                     net::Deadline deadline, std::string* server_name_seen,
                                                     int max_version) {
  // The error queue belongs to the thread, so entries left by earlier calls could otherwise show
  // up as the reason for a failure here.
  ERR_clear_error();
  tls::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SetupFailure("context");
  if (max_version != 0) {
    if (SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1) return SetupFailure("newest version");
    if (max_version < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(ctx.get(), 0);
      // Zero stands for the lowest version the library supports. A maximum of TLS1_1_VERSION gets
      // here, while TLS1_2_VERSION keeps the default minimum and security level.
      if (SSL_CTX_set_min_proto_version(ctx.get(), 0) != 1) return SetupFailure("oldest version");
    }
  }
  if (Status certs = UseCertificates(ctx.get(), identity.cert_pem); !certs) return Fail(certs.error());
  if (Status key = UseKey(ctx.get(), identity.key_pem); !key) return Fail(key.error());
  if (server_name_seen != nullptr) {
    server_name_seen->clear();
    SSL_CTX_set_tlsext_servername_callback(ctx.get(), RecordServerName);
    // OpenSSL keeps only the raw pointer, so the caller's string must stay alive while the
    // handshake runs.
    SSL_CTX_set_tlsext_servername_arg(ctx.get(), server_name_seen);
  }
  // The connection holds its own reference to the context, which therefore survives the local ctx.
  tls::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return SetupFailure("connection");
  SSL_set_accept_state(ssl.get());
  return tls::HandshakeOver(std::move(ssl), std::move(accepted_socket), deadline);
}

Result<std::unique_ptr<net::Stream>> AnonymousServerHandshake(Fd accepted_socket, net::Deadline deadline) {
  ERR_clear_error();
  tls::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SetupFailure("context");
  SSL_CTX_set_security_level(ctx.get(), 0);
  // TLS 1.3 has no anonymous suites, so the version is capped at 1.2.
  if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return SetupFailure("newest version");
  // aNULL picks the suites without authentication, and !eNULL removes those that would not
  // encrypt.
  if (SSL_CTX_set_cipher_list(ctx.get(), "aNULL:!eNULL:@SECLEVEL=0") != 1)
    return SetupFailure("anonymous suites");
  // The anonymous finite-field suites need DH parameters; the elliptic-curve
  // ones do without.
  if (SSL_CTX_set_dh_auto(ctx.get(), 1) != 1) return SetupFailure("DH parameters");
  tls::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return SetupFailure("connection");
  SSL_set_accept_state(ssl.get());
  return tls::HandshakeOver(std::move(ssl), std::move(accepted_socket), deadline);
}

// Returns null when the context cannot be created or the cipher list is refused.
std::shared_ptr<const tls::ClientContext> ClientContextOfferingAnonymousSuites(const tls::TrustPool& roots) {
  tls::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0") != 1) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The set1 form adds a reference to the store, so the pool keeps its own.
  SSL_CTX_set1_cert_store(ctx.get(), roots.store());
  return std::make_shared<const tls::ClientContext>(tls::ClientContext{std::move(ctx)});
}

}  // namespace zt::testing
