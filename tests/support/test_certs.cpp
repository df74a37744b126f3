// Making keys and certificates for tests with OpenSSL.
#include "tests/support/test_certs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/pem.hpp"

namespace zt::testing {
namespace {

// Builds X.509 certificates in memory and hands them out as PEM text. Root, intermediate, leaf and
// self-signed certificates alike go through MakeCert, which takes a CertSpec, the subject's key
// and, unless self-signed, the issuer's certificate and key. A TestCA keeps its certificate and
// key as live OpenSSL handles so that it can sign repeatedly, while issued pairs leave as text
// only. UnparsableCopy works the other way, from PEM to raw DER bytes and back. OpenSSL failures
// end in Die, which throws.
constexpr long kSecondsPerDay = 24 * 60 * 60;
constexpr int kSerialBits = 64;

// Reports the oldest queued OpenSSL error, usually the root cause, then empties the queue so that
// a later failure in the same thread does not report a stale one.
[[noreturn]] void Die(const std::string& what) {
  char reason[256] = "no OpenSSL error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("test certificates: " + what + ": " + reason);
}

tls::EvpPkeyPtr NewKey() {
  tls::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("EVP_EC_gen");
  return key;
}

// Random serials keep certificates with the same issuer name apart, such as a root and its
// RemadePem copies.
void SetSerial(X509* cert) {
  BIGNUM* bn = BN_new();
  if (bn == nullptr || !BN_rand(bn, kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)))
    Die("serial number");
  BN_free(bn);
}

void SetSubject(X509* cert, const CertSpec& cert_spec) {
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& value) {
    // The first -1 has OpenSSL measure the C string, the second appends the entry after those
    // already there, and 0 gives it a relative name of its own.
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
      Die(std::string("subject ") + field);
  };
  add("O", "Zentari Tests");
  if (!cert_spec.omit_common_name) add("CN", cert_spec.common_name);
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr || !X509_add_ext(cert, ext, -1)) Die("extension " + value);
  // X509_add_ext stores a copy, so the original still has to be freed here.
  X509_EXTENSION_free(ext);
}

std::string SubjectAltNames(const CertSpec& cert_spec) {
  std::string names;
  auto append = [&](const char* kind, const std::string& value) {
    if (!names.empty()) names += ',';
    names += kind;
    names += value;
  };
  for (const auto& dns : cert_spec.dns_names) append("DNS:", dns);
  for (const auto& ip : cert_spec.ip_addresses) append("IP:", ip);
  return names;
}

// Signs a certificate for `key` with `issuer_key`; a null issuer makes it
// self-signed.
tls::X509Ptr MakeCert(const CertSpec& cert_spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  tls::X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) Die("X509_new");
  SetSerial(cert.get());
  // Offsets are seconds from now: the default -1 day becomes -86400, so a new certificate is
  // already valid, and 30 days become 2592000.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), cert_spec.valid_from_days * kSecondsPerDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), cert_spec.valid_to_days * kSecondsPerDay))
    Die("validity");
  SetSubject(cert.get(), cert_spec);
  // A self-signed certificate copies its issuer name from its own subject, so SetSubject has to
  // run first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) || !X509_set_pubkey(cert.get(), key))
    Die("issuer or key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_basic_constraints,
               cert_spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(
      cert.get(), &ctx, NID_key_usage,
      cert_spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // "hash" derives the identifier from the certificate's public key, which must therefore be set
  // by now. The "keyid:always" below copies the issuer's identifier and fails if the issuer has
  // none; issuers made here carry one.
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!cert_spec.is_ca) AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  if (std::string san = SubjectAltNames(cert_spec); !san.empty())
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, san);

  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) Die("X509_sign");
  return cert;
}

// The memory belongs to the BIO, so the text is copied out before the caller's BIO goes.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string CertPem(X509* cert) {
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) Die("PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher and no passphrase write the key unencrypted.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    Die("PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

CertSpec CaSpec(std::string common_name) {
  CertSpec cert_spec;
  cert_spec.common_name = std::move(common_name);
  cert_spec.valid_to_days = 365;
  cert_spec.is_ca = true;
  return cert_spec;
}

}  // namespace

// The PEM text is taken before release() empties the owning pointers. Copies of a TestCA then
// share the same certificate and key, freed with the last copy.
TestCA::TestCA(std::string common_name) {
  tls::EvpPkeyPtr key = NewKey();
  tls::X509Ptr cert = MakeCert(CaSpec(std::move(common_name)), key.get(), nullptr, nullptr);
  cert_pem_ = CertPem(cert.get());
  cert_ = std::shared_ptr<X509>(cert.release(), X509_free);
  key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// cert_ is declared before cert_pem_ and so is initialised first, which lets CertPem read it here.
TestCA::TestCA(tls::X509Ptr cert, tls::EvpPkeyPtr key)
    : cert_(cert.release(), X509_free), key_(key.release(), EVP_PKEY_free), cert_pem_(CertPem(cert_.get())) {}

KeyPair TestCA::Issue(const CertSpec& cert_spec) const {
  tls::EvpPkeyPtr key = NewKey();
  tls::X509Ptr cert = MakeCert(cert_spec, key.get(), cert_.get(), key_.get());
  return {CertPem(cert.get()), KeyPem(key.get())};
}

// The new CA's cert_pem() holds the intermediate alone; a test that needs the chain has to add
// this CA's certificate itself.
TestCA TestCA::IssueIntermediate(std::string common_name) const {
  tls::EvpPkeyPtr key = NewKey();
  tls::X509Ptr cert = MakeCert(CaSpec(std::move(common_name)), key.get(), cert_.get(), key_.get());
  return TestCA(std::move(cert), std::move(key));
}

// Keeping the key keeps the subject key identifier too, and signatures made by this CA still
// verify against the remade certificate. With an empty common_name the subject also stays the
// same, so issued certificates still name it as their issuer; another name breaks that match.
std::string TestCA::RemadePem(int valid_from_days, int valid_to_days, std::string common_name) const {
  CertSpec cert_spec =
      CaSpec(common_name.empty() ? tls::SubjectCommonName(cert_.get()) : std::move(common_name));
  cert_spec.valid_from_days = valid_from_days;
  cert_spec.valid_to_days = valid_to_days;
  tls::X509Ptr cert = MakeCert(cert_spec, key_.get(), nullptr, nullptr);
  return CertPem(cert.get());
}

std::string UnparsableCopy(const std::string& cert_pem) {
  std::optional<tls::PemBlock> block = tls::DecodeFirstPemBlock(cert_pem);
  // ecdsa-with-SHA256 (1.2.840.10045.4.3.2), which the test keys sign with;
  // its first appearance is the signature field inside the signed part.
  static constexpr std::string_view kEcdsaWithSha256 = "\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02";
  // Input without a PEM block and a certificate without this algorithm both end as npos and throw
  // below.
  size_t at = block ? block->der.find(kEcdsaWithSha256) : std::string::npos;
  if (at == std::string::npos) throw std::runtime_error("test certificates: no ECDSA signature to spoil");
  // A sub-identifier may not begin with 0x80 (X.690 8.19.2).
  block->der[at + 2] = '\x80';
  // The bytes are wrapped as PEM directly, since PEM_write_bio_X509 would need a parsed
  // certificate. Overwriting one byte in place, the first after the two-byte tag and length, left
  // the enclosing DER lengths correct.
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  const auto* der = reinterpret_cast<const unsigned char*>(block->der.data());
  if (!bio || !PEM_write_bio(bio.get(), "CERTIFICATE", "", der, static_cast<long>(block->der.size())))
    Die("PEM_write_bio");
  return BioText(bio.get());
}

KeyPair SelfSigned(const CertSpec& cert_spec) {
  tls::EvpPkeyPtr key = NewKey();
  tls::X509Ptr cert = MakeCert(cert_spec, key.get(), nullptr, nullptr);
  return {CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace zt::testing
