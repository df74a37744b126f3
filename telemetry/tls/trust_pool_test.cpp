// The trust pool: which blocks of a trust file it takes, which certificates
// then verify, what it parses and when, and the loading of the trust folder.
#include "telemetry/tls/trust_pool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/pem.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::tls {
namespace {

using zt::testing::CertSpec;
using zt::testing::SelfSigned;
using zt::testing::StoredCertificates;
using zt::testing::TempDir;
using zt::testing::TestCA;
using zt::testing::WriteFile;

constexpr uid_t kNobody = 65534;

std::string CertPem(const std::string& cn) {
  CertSpec cert_spec;
  cert_spec.common_name = cn;
  return SelfSigned(cert_spec).cert_pem;
}

// The same block under another label or with header lines added.
std::string Relabel(const std::string& pem, const std::string& label) {
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

std::string WithHeader(const std::string& pem) {
  std::string out = pem;
  out.insert(out.find('\n') + 1, "Comment: from the old tool\n\n");
  return out;
}

std::string ArmoredDer(const std::string& der) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < der.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(der[i]) << 16) | (static_cast<unsigned char>(der[i + 1]) << 8) |
                 static_cast<unsigned char>(der[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < der.size()) {
    unsigned v = static_cast<unsigned char>(der[i]) << 16;
    if (i + 1 < der.size()) v |= static_cast<unsigned char>(der[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < der.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "-----BEGIN CERTIFICATE-----\n" + out + "\n-----END CERTIFICATE-----\n";
}

std::string DerOf(const std::string& pem) { return DecodeFirstPemBlock(pem).value().der; }

size_t AddPem(TrustPool& pool, const std::string& text) { return pool.AddPemText(text); }

// Whether OpenSSL's own chain building finds `leaf`'s issuer in the pool.
bool Verifies(const TrustPool& pool, const std::string& leaf_pem) {
  X509Ptr leaf = ParseCertificate(DerOf(leaf_pem)).value();
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(ctx.get(), pool.store(), leaf.get(), nullptr) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// How many of `certificates` verify against the pool, each as its own leaf:
// a certificate the pool holds verifies, as its own anchor.
size_t Trusted(const TrustPool& pool, const std::vector<std::string>& certificates) {
  size_t trusted = 0;
  for (const std::string& certificate : certificates) trusted += Verifies(pool, certificate) ? 1 : 0;
  return trusted;
}

TEST(TrustPool, AddPemTakesOnlyPlainParsableCertificateBlocks) {
  std::string a = CertPem("a"), b = CertPem("b");
  struct Case {
    const char* name;
    std::string text;
    size_t added;
  } cases[] = {
      {"one certificate", a, 1},
      {"two certificates with text around", "bundle\n" + a + "between\n" + b + "end\n", 2},
      {"header lines", WithHeader(a), 0},
      {"TRUSTED CERTIFICATE label", Relabel(a, "TRUSTED CERTIFICATE"), 0},
      {"X509 CERTIFICATE label", Relabel(a, "X509 CERTIFICATE"), 0},
      {"lower-case label", Relabel(a, "certificate"), 0},
      {"a key", SelfSigned(CertSpec{.common_name = "k"}).key_pem, 0},
      {"body that is no certificate", ArmoredDer("not a certificate"), 0},
      {"certificate with a trailing byte", ArmoredDer(DerOf(a) + '\0'), 0},
      {"truncated certificate", ArmoredDer(DerOf(a).substr(0, 100)), 0},
      {"broken block, then a good one", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + b,
       1},
      {"no PEM at all", "hello\n", 0},
      {"mixture", Relabel(a, "TRUSTED CERTIFICATE") + WithHeader(b) + b + ArmoredDer("x") + a, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustPool pool;
    EXPECT_EQ(AddPem(pool, c.text), c.added);
  }
}

TEST(TrustPool, TextsAddUp) {
  const std::string a = CertPem("a"), b = CertPem("b"), c = CertPem("c");
  TrustPool pool;
  EXPECT_EQ(AddPem(pool, a), 1u);
  EXPECT_EQ(AddPem(pool, b + c), 2u);
  EXPECT_EQ(Trusted(pool, {a, b, c, CertPem("d")}), 3u);
  EXPECT_EQ(StoredCertificates(pool), 3u);
}

TEST(TrustPool, RepeatedCertificateIsCountedEachTimeAndStoredOnce) {
  std::string a = CertPem("a"), b = CertPem("b");
  TrustPool pool;
  EXPECT_EQ(AddPem(pool, a + b + a), 3u);
  EXPECT_EQ(AddPem(pool, b), 1u);
  EXPECT_EQ(Trusted(pool, {a, b}), 2u);
  EXPECT_EQ(StoredCertificates(pool), 2u);
}

class LoadTrustFolderTest : public ::testing::Test {
 protected:
  // The folder as the program names it, with its trailing slash.
  std::string Folder() const { return dir_.path() + "/"; }
  void Write(const std::string& name, const std::string& text) const { WriteFile(Folder() + name, text); }
  void MakeFolder(const std::string& name) const { ASSERT_EQ(::mkdir((Folder() + name).c_str(), 0755), 0); }
  TempDir dir_;
};

TEST_F(LoadTrustFolderTest, EveryEntryHiddenOnesIncluded) {
  const std::string a = CertPem("a"), hidden = CertPem("hidden"), b = CertPem("b"), c = CertPem("c");
  Write("a.pem", a);
  Write(".hidden.pem", hidden);
  Write("bundle", b + c);
  Write("README", "nothing to trust here\n");
  Write("empty", "");
  Result<std::shared_ptr<TrustPool>> pool = LoadTrustFolder(Folder());
  ASSERT_TRUE(pool.has_value()) << pool.error().text();
  EXPECT_EQ(Trusted(**pool, {a, hidden, b, c}), 4u);
  EXPECT_FALSE(Verifies(**pool, CertPem("elsewhere")));
}

// The issuer stands among many roots, one of them an impostor with the same
// name and another key, whether the roots come one file each or as one
// bundle: the store must find it by name and then by key.
TEST_F(LoadTrustFolderTest, IssuerIsFoundAmongManyRootsAndANamesake) {
  constexpr int kDecoys = 30;
  TestCA issuer("Zentari Test CA"), namesake("Zentari Test CA");
  std::string leaf = issuer.Issue(CertSpec{.common_name = "leaf"}).cert_pem;
  std::string bundle = namesake.cert_pem();
  std::vector<std::string> decoys;
  Write("0-namesake.pem", namesake.cert_pem());
  for (int i = 0; i < kDecoys; ++i) {
    std::string decoy = CertPem("decoy " + std::to_string(i));
    Write("decoy-" + std::to_string(i) + ".pem", decoy);
    bundle += decoy;
    decoys.push_back(decoy);
  }
  Write("ca.pem", issuer.cert_pem());
  bundle += issuer.cert_pem();

  Result<std::shared_ptr<TrustPool>> folder = LoadTrustFolder(Folder());
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_TRUE(Verifies(**folder, leaf));
  EXPECT_EQ(Trusted(**folder, decoys), size_t{kDecoys});

  TrustPool from_bundle;
  EXPECT_EQ(AddPem(from_bundle, bundle), kDecoys + 2u);
  EXPECT_TRUE(Verifies(from_bundle, leaf));

  TrustPool namesake_only;
  EXPECT_EQ(AddPem(namesake_only, namesake.cert_pem()), 1u);
  EXPECT_FALSE(Verifies(namesake_only, leaf));
}

// How OpenSSL's chain check ends for `leaf` against the pool: X509_V_OK or
// its error.
int VerifyError(const TrustPool& pool, const std::string& leaf_pem) {
  X509Ptr leaf = ParseCertificate(DerOf(leaf_pem)).value();
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(ctx.get(), pool.store(), leaf.get(), nullptr) != 1) return -1;
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

enum class Layout { kFileEach, kBundle };

// A pool holding `roots` as the trust files of a folder would: one file
// each, in the order given, or one bundle. `added` is how many it took.
struct Loaded {
  std::shared_ptr<TrustPool> pool;
  size_t added = 0;
};

Loaded LoadAs(Layout layout, const std::vector<std::string>& roots) {
  Loaded loaded{std::make_shared<TrustPool>()};
  std::string bundle;
  for (const std::string& root : roots) {
    if (layout == Layout::kBundle)
      bundle += root;
    else
      loaded.added += AddPem(*loaded.pool, root);
  }
  if (layout == Layout::kBundle) loaded.added = AddPem(*loaded.pool, bundle);
  return loaded;
}

constexpr Layout kLayouts[] = {Layout::kFileEach, Layout::kBundle};

const char* LayoutName(Layout layout) { return layout == Layout::kBundle ? "bundle" : "one file each"; }

// The pool parses nothing when it loads, and when a chain is checked only
// the roots of the names asked for: here the issuer and its namesake.
TEST(LazyTrustPool, ParsesOnlyTheRootsOfTheNamesAskedFor) {
  constexpr int kDecoys = 40;
  TestCA issuer("Zentari Test CA"), namesake("Zentari Test CA");
  std::string leaf = issuer.Issue(CertSpec{.common_name = "leaf"}).cert_pem;
  std::vector<std::string> roots = {namesake.cert_pem()};
  for (int i = 0; i < kDecoys; ++i) roots.push_back(CertPem("decoy " + std::to_string(i)));
  roots.push_back(issuer.cert_pem());

  for (Layout layout : kLayouts) {
    SCOPED_TRACE(LayoutName(layout));
    auto [pool, added] = LoadAs(layout, roots);
    EXPECT_EQ(added, kDecoys + 2u);
    EXPECT_EQ(StoredCertificates(*pool), 0u);
    EXPECT_EQ(VerifyError(*pool, leaf), X509_V_OK);
    EXPECT_EQ(StoredCertificates(*pool), 2u);
    // A second check finds them in the store and parses nothing more.
    EXPECT_EQ(VerifyError(*pool, leaf), X509_V_OK);
    EXPECT_EQ(StoredCertificates(*pool), 2u);
  }
}

// Roots that share a name: the chain check must see all of them to pick the
// one whose key signed the leaf and that is valid now.
TEST(LazyTrustPool, ChainCheckAmongRootsOfOneName) {
  TestCA issuer("Zentari Test CA"), namesake("Zentari Test CA");
  TestCA intermediate = issuer.IssueIntermediate("Zentari Issuing CA");
  std::string leaf = issuer.Issue(CertSpec{.common_name = "leaf"}).cert_pem;
  std::string expired = issuer.RemadePem(-60, -30);
  std::string unparsable = zt::testing::UnparsableCopy(issuer.cert_pem());
  std::string truncated = ArmoredDer(DerOf(issuer.cert_pem()).substr(0, 100));
  // The issuer's name in other case and spacing, which OpenSSL's name
  // comparison folds.
  std::string respelled = issuer.RemadePem(-1, 30, "  ZENTARI   test ca ");
  ASSERT_FALSE(ParseCertificate(DerOf(unparsable)).has_value());

  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::string leaf;
    int error;
    // Taken by the pool; parsed and in the store once the chain is checked
    // (an unparsable copy is taken, then skipped when its name is asked for).
    size_t size, parsed;
  } cases[] = {
      {"issuer after a namesake", {namesake.cert_pem(), issuer.cert_pem()}, leaf, X509_V_OK, 2, 2},
      {"namesake alone", {namesake.cert_pem()}, leaf, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1, 1},
      {"expired issuer before its renewal", {expired, issuer.cert_pem()}, leaf, X509_V_OK, 2, 2},
      {"renewal before the expired issuer", {issuer.cert_pem(), expired}, leaf, X509_V_OK, 2, 2},
      {"expired issuer alone", {expired}, leaf, X509_V_ERR_CERT_HAS_EXPIRED, 1, 1},
      {"unparsable copy before the issuer", {unparsable, issuer.cert_pem()}, leaf, X509_V_OK, 2, 1},
      {"unparsable copy alone", {unparsable}, leaf, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1, 0},
      {"truncated copy before the issuer", {truncated, issuer.cert_pem()}, leaf, X509_V_OK, 1, 1},
      {"issuer's name spelled otherwise", {respelled}, leaf, X509_V_OK, 1, 1},
      {"intermediate alone",
       {intermediate.cert_pem()},
       intermediate.Issue(CertSpec{.common_name = "leaf"}).cert_pem,
       X509_V_OK,
       1,
       1},
  };
  for (const auto& c : cases) {
    for (Layout layout : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + LayoutName(layout));
      auto [pool, added] = LoadAs(layout, c.roots);
      EXPECT_EQ(added, c.size);
      EXPECT_EQ(StoredCertificates(*pool), 0u);
      EXPECT_EQ(VerifyError(*pool, c.leaf), c.error);
      EXPECT_EQ(StoredCertificates(*pool), c.parsed);
    }
  }
}

TEST_F(LoadTrustFolderTest, EmptyFolderGivesEmptyPool) {
  Result<std::shared_ptr<TrustPool>> pool = LoadTrustFolder(Folder());
  ASSERT_TRUE(pool.has_value()) << pool.error().text();
  EXPECT_FALSE(Verifies(**pool, CertPem("a")));
}

TEST_F(LoadTrustFolderTest, SubFolderEndsTheLoad) {
  Write("a.pem", CertPem("a"));
  MakeFolder("sub");
  Result<std::shared_ptr<TrustPool>> pool = LoadTrustFolder(Folder());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().text(), "read " + Folder() + "sub: is a directory");
}

TEST_F(LoadTrustFolderTest, EntriesAreReadInAscendingByteOrder) {
  // Two failing entries: the error names the one read first. "Z" sorts
  // before "a" in byte order, and "z" before "é" (0xC3 0xA9) when bytes
  // compare unsigned.
  MakeFolder("a");
  MakeFolder("Z");
  Result<std::shared_ptr<TrustPool>> upper_first = LoadTrustFolder(Folder());
  ASSERT_FALSE(upper_first.has_value());
  EXPECT_EQ(upper_first.error().text(), "read " + Folder() + "Z: is a directory");

  TempDir other;
  ASSERT_EQ(::mkdir((other.path() + "/\xc3\xa9").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((other.path() + "/z").c_str(), 0755), 0);
  Result<std::shared_ptr<TrustPool>> ascii_first = LoadTrustFolder(other.path() + "/");
  ASSERT_FALSE(ascii_first.has_value());
  EXPECT_EQ(ascii_first.error().text(), "read " + other.path() + "/z: is a directory");
}

TEST_F(LoadTrustFolderTest, BrokenLinkEndsTheLoad) {
  ASSERT_EQ(::symlink("/nonexistent/ca.pem", (Folder() + "link.pem").c_str()), 0);
  Result<std::shared_ptr<TrustPool>> pool = LoadTrustFolder(Folder());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().text(), "open " + Folder() + "link.pem: no such file or directory");
}

TEST_F(LoadTrustFolderTest, FolderThatCannotBeListed) {
  Write("plain-file", "x");
  struct Case {
    std::string folder;
    std::string error;
  } cases[] = {
      {Folder() + "missing/", "open " + Folder() + "missing/: no such file or directory"},
      {Folder() + "plain-file", "open " + Folder() + "plain-file: not a directory"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<TrustPool>> pool = LoadTrustFolder(c.folder);
    ASSERT_FALSE(pool.has_value()) << c.folder;
    EXPECT_EQ(pool.error().text(), c.error);
  }
}

// Runs `body` without the power to bypass permissions: in a child that has
// become "nobody" when this test runs as root. Returns what `body` returned.
std::string Unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string text = (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) ? body() : "setuid failed";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

// "loaded N", N of `certificates` trusted by the folder's pool, or the error.
std::string LoadResult(const std::string& folder, const std::vector<std::string>& certificates) {
  Result<std::shared_ptr<TrustPool>> pool = LoadTrustFolder(folder);
  return pool ? "loaded " + std::to_string(Trusted(**pool, certificates)) : pool.error().text();
}

TEST_F(LoadTrustFolderTest, UnreadableFolderOrEntry) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string a = CertPem("a"), b = CertPem("b");
  MakeFolder("closed");
  WriteFile(Folder() + "closed/ca.pem", a);
  ASSERT_EQ(::chmod((Folder() + "closed").c_str(), 0), 0);
  EXPECT_EQ(Unprivileged([&] { return LoadResult(Folder() + "closed/", {a}); }),
            "open " + Folder() + "closed/: permission denied");

  MakeFolder("open");
  WriteFile(Folder() + "open/a.pem", a);
  WriteFile(Folder() + "open/b.pem", b);
  ASSERT_EQ(::chmod((Folder() + "open/b.pem").c_str(), 0), 0);
  EXPECT_EQ(Unprivileged([&] {
              return LoadResult(Folder() + "open/", {a, b});
            }),
            "open " + Folder() + "open/b.pem: permission denied");
  ASSERT_EQ(::chmod((Folder() + "open/b.pem").c_str(), 0644), 0);
  EXPECT_EQ(Unprivileged([&] { return LoadResult(Folder() + "open/", {a, b}); }), "loaded 2");
}

}  // namespace
}  // namespace zt::tls
