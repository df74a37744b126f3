// Feeds arbitrary bytes to the PEM reader and the trust pool, as the content
// of a trust file and of the server certificate file. Besides crashes, hangs
// and leaks it checks what must hold for every input: the first block is the
// first of all blocks, each block decoded in place is the one that
// DecodeFirstPemBlock reads from where it begins, a block
// without header lines survives being written out and read again, the pool
// takes no more certificates than there are well-formed CERTIFICATE blocks
// without header lines, the server certificate is the first block parsed,
// and when the pool is asked for that certificate's name it parses on demand
// only certificates it holds, each once. Parsing a certificate costs some
// 100 µs in OpenSSL 3, far more than all else here; the pool parses only
// those of the name asked for, and the first block is parsed once more (as
// the server certificate, and to check that reading).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "require.hpp"
#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/pem.hpp"
#include "tests/support/test_certs.hpp"

namespace {

using zt::fuzz::Require;

using namespace zt::tls;
using zt::testing::StoredCertificates;

constexpr std::string_view kCertificateLabel = "CERTIFICATE";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t bits = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) bits |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) bits |= static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64Alphabet[(bits >> 18) & 63];
    out += kBase64Alphabet[(bits >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64Alphabet[(bits >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64Alphabet[bits & 63] : '=';
    // Lines of 64 characters, as PEM writers make them.
    if (out.size() % 65 == 64) out += '\n';
  }
  return out;
}

bool SameBlock(const PemBlock& a, const PemBlock& b) {
  return a.label == b.label && a.headers == b.headers && a.der == b.der;
}

// The server certificate file the text stands for, which errors name.
constexpr char kServerCertPath[] = "/etc/ssl/servercerts/servercert.pem";

// Every block of `text` as decoding in place finds it, in values of their
// own; each block's DER lies inside the text, and DecodeFirstPemBlock, asked
// from where the block begins, reads the same block, header lines included.
std::vector<PemBlock> DecodeAll(std::string_view text) {
  std::string copy(text);
  std::vector<PemBlock> blocks;
  DecodePemBlocksInPlace(copy, [&](const PemBlockInPlace& block) {
    Require(block.der.data() >= copy.data() &&
            block.der.data() + block.der.size() <= copy.data() + copy.size());
    const size_t begin = static_cast<size_t>(block.label.data() - copy.data()) - 11;  // "-----BEGIN "
    auto from_here = DecodeFirstPemBlock(text.substr(begin));
    Require(from_here && from_here->label == block.label && from_here->der == block.der &&
            from_here->headers.empty() == !block.has_headers);
    blocks.push_back(std::move(*from_here));
  });
  return blocks;
}

void CheckBlocks(std::string_view text) {
  auto blocks = DecodeAll(text);
  auto first = DecodeFirstPemBlock(text);
  Require(first.has_value() == !blocks.empty());
  if (first) Require(SameBlock(*first, blocks.front()));

  for (const PemBlock& block : blocks) {
    // Written out again (header lines aside, whose spacing is not kept) the
    // block reads back the same. A label spans one line.
    Require(block.label.find('\n') == std::string::npos);
    if (!block.headers.empty()) continue;
    std::string again =
        "-----BEGIN " + block.label + "-----\n" + Base64(block.der) + "\n-----END " + block.label + "-----\n";
    auto reread = DecodeAll(again);
    Require(reread.size() == 1 && SameBlock(reread.front(), block));
  }
}

// Returns how many certificates the pool took; none is parsed yet.
size_t CheckPool(std::string_view text, TrustPool& pool) {
  size_t candidates = 0;
  for (const PemBlock& block : DecodeAll(text))
    if (block.label == kCertificateLabel && block.headers.empty()) ++candidates;
  size_t added = pool.AddPemText(std::string(text));
  Require(added <= candidates && StoredCertificates(pool) == 0);
  return added;
}

// Asks the pool for the certificates of `cert`'s subject, as the chain check
// does, which parses on demand those the pool holds under that name. Each
// certificate is parsed at most once, found to parse or not. When the pool
// holds `cert` itself, it is among those found: the name the pool read from
// the DER finds what OpenSSL parsed. OpenSSL 3.0 answers null, not an empty
// list, when the store has no certificate of the name.
void CheckLookup(const TrustPool& pool, size_t added, X509* cert, bool pool_holds_cert) {
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  Require(ctx && X509_STORE_CTX_init(ctx.get(), pool.store(), cert, nullptr) == 1);
  STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(cert));
  Require(found != nullptr || !pool_holds_cert);
  if (found != nullptr) {
    Require(static_cast<size_t>(sk_X509_num(found)) <= StoredCertificates(pool));
    bool among = false;
    for (int i = 0; i < sk_X509_num(found); ++i)
      among = among || X509_cmp(sk_X509_value(found, i), cert) == 0;
    Require(among || !pool_holds_cert);
    sk_X509_pop_free(found, X509_free);
  }
  Require(StoredCertificates(pool) <= added);
}

void CheckServerCertificate(std::string_view text, const TrustPool& pool, size_t added) {
  const std::string path = kServerCertPath;
  auto cert = FirstCertificateIn(text, path);
  auto first = DecodeFirstPemBlock(text);
  if (!first) {
    Require(!cert.has_value() && cert.error().text() == "no PEM data found in " + path);
    return;
  }
  // The first block counts whatever its label says.
  Require(cert.has_value() == ParseCertificate(first->der).has_value());
  if (!cert) return;
  (void)SubjectCommonName(cert->get());
  // The pool holds the first block when it took it: a certificate block
  // without header lines (a block with them is the server certificate all
  // the same).
  CheckLookup(pool, added, cert->get(), first->label == kCertificateLabel && first->headers.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckBlocks(text);
  TrustPool pool;
  const size_t added = CheckPool(text, pool);
  CheckServerCertificate(text, pool, added);
  return 0;
}
