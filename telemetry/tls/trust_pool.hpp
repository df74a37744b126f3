// The trusted roots: built only from the trust folder, never from the
// system's default store. Each root is found by its subject name without
// being parsed (a DER walk to the name, cert.hpp) and parsed only when a
// chain check asks for that name, through a look-up method on the store:
// OpenSSL 3 spends about 110 µs parsing a certificate, and a trust folder
// may hold many that a handshake never needs. Unparsable roots are skipped.
#pragma once

#include <memory>
#include <string>

#include "telemetry/base/error.hpp"
#include "telemetry/tls/openssl_ptr.hpp"

namespace zt::testing {
class TrustPoolProbe;
}  // namespace zt::testing

namespace zt::tls {

class TrustPool;
class RootIndex;

// Lists `folder` (entries in ascending byte order of their names, hidden ones
// included) and adds each entry's file, read at folder + name. A failure to
// list or to read an entry (a sub-folder included) is returned.
Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder);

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
  // through its look-up, which parses them on demand.
  X509_STORE* store() const { return store_.get(); }

 private:
  friend Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder);
  // Tests fill pools from text and read their counts through it.
  friend class ::zt::testing::TrustPoolProbe;

  // The counts below, like count_, are read only by tests.
  // Distinct certificates held, a repeated one counted once.
  size_t held() const;
  // Certificates parsed in full so far.
  size_t parsed() const;
  // Certificates skipped when their full parse failed.
  size_t rejected() const;

  // Adds every block labelled CERTIFICATE, without header lines, that has the
  // shape of a DER certificate with a readable subject name (or, in an
  // encoding the walk leaves to OpenSSL, that parses); others are skipped.
  // Returns how many were added. A certificate whose fields do not parse is
  // found out when its name is first asked for: it is then skipped, and
  // counted by rejected(). The pool keeps the text: it decodes the certificates
  // where they stand rather than copying each.
  size_t AddPemText(std::string text);

  X509StorePtr store_;
  // Owned by the store's look-up, so that it lives as long as any TLS
  // context holding the store.
  RootIndex* index_ = nullptr;
  size_t count_ = 0;
};

}  // namespace zt::tls
