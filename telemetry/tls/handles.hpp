// What the opaque handles of client.hpp and trust_pool.hpp hold: OpenSSL's
// own objects. For tls's sources, its unit tests and its test helpers only;
// the layers above pass the handles along without seeing inside.
#pragma once

#include <cstddef>
#include <string>

#include "telemetry/tls/openssl_ptr.hpp"
#include "telemetry/tls/trust_pool.hpp"

namespace zt::tls {

// A TLS client context, shared by the handshakes that trust one pool.
struct ClientContext {
  SslCtxPtr ssl_ctx;
};

class RootIndex;

// Certificates are indexed by subject name when they are added and parsed
// only when the chain check asks for that name: a folder of a thousand roots
// costs little more than reading it, and the handshake parses the one or two
// roots it needs.
class TrustPool {
 public:
  TrustPool();
  TrustPool(const TrustPool&) = delete;
  TrustPool& operator=(const TrustPool&) = delete;
  // The store that verification uses. It finds the pool's certificates
  // through its look-up, which parses them on demand, and holds those it
  // was handed. Null when OpenSSL could not make it.
  X509_STORE* store() const { return store_.get(); }

  // Adds every block labelled CERTIFICATE, without header lines, that has the
  // shape of a DER certificate with a readable subject name (or, in an
  // encoding the walk leaves to OpenSSL, that parses): the text of one trust
  // file. Returns how many were added, a repeated one counted again; others
  // are skipped. A certificate whose fields do not parse is found out when
  // its name is first asked for, and skipped then. The pool keeps the text:
  // it decodes the certificates where they stand rather than copying each.
  size_t AddPemText(std::string text);

 private:
  X509StorePtr store_;
  // Owned by the store's look-up, so that it lives as long as any TLS
  // context holding the store.
  RootIndex* index_ = nullptr;
};

}  // namespace zt::tls
