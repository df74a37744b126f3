// The trusted roots: built only from the trust folder, never from the
// system's default store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"
#include "telemetry/tls/openssl_ptr.hpp"

namespace zt::tls {

class TrustPool {
 public:
  TrustPool();
  // Adds every block labelled CERTIFICATE, without header lines, that parses
  // as X.509; others are skipped. Returns how many were added.
  size_t AddPem(std::string_view text);
  size_t size() const { return count_; }
  X509_STORE* store() const { return store_.get(); }

 private:
  X509StorePtr store_;
  size_t count_ = 0;
};

// Lists `folder` (entries in ascending byte order of their names, hidden ones
// included) and adds each entry's file, read at folder + name. A failure to
// list or to read an entry (a sub-folder included) is returned.
Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder);

}  // namespace zt::tls
