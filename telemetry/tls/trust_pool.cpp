// The trust pool and the trust folder. Each certificate is parsed once and
// the parsed object handed to the store, since parsing dominates the cost of
// a large folder.
#include "telemetry/tls/trust_pool.hpp"

#include <dirent.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "telemetry/base/error.hpp"
#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/file.hpp"
#include "telemetry/tls/pem.hpp"

namespace zt::tls {
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The folder's entry names, "." and ".." left out, in ascending byte order.
Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return Fail(PathErrorText("open", folder, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(PathErrorText("readdirent", folder, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TrustPool::TrustPool() : store_(X509_STORE_new()) {
  if (!store_) throw std::bad_alloc();
  // Every certificate of the pool is an anchor in its own right, whether or
  // not it is self-signed: a pool may hold an intermediate alone.
  X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
}

size_t TrustPool::AddPem(std::string_view text) {
  size_t added = 0;
  for (const PemBlock& block : DecodePemBlocks(text)) {
    if (block.label != kCertificateLabel || !block.headers.empty()) continue;
    Result<X509Ptr> cert = ParseCertificate(block.der);
    if (!cert) continue;
    // The store takes its own reference. A certificate already present is
    // accepted again without error and counted again.
    if (X509_STORE_add_cert(store_.get(), cert->get()) != 1) {
      ERR_clear_error();
      continue;
    }
    ++added;
  }
  count_ += added;
  return added;
}

Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder) {
  Result<std::vector<std::string>> names = ListFolder(folder);
  if (!names) return Fail(std::move(names.error()));
  auto pool = std::make_shared<TrustPool>();
  for (const std::string& name : *names) {
    // The folder path is used as given: it ends in "/" where it is named.
    Result<std::string> text = ReadWholeFile(folder + name);
    if (!text) return Fail(std::move(text.error()));
    pool->AddPem(*text);
  }
  return pool;
}

}  // namespace zt::tls
