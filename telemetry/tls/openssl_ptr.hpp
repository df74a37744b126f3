// One owning pointer type per OpenSSL object this program uses.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace zt::tls {

// The free function is part of the type, so the deleter holds no state and a raw pointer is enough
// to construct an owner. It must return void: BIO_free returns int and would not match, while
// BIO_free_all does and releases the whole chain.
template <typename T, void (*Free)(T*)>
struct Deleter {
  // unique_ptr skips this call when it holds null. For reference-counted objects such as
  // X509_STORE or SSL_CTX, Free drops one reference, so the object survives while another holder
  // remains.
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

}  // namespace zt::tls
