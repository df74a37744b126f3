// The trusted roots: built only from the trust folder, never from the
// system's default store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "telemetry/base/error.hpp"
#include "telemetry/tls/openssl_ptr.hpp"

namespace zt::tls {

class TrustPool;

// Lists `folder` (entries in ascending byte order of their names, hidden ones
// included) and adds each entry's file, read at folder + name. A failure to
// list or to read an entry (a sub-folder included) is returned.
Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder);

class TrustPool {
 public:
  TrustPool();
  // Adds every block labelled CERTIFICATE, without header lines, that parses
  // as X.509; others are skipped. Returns how many were added.
  size_t AddPem(std::string_view text);
  size_t size() const { return count_; }
  X509_STORE* store() const { return store_.get(); }

 private:
  friend Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder);

  // AddPem without bringing the store's list back into order: a folder adds
  // all its files this way and sorts once.
  size_t AddPemUnsorted(std::string_view text);
  void Sort();

  X509StorePtr store_;
  size_t count_ = 0;
  // The DER of every certificate in the store, so that a certificate seen
  // again is counted but stored once.
  std::unordered_set<std::string> stored_der_;
};

}  // namespace zt::tls
