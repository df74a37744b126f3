// Keys and certificates made at test time (EC P-256, quick to generate), for
// tests that lay out trust folders and certificate files (with the folder
// and file helpers of temp_dir.hpp), and what a trust pool's store holds.
// Failures throw std::runtime_error: they are broken test set-ups.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/openssl_ptr.hpp"
#include "tests/support/temp_dir.hpp"

namespace zt::testing {

struct KeyPair {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "PRIVATE KEY" block (PKCS #8)
};

// Host-name checks of the TLS client look only at the subjectAltName
// entries, never at the common name: list every name a server certificate
// must match in dns_names or ip_addresses.
struct CertSpec {
  std::string common_name = {};
  std::vector<std::string> dns_names = {};
  std::vector<std::string> ip_addresses = {};  // "127.0.0.1", "::1"
  int valid_from_days = -1;                    // notBefore, relative to now
  int valid_to_days = 30;                      // notAfter, relative to now
  bool omit_common_name = false;               // subject without any CN
  bool is_ca = false;                          // basicConstraints CA:TRUE, may sign
};

class TestCA {
 public:
  explicit TestCA(std::string common_name = "Zentari Test CA");
  const std::string& cert_pem() const { return cert_pem_; }
  // A certificate for `cert_spec` signed by this CA (a sub-CA when cert_spec.is_ca).
  KeyPair Issue(const CertSpec& cert_spec) const;
  // A CA issued by this one, for chains with an intermediate.
  TestCA IssueIntermediate(std::string common_name) const;
  // This CA's certificate made again, self-signed with the same key, valid
  // over other days (relative to now): a root's renewal, or the expired
  // certificate it replaced. A common name given spells the name otherwise.
  std::string RemadePem(int valid_from_days, int valid_to_days, std::string common_name = "") const;

 private:
  TestCA(tls::X509Ptr cert, tls::EvpPkeyPtr key);
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string cert_pem_;
};

// A certificate signed by its own key.
KeyPair SelfSigned(const CertSpec& cert_spec);

// The first certificate of `cert_pem` with its signature algorithm made an
// invalid object identifier: the bytes keep the shape of a certificate and
// its subject name, but OpenSSL refuses to parse them.
std::string UnparsableCopy(const std::string& cert_pem);

// The certificates a trust pool's store holds: those it has parsed, on
// demand, and handed over for a chain check. Inline, for the fuzz targets
// too, which link no helper.
inline size_t StoredCertificates(const tls::TrustPool& pool) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool.store());
  size_t certificates = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certificates;
  return certificates;
}

}  // namespace zt::testing
