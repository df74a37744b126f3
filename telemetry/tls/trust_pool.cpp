// The trust pool and the trust folder. Each certificate is parsed once and
// the parsed object handed to the store, since parsing dominates the cost of
// a large folder.
//
// The pool fills the store's object list itself rather than through
// X509_STORE_add_cert: that call looks the certificate up first, and the
// look-up sorts the list that the previous add left unsorted, so n
// certificates cost n sorts. With 1,000 roots the sorting took more time than
// the parsing. The pool drops repeated certificates by their DER instead and
// sorts the list once per text or folder; verification finds issuers in it
// as before.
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
  size_t added = AddPemUnsorted(text);
  Sort();
  return added;
}

size_t TrustPool::AddPemUnsorted(std::string_view text) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_.get());
  size_t added = 0;
  for (PemBlock& block : DecodePemBlocks(text)) {
    if (block.label != kCertificateLabel || !block.headers.empty()) continue;
    Result<X509Ptr> cert = ParseCertificate(block.der);
    if (!cert) continue;
    // A certificate already present is accepted again and counted again.
    if (stored_der_.contains(block.der)) {
      ++added;
      continue;
    }
    // The object takes its own reference and the store's list the object.
    X509_OBJECT* object = X509_OBJECT_new();
    if (object == nullptr || X509_OBJECT_set1_X509(object, cert->get()) != 1 ||
        sk_X509_OBJECT_push(objects, object) == 0) {
      X509_OBJECT_free(object);
      ERR_clear_error();
      continue;
    }
    stored_der_.insert(std::move(block.der));
    ++added;
  }
  count_ += added;
  return added;
}

void TrustPool::Sort() { sk_X509_OBJECT_sort(X509_STORE_get0_objects(store_.get())); }

Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder) {
  Result<std::vector<std::string>> names = ListFolder(folder);
  if (!names) return Fail(std::move(names.error()));
  auto pool = std::make_shared<TrustPool>();
  for (const std::string& name : *names) {
    // The folder path is used as given: it ends in "/" where it is named.
    Result<std::string> text = ReadWholeFile(folder + name);
    if (!text) return Fail(std::move(text.error()));
    pool->AddPemUnsorted(*text);
  }
  pool->Sort();
  return pool;
}

}  // namespace zt::tls
