// The trust pool and the trust folder. Parsing a certificate in full costs
// OpenSSL 3 about a hundred times more than finding its subject: most of it
// goes to setting up a decoder for the public key. So the pool walks each
// certificate's DER only as far as the subject name, keeps the bytes under a
// key made from that name, and parses a certificate when the chain check asks
// for its name, through a look-up method added to the store. The look-up
// hands every certificate of the asked name to the store at once (a root of
// the same name with another key, an expired one beside its renewal), since
// OpenSSL picks the issuer among the store's certificates of that name.
//
// A trust file's text is kept, and each certificate's DER decoded over its
// own base64 there: fresh memory pages cost a process more than the work
// done in them, and a thousand separate copies touched a quarter more.
//
// The key (NameKeyOf) is the same for all names that OpenSSL compares as
// equal, which folds case and spacing, so a certificate whose issuer spells
// the root's name differently still finds it; the look-up confirms a match
// with OpenSSL's own comparison once the candidates are parsed.
#include "telemetry/tls/trust_pool.hpp"

#include <dirent.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telemetry/base/error.hpp"
#include "telemetry/base/file.hpp"
#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/openssl_error.hpp"
#include "telemetry/tls/pem.hpp"

namespace zt::tls {
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";

// closedir fails only for a stream that is not open (EBADF); a folder only
// read has nothing else to lose.
struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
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

// The key of a certificate's subject, found without parsing the
// certificate; nothing when the DER is not a certificate of the usual shape.
std::optional<std::string> SubjectKey(std::string_view der) {
  std::optional<std::string_view> subject = FindSubjectName(der);
  if (!subject) return std::nullopt;
  return NameKeyOfDer(*subject);
}

// Parses while OpenSSL builds a chain: errors of this parse must not mix
// with those the chain check may report, so they are dropped by a mark
// rather than by clearing the whole queue.
// (ERR_set_mark and ERR_pop_to_mark fail only on a queue with no mark or no
// queue at all, where there is then nothing of ours to drop.)
X509Ptr ParseDuringVerification(std::string_view der) {
  (void)ERR_set_mark();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  (void)ERR_pop_to_mark();
  return cert;
}

}  // namespace

// The pool's certificates by subject name. The look-up calls it from inside
// OpenSSL's chain building, hence the lock: a pool may serve handshakes on
// several threads.
class RootIndex {
 public:
  // Adds the certificates of a PEM text and keeps the text, over which their
  // DER is decoded. Returns how many were added, a repeated one counted
  // again.
  size_t AddText(std::string text) {
    std::lock_guard lock(mutex_);
    std::string& kept = texts_.emplace_back(std::move(text));
    size_t added = 0, held_before = roots_.size();
    DecodePemBlocksInPlace(kept, [&](const PemBlockInPlace& block) {
      if (block.label != kCertificateLabel || block.has_headers) return;
      if (Add(block.der)) ++added;
    });
    if (roots_.size() == held_before) texts_.pop_back();  // no root refers to it
    return added;
  }

  // Parses the certificates that may be named `name` and were not parsed
  // yet, and hands those that parse to `store`. Returns one named `name`,
  // held by the index and the store, or null when there is none.
  X509* Offer(const X509_NAME* name, X509_STORE* store) {
    std::lock_guard lock(mutex_);
    auto candidates = by_key_.find(NameKeyOf(name));
    if (candidates == by_key_.end()) return nullptr;
    X509* found = nullptr;
    for (Root* root : candidates->second) {
      if (!root->tried) {
        root->tried = true;
        root->cert = ParseDuringVerification(root->der);
      }
      if (!root->cert) continue;
      if (!root->in_store) {
        (void)ERR_set_mark();
        root->in_store = X509_STORE_add_cert(store, root->cert.get()) == 1;
        (void)ERR_pop_to_mark();
        if (!root->in_store) continue;
      }
      if (found == nullptr && X509_NAME_cmp(X509_get_subject_name(root->cert.get()), name) == 0)
        found = root->cert.get();
    }
    return found;
  }

 private:
  struct Root {
    std::string_view der;   // in one of texts_
    X509Ptr cert;           // once parsed
    bool tried = false;     // parsed, or found not to parse
    bool in_store = false;  // handed to the store
  };

  // Takes one certificate, or counts it again when it is already held.
  // False when it is skipped.
  bool Add(std::string_view der) {
    if (ders_.contains(der)) return true;
    Root root;
    std::optional<std::string> key = SubjectKey(der);
    if (!key) {
      // An encoding the walk does not take (lengths in BER's longer forms,
      // say) is read here, at load, the way OpenSSL reads it, so that the
      // pool takes exactly what parses.
      Result<X509Ptr> cert = ParseCertificate(der);
      if (!cert) return false;
      key = NameKeyOf(X509_get_subject_name(cert->get()));
      root.cert = std::move(*cert);
      root.tried = true;
    }
    root.der = der;
    Root& kept = roots_.emplace_back(std::move(root));
    ders_.insert(kept.der);
    by_key_[*std::move(key)].push_back(&kept);
    return true;
  }

  mutable std::mutex mutex_;
  // Deques keep each text and root in place, so the views and pointers into
  // them stay valid as more are added.
  std::deque<std::string> texts_;
  std::deque<Root> roots_;
  std::unordered_set<std::string_view> ders_;
  std::unordered_map<std::string, std::vector<Root*>> by_key_;
};

namespace {

// OpenSSL asks the look-up when its store holds no certificate of the name.
// `ret` must come back without a reference of its own: the caller takes one
// when it copies `ret`. X509_OBJECT_set1_X509 takes one, so it is given back
// at once; the store keeps the certificate alive.
int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* index = static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (index == nullptr || store == nullptr) return 0;
  X509* cert = index->Offer(name, store);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  X509_free(cert);
  return 1;
}

void FreeIndex(X509_LOOKUP* lookup) { delete static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup)); }

// One method for every pool; each store's look-up carries its own index. It
// lives as long as the process, since a store may outlive any pool.
// Null when OpenSSL could not allocate it.
X509_LOOKUP_METHOD* PoolLookupMethod() {
  static X509_LOOKUP_METHOD* const method = []() -> X509_LOOKUP_METHOD* {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zentari trust pool");
    if (m != nullptr && X509_LOOKUP_meth_set_get_by_subject(m, GetBySubject) == 1 &&
        X509_LOOKUP_meth_set_free(m, FreeIndex) == 1)
      return m;
    X509_LOOKUP_meth_free(m);
    return nullptr;
  }();
  return method;
}

}  // namespace

// OpenSSL reports a failed allocation by returning null, like any other
// failure: the pool is then left without a store, and LoadTrustFolder
// reports it. (A failed `new` of our own ends the process, as everywhere.)
TrustPool::TrustPool() : store_(X509_STORE_new()) {
  X509_LOOKUP_METHOD* method = PoolLookupMethod();
  if (!store_ || method == nullptr) {
    store_.reset();
    return;
  }
  // Every certificate of the pool is an anchor in its own right, whether or
  // not it is self-signed: a pool may hold an intermediate alone. Without
  // the flag a pool of intermediates would verify nothing, so a store that
  // does not take it is no store.
  if (X509_STORE_set_flags(store_.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    store_.reset();
    return;
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store_.get(), method);
  if (lookup == nullptr) {
    store_.reset();
    return;
  }
  auto index = std::make_unique<RootIndex>();
  if (X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    store_.reset();
    return;
  }
  index_ = index.release();
}

size_t TrustPool::AddPemText(std::string text) {
  if (index_ == nullptr) return 0;
  return index_->AddText(std::move(text));
}

Result<std::shared_ptr<TrustPool>> LoadTrustFolder(const std::string& folder) {
  Result<std::vector<std::string>> names = ListFolder(folder);
  if (!names) return Fail(names.error());
  auto pool = std::make_shared<TrustPool>();
  if (pool->store() == nullptr) return Fail(TlsText(TakeOpenSslError("cannot make a certificate store")));
  for (const std::string& name : *names) {
    // The folder path is used as given: it ends in "/" where it is named.
    Result<std::string> text = ReadWholeFile(folder + name);
    if (!text) return Fail(text.error());
    // What a file adds, if anything, is told by what verifies later.
    (void)pool->AddPemText(std::move(*text));
  }
  return pool;
}

}  // namespace zt::tls
