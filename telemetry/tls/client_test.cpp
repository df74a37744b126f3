// The TLS client against test servers: verification of the chain and the
// name, the pinned floor, the peer check, and the established stream.
#include "telemetry/tls/client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/ssl_stream.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certs.hpp"
#include "tests/support/tls_server.hpp"

namespace zt::tls {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using zt::testing::CertSpec;
using zt::testing::KeyPair;
using zt::testing::ServerHandshake;
using zt::testing::TestCA;

constexpr auto kGenerous = 10s;

net::Deadline In(net::Clock::duration d) { return net::Clock::now() + d; }

// One connection on a loopback port; `serve` runs in a thread with the
// accepted socket.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(Fd)> serve) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback listener");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd entry{listener_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1) return;
      Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted.valid()) serve(std::move(accepted));
    });
  }
  ~OneConnectionServer() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  Fd Connect() const {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("loopback connect");
    return fd;
  }

 private:
  Fd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Everything the peer sends until it closes (or the time is up), unencrypted.
size_t DrainRaw(const Fd& fd) {
  size_t total = 0;
  char buf[4096];
  for (;;) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1) return total;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

// Reads until `n` bytes or the end of the stream.
std::string ReadUpTo(net::Stream& stream, size_t n) {
  std::string data;
  char buf[16384];
  while (data.size() < n) {
    Result<size_t> got = stream.ReadSome(buf, std::min(sizeof buf, n - data.size()), In(kGenerous));
    if (!got || *got == 0) break;
    data.append(buf, *got);
  }
  return data;
}

std::shared_ptr<TrustPool> PoolOf(const std::string& pem) {
  auto pool = std::make_shared<TrustPool>();
  (void)pool->AddPemText(pem);  // what it took shows in what verifies
  return pool;
}

CertSpec Dns(const std::string& name) {
  CertSpec cert_spec;
  cert_spec.common_name = name;
  cert_spec.dns_names = {name};
  return cert_spec;
}

CertSpec Ip(const std::string& address) {
  CertSpec cert_spec;
  cert_spec.common_name = "by address";
  cert_spec.ip_addresses = {address};
  return cert_spec;
}

// What the server side saw of one handshake.
struct ServerView {
  Status handshake;
  std::string server_name;  // sent by SNI
};

// A TLS server that answers "pong:" and what it read, then closes.
std::function<void(Fd)> PongServer(KeyPair identity, ServerView& view) {
  return [identity = std::move(identity), &view](Fd fd) {
    Result<std::unique_ptr<net::Stream>> stream =
        ServerHandshake(std::move(fd), identity, In(kGenerous), &view.server_name);
    if (!stream) {
      view.handshake = Fail(stream.error());
      return;
    }
    char buf[256];
    Result<size_t> got = (*stream)->ReadSome(buf, sizeof buf, In(kGenerous));
    if (got && *got > 0) (void)(*stream)->WriteAll("pong:" + std::string(buf, *got), In(kGenerous));
    (void)(*stream)->Close();
  };
}

// With `prepared`, over a TLS context made ahead (PrepareContext) rather than
// one of the handshake's own.
Result<std::unique_ptr<net::Stream>> Handshake(const OneConnectionServer& server,
                                               std::shared_ptr<TrustPool> roots, std::string name,
                                               net::Deadline deadline = In(kGenerous),
                                               bool prepared = false) {
  Settings settings{std::move(roots), std::move(name)};
  if (prepared) {
    EXPECT_TRUE(PrepareContext(settings).has_value());
  }
  return ClientHandshake(server.Connect(), settings, deadline);
}

class ClientHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA("Zentari Test CA");
    other_ca_ = new TestCA("Another CA");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
  }
  static TestCA* ca_;
  static TestCA* other_ca_;
};
TestCA* ClientHandshakeTest::ca_ = nullptr;
TestCA* ClientHandshakeTest::other_ca_ = nullptr;

TEST_F(ClientHandshakeTest, VerifiedConnectionCarriesDataBothWays) {
  ServerView view;
  OneConnectionServer server(PongServer(ca_->Issue(Dns("srv1.acme.test")), view));
  Result<std::unique_ptr<net::Stream>> stream = Handshake(server, PoolOf(ca_->cert_pem()), "srv1.acme.test");
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  net::Stream& s = **stream;

  ASSERT_TRUE(s.WriteAll("ping", In(kGenerous)).has_value());
  EXPECT_EQ(ReadUpTo(s, 100), "pong:ping");
  // The server closed after its answer: the end of the stream reads as 0.
  char c;
  Result<size_t> end = s.ReadSome(&c, 1, In(kGenerous));
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, 0u);
  server.Join();
  EXPECT_TRUE(view.handshake.has_value());
  EXPECT_EQ(view.server_name, "srv1.acme.test");
}

TEST_F(ClientHandshakeTest, LargeTransfersArriveWhole) {
  constexpr size_t kSize = 4 << 20;
  std::string payload(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
  KeyPair identity = ca_->Issue(Dns("srv1.acme.test"));
  std::string received_by_server;
  OneConnectionServer server([&](Fd fd) {
    Result<std::unique_ptr<net::Stream>> stream = ServerHandshake(std::move(fd), identity, In(kGenerous));
    if (!stream) return;
    received_by_server = ReadUpTo(**stream, kSize);
    (void)(*stream)->WriteAll(received_by_server, In(kGenerous));
  });
  Result<std::unique_ptr<net::Stream>> stream = Handshake(server, PoolOf(ca_->cert_pem()), "srv1.acme.test");
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE((*stream)->WriteAll(payload, In(kGenerous)).has_value());
  EXPECT_TRUE(ReadUpTo(**stream, kSize) == payload);
  server.Join();
  EXPECT_TRUE(received_by_server == payload);
}

TEST_F(ClientHandshakeTest, AcceptedIdentities) {
  TestCA intermediate = ca_->IssueIntermediate("Zentari Issuing CA");
  KeyPair chained = intermediate.Issue(Dns("srv1.acme.test"));
  chained.cert_pem += intermediate.cert_pem();
  CertSpec no_cn = Dns("srv1.acme.test");
  no_cn.omit_common_name = true;
  CertSpec wildcard = Dns("*.acme.test");

  struct Case {
    const char* name;
    KeyPair identity;
    std::string roots;
    std::string expected_name;
    std::string sni;
  } cases[] = {
      {"host name", ca_->Issue(Dns("srv1.acme.test")), ca_->cert_pem(), "srv1.acme.test", "srv1.acme.test"},
      {"host name in other case", ca_->Issue(Dns("srv1.acme.test")), ca_->cert_pem(), "SRV1.Acme.Test",
       "SRV1.Acme.Test"},
      {"no common name, name in SAN", ca_->Issue(no_cn), ca_->cert_pem(), "srv1.acme.test", "srv1.acme.test"},
      {"wildcard", ca_->Issue(wildcard), ca_->cert_pem(), "srv1.acme.test", "srv1.acme.test"},
      {"IPv4 literal", ca_->Issue(Ip("127.0.0.1")), ca_->cert_pem(), "127.0.0.1", ""},
      {"IPv6 literal", ca_->Issue(Ip("::1")), ca_->cert_pem(), "::1", ""},
      {"chain through an intermediate", chained, ca_->cert_pem(), "srv1.acme.test", "srv1.acme.test"},
      {"intermediate alone in the pool", intermediate.Issue(Dns("srv1.acme.test")), intermediate.cert_pem(),
       "srv1.acme.test", "srv1.acme.test"},
      {"self-signed certificate in the pool", {}, {}, "self.acme.test", "self.acme.test"},
  };
  KeyPair self_signed = zt::testing::SelfSigned(Dns("self.acme.test"));
  cases[std::size(cases) - 1].identity = self_signed;
  cases[std::size(cases) - 1].roots = self_signed.cert_pem;

  for (bool prepared : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prepared ? ", context made ahead" : ""));
      ServerView view;
      OneConnectionServer server(PongServer(c.identity, view));
      Result<std::unique_ptr<net::Stream>> stream =
          Handshake(server, PoolOf(c.roots), c.expected_name, In(kGenerous), prepared);
      ASSERT_TRUE(stream.has_value()) << stream.error().text();
      ASSERT_TRUE((*stream)->WriteAll("x", In(kGenerous)).has_value());
      EXPECT_EQ(ReadUpTo(**stream, 100), "pong:x");
      server.Join();
      EXPECT_EQ(view.server_name, c.sni);
    }
}

// The handshake finds the issuer among many roots, beside a root of the same
// name with another key, the issuer's expired certificate and an unparsable
// copy of it, whether the bundle lists them before or after the issuer; of
// all the roots it parses only those of the issuer's name.
TEST_F(ClientHandshakeTest, IssuerAmongManyRootsIsTheOnlyNameParsed) {
  constexpr int kDecoys = 20;
  TestCA namesake("Zentari Test CA");
  std::string same_name =
      namesake.cert_pem() + ca_->RemadePem(-60, -30) + zt::testing::UnparsableCopy(ca_->cert_pem());
  std::string decoys;
  for (int i = 0; i < kDecoys; ++i)
    decoys += zt::testing::SelfSigned(Dns("decoy" + std::to_string(i))).cert_pem;
  const std::string bundles[] = {decoys + same_name + ca_->cert_pem(), ca_->cert_pem() + same_name + decoys};
  for (const std::string& bundle : bundles) {
    ServerView view;
    OneConnectionServer server(PongServer(ca_->Issue(Dns("srv1.acme.test")), view));
    auto pool = std::make_shared<TrustPool>();
    EXPECT_EQ(pool->AddPemText(bundle), kDecoys + 4u);
    Result<std::unique_ptr<net::Stream>> stream = Handshake(server, pool, "srv1.acme.test");
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE((*stream)->WriteAll("x", In(kGenerous)).has_value());
    EXPECT_EQ(ReadUpTo(**stream, 100), "pong:x");
    server.Join();
    // The three of the issuer's name that parse; the unparsable copy is skipped.
    EXPECT_EQ(zt::testing::StoredCertificates(*pool), 3u);
  }
}

TEST_F(ClientHandshakeTest, RejectedIdentities) {
  CertSpec expired = Dns("srv1.acme.test");
  expired.valid_from_days = -30;
  expired.valid_to_days = -1;
  CertSpec not_yet = Dns("srv1.acme.test");
  not_yet.valid_from_days = 1;
  CertSpec cn_only;
  cn_only.common_name = "srv1.acme.test";
  CertSpec partial_wildcard = Dns("s*.acme.test");
  CertSpec two_labels = Dns("*.acme.test");

  struct Case {
    const char* name;
    KeyPair identity;
    std::string expected_name;
    std::string error;
  } cases[] = {
      {"unknown CA", other_ca_->Issue(Dns("srv1.acme.test")), "srv1.acme.test",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"other host name", ca_->Issue(Dns("srv1.acme.test")), "srv2.acme.test",
       "tls: certificate verify failed: hostname mismatch"},
      {"expired", ca_->Issue(expired), "srv1.acme.test",
       "tls: certificate verify failed: certificate has expired"},
      {"not yet valid", ca_->Issue(not_yet), "srv1.acme.test",
       "tls: certificate verify failed: certificate is not yet valid"},
      {"self-signed, not in the pool", zt::testing::SelfSigned(Dns("srv1.acme.test")), "srv1.acme.test",
       "tls: certificate verify failed: self-signed certificate"},
      {"other IP address", ca_->Issue(Ip("127.0.0.2")), "127.0.0.1",
       "tls: certificate verify failed: IP address mismatch"},
      {"address only as DNS name", ca_->Issue(Dns("127.0.0.1")), "127.0.0.1",
       "tls: certificate verify failed: IP address mismatch"},
      {"host name only as IP address", ca_->Issue(Ip("127.0.0.1")), "localhost",
       "tls: certificate verify failed: hostname mismatch"},
      {"name in the common name only", ca_->Issue(cn_only), "srv1.acme.test",
       "tls: certificate verify failed: hostname mismatch"},
      {"partial wildcard", ca_->Issue(partial_wildcard), "srv1.acme.test",
       "tls: certificate verify failed: hostname mismatch"},
      {"wildcard over two labels", ca_->Issue(two_labels), "a.srv1.acme.test",
       "tls: certificate verify failed: hostname mismatch"},
  };
  for (bool prepared : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prepared ? ", context made ahead" : ""));
      ServerView view;
      OneConnectionServer server(PongServer(c.identity, view));
      Result<std::unique_ptr<net::Stream>> stream =
          Handshake(server, PoolOf(ca_->cert_pem()), c.expected_name, In(kGenerous), prepared);
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().text(), c.error);
      EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
      server.Join();
      EXPECT_FALSE(view.handshake.has_value()) << "the server saw a completed handshake";
    }
}

// One context made ahead serves every handshake of the settings, each held
// to the expected name, as the fall-back from 636 to StartTLS uses it.
TEST_F(ClientHandshakeTest, AContextMadeAheadServesSeveralHandshakes) {
  Settings settings{PoolOf(ca_->cert_pem()), "srv1.acme.test"};
  ASSERT_TRUE(PrepareContext(settings).has_value());
  for (const char* served : {"srv1.acme.test", "srv2.acme.test", "srv1.acme.test"}) {
    SCOPED_TRACE(served);
    ServerView view;
    OneConnectionServer server(PongServer(ca_->Issue(Dns(served)), view));
    Result<std::unique_ptr<net::Stream>> stream = ClientHandshake(server.Connect(), settings, In(kGenerous));
    if (std::string(served) == settings.server_name) {
      ASSERT_TRUE(stream.has_value()) << stream.error().text();
      ASSERT_TRUE((*stream)->WriteAll("x", In(kGenerous)).has_value());
      EXPECT_EQ(ReadUpTo(**stream, 100), "pong:x");
    } else {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().text(), "tls: certificate verify failed: hostname mismatch");
    }
    server.Join();
  }
  Settings without_roots{nullptr, "srv1.acme.test"};
  EXPECT_FALSE(PrepareContext(without_roots).has_value());
}

TEST_F(ClientHandshakeTest, RefusedBeforeAnyByteIsSent) {
  struct Case {
    const char* name;
    std::shared_ptr<TrustPool> roots;
    std::string expected_name;
    std::string error;
  } cases[] = {
      {"empty expected name", PoolOf(ca_->cert_pem()), "", "tls: no expected server name"},
      {"name with a NUL byte", PoolOf(ca_->cert_pem()), std::string("srv1\0.evil", 10),
       "tls: invalid expected server name"},
      {"no trust pool", nullptr, "srv1.acme.test", "tls: no trusted roots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t received = 1;
    OneConnectionServer server([&](Fd fd) { received = DrainRaw(fd); });
    Result<std::unique_ptr<net::Stream>> stream = Handshake(server, c.roots, c.expected_name);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), c.error);
    server.Join();  // the refused socket was closed, so the server saw its end
    EXPECT_EQ(received, 0u);
  }
}

// A server that OpenSSL lets through under some context, but that has no
// verified certificate: the client refuses the stream before it could write
// a byte. The pinned context never even agrees to an anonymous handshake; a
// context that does (handed in, as a permissive configuration would leave
// one) or that does not verify is caught after the handshake.
TEST_F(ClientHandshakeTest, NoByteReachesAServerWithoutAVerifiedCertificate) {
  using Serve = std::function<Result<std::unique_ptr<net::Stream>>(Fd)>;
  const Serve anonymous = [](Fd fd) {
    return zt::testing::AnonymousServerHandshake(std::move(fd), In(kGenerous));
  };
  const Serve unknown_ca = [](Fd fd) {
    return ServerHandshake(std::move(fd), other_ca_->Issue(Dns("srv1.acme.test")), In(kGenerous));
  };
  std::shared_ptr<TrustPool> pool = PoolOf(ca_->cert_pem());
  auto unverifying =
      std::make_shared<ClientContext>(ClientContext{SslCtxPtr(SSL_CTX_new(TLS_client_method()))});
  SSL_CTX_set_verify(unverifying->ssl_ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set1_cert_store(unverifying->ssl_ctx.get(), pool->store());
  struct Case {
    const char* name;
    Serve serve;
    std::shared_ptr<const ClientContext> context;  // null: the handshake makes its own
    bool prepared;
    std::string error;
    bool server_completes;
  } cases[] = {
      {"anonymous server", anonymous, nullptr, false, "tls: sslv3 alert handshake failure", false},
      {"anonymous server, context made ahead", anonymous, nullptr, true, "tls: sslv3 alert handshake failure",
       false},
      {"anonymous server, context offering anonymous suites handed in", anonymous,
       zt::testing::ClientContextOfferingAnonymousSuites(*pool), false,
       "tls: the server presented no certificate", true},
      {"unknown CA, context that does not verify handed in", unknown_ca, unverifying, false,
       "tls: certificate verify failed: unable to get local issuer certificate", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool completed = false;
    std::optional<size_t> received;
    OneConnectionServer server([&](Fd fd) {
      Result<std::unique_ptr<net::Stream>> stream = c.serve(std::move(fd));
      completed = stream.has_value();
      // What the client sends once the handshake is over, until it hangs up.
      if (stream) received = ReadUpTo(**stream, 1 << 20).size();
    });
    Settings settings{pool, "srv1.acme.test", c.context};
    if (c.prepared) {
      ASSERT_TRUE(PrepareContext(settings).has_value());
    }
    Result<std::unique_ptr<net::Stream>> stream = ClientHandshake(server.Connect(), settings, In(kGenerous));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), c.error);
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
    server.Join();
    EXPECT_EQ(completed, c.server_completes);
    if (c.server_completes) {
      EXPECT_EQ(received, 0u);
    }
  }
}

TEST_F(ClientHandshakeTest, SilentServerEndsAtTheDeadline) {
  OneConnectionServer server([](Fd fd) { DrainRaw(fd); });
  net::Clock::time_point start = net::Clock::now();
  Result<std::unique_ptr<net::Stream>> stream =
      Handshake(server, PoolOf(ca_->cert_pem()), "srv1.acme.test", In(300ms));
  net::Clock::duration took = net::Clock::now() - start;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "i/o timeout");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, kGenerous);
}

TEST_F(ClientHandshakeTest, PeerClosingDuringHandshakeReadsEof) {
  OneConnectionServer server([](Fd fd) {
    char buf[64];
    // Take the start of the client's hello, then end the stream cleanly.
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 10000) == 1) (void)::recv(fd.get(), buf, sizeof buf, 0);
    ::shutdown(fd.get(), SHUT_WR);
    DrainRaw(fd);
  });
  Result<std::unique_ptr<net::Stream>> stream = Handshake(server, PoolOf(ca_->cert_pem()), "srv1.acme.test");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "EOF");
}

TEST_F(ClientHandshakeTest, PlainTextServerGivesTlsReason) {
  OneConnectionServer server([](Fd fd) {
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)::send(fd.get(), reply, sizeof reply - 1, MSG_NOSIGNAL);
    DrainRaw(fd);
  });
  Result<std::unique_ptr<net::Stream>> stream = Handshake(server, PoolOf(ca_->cert_pem()), "srv1.acme.test");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "tls: wrong version number");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// --- The oldest protocol version ---

// An OpenSSL configuration that lowers the defaults as far as they go: TLS
// 1.0 and 1.1 allowed, every suite (anonymous ones included), security
// level 0.
constexpr char kPermissiveConfiguration[] = R"(openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_configuration
[ssl_configuration]
system_default = tls_defaults
[tls_defaults]
MinProtocol = TLSv1
CipherString = ALL:@SECLEVEL=0
)";
// One that asks for more than the floor: security level 2.
constexpr char kStrictConfiguration[] = R"(openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_configuration
[ssl_configuration]
system_default = tls_defaults
[tls_defaults]
CipherString = DEFAULT:@SECLEVEL=2
)";

// Sets an environment variable for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A server that speaks TLS 1.1 at most and says how its handshake went.
std::function<void(Fd)> Tls11OnlyServer(KeyPair identity, ServerView& view) {
  return [identity = std::move(identity), &view](Fd fd) {
    auto stream = ServerHandshake(std::move(fd), identity, In(kGenerous), nullptr, TLS1_1_VERSION);
    if (!stream) view.handshake = Fail(stream.error());
    if (stream) (void)(*stream)->Close();
  };
}

// Both clients against a TLS 1.1-only server, in a process whose OpenSSL
// read the permissive configuration when it started: a client with
// OpenSSL's defaults, which shows that the configuration really lets 1.1
// through, then ours. Reports on standard error, removes `scratch` (this
// process's own copy of the test's folder) and exits.
[[noreturn]] void HandshakesUnderThePermissiveConfiguration(const TestCA& ca, const std::string& scratch) {
  KeyPair identity = ca.Issue(Dns("srv1.acme.test"));
  {
    ServerView view;
    OneConnectionServer server(Tls11OnlyServer(identity, view));
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SslPtr ssl(ctx ? SSL_new(ctx.get()) : nullptr);
    if (!ssl) std::_Exit(2);
    SSL* negotiated = ssl.get();  // owned by the stream from here on
    SSL_set_connect_state(negotiated);
    auto stream = HandshakeOver(std::move(ssl), server.Connect(), In(kGenerous));
    std::cerr << "default client: " << (stream ? SSL_get_version(negotiated) : stream.error().text()) << "\n";
  }
  {
    ServerView view;
    OneConnectionServer server(Tls11OnlyServer(identity, view));
    auto stream = Handshake(server, PoolOf(ca.cert_pem()), "srv1.acme.test");
    std::cerr << "our client: " << (stream ? "connected" : stream.error().text()) << "\n";
  }
  std::filesystem::remove_all(scratch);
  std::_Exit(0);
}

TEST_F(ClientHandshakeTest, Tls11OnlyServerIsRefusedWhateverOpenSslsConfigurationAllows) {
  zt::testing::TempDir dir;
  const std::string configuration = dir.path() + "/openssl.cnf";
  zt::testing::WriteFile(configuration, kPermissiveConfiguration);
  // OpenSSL reads its configuration once, as it starts; this process
  // started long ago. The "threadsafe" death test runs the statement in a
  // fresh execution of this test program, which inherits OPENSSL_CONF.
  ScopedEnv env("OPENSSL_CONF", configuration);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HandshakesUnderThePermissiveConfiguration(*ca_, dir.path()), ::testing::ExitedWithCode(0),
              ::testing::AllOf(HasSubstr("default client: TLSv1.1\n"),
                               HasSubstr("our client: tls: tlsv1 alert protocol version\n")));
}

// Under the configuration the process started with: a client with OpenSSL's
// defaults against an anonymous server, which shows whether the
// configuration lets an anonymous handshake through; ours against the same
// server; and what our context keeps of the configuration. Reports on
// standard error, removes `scratch` (this process's own copy of the test's
// folder) and exits.
[[noreturn]] void AnonymousServerUnderTheConfiguration(const TestCA& ca, const std::string& scratch) {
  const std::function<void(Fd)> anonymous = [](Fd fd) {
    auto stream = zt::testing::AnonymousServerHandshake(std::move(fd), In(kGenerous));
    if (stream) (void)ReadUpTo(**stream, 1 << 20);
  };
  {
    OneConnectionServer server(anonymous);
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SslPtr ssl(ctx ? SSL_new(ctx.get()) : nullptr);
    if (!ssl) std::_Exit(2);
    SSL* negotiated = ssl.get();  // owned by the stream from here on
    SSL_set_connect_state(negotiated);
    auto stream = HandshakeOver(std::move(ssl), server.Connect(), In(kGenerous));
    std::cerr << "default client: "
              << (!stream                                            ? stream.error().text()
                  : SSL_get0_peer_certificate(negotiated) == nullptr ? "connected without a certificate"
                                                                     : "connected with a certificate")
              << "\n";
  }
  {
    OneConnectionServer server(anonymous);
    auto stream = Handshake(server, PoolOf(ca.cert_pem()), "srv1.acme.test");
    std::cerr << "our client: " << (stream ? "connected" : stream.error().text()) << "\n";
  }
  Settings settings{PoolOf(ca.cert_pem()), "srv1.acme.test"};
  if (!PrepareContext(settings)) std::_Exit(2);
  int unauthenticated = 0;
  STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(settings.context->ssl_ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, i);
    if (SSL_CIPHER_get_auth_nid(suite) == NID_auth_null || SSL_CIPHER_get_cipher_nid(suite) == NID_undef)
      ++unauthenticated;
  }
  std::cerr << "our context: security level " << SSL_CTX_get_security_level(settings.context->ssl_ctx.get())
            << ", " << unauthenticated << " anonymous or unencrypted suites, " << sk_SSL_CIPHER_num(suites)
            << " suites in all\n";
  std::filesystem::remove_all(scratch);
  std::_Exit(0);
}

TEST_F(ClientHandshakeTest, AnonymousSuitesAndTheSecurityLevelHoldWhateverOpenSslsConfigurationAllows) {
  struct Case {
    const char* name;
    const char* configuration;
    ::testing::Matcher<const std::string&> report;
  } cases[] = {
      {"permissive", kPermissiveConfiguration,
       ::testing::AllOf(HasSubstr("default client: connected without a certificate\n"),
                        HasSubstr("our client: tls: sslv3 alert handshake failure\n"),
                        ::testing::ContainsRegex("our context: security level 1, 0 anonymous or unencrypted "
                                                 "suites, [1-9][0-9]* suites in all\n"))},
      {"strict", kStrictConfiguration,
       ::testing::AllOf(HasSubstr("our client: tls: sslv3 alert handshake failure\n"),
                        HasSubstr("our context: security level 2, 0 anonymous or unencrypted suites"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::testing::TempDir dir;
    const std::string configuration = dir.path() + "/openssl.cnf";
    zt::testing::WriteFile(configuration, c.configuration);
    // Read by the fresh execution of this program that runs the statement
    // (see the test above).
    ScopedEnv env("OPENSSL_CONF", configuration);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AnonymousServerUnderTheConfiguration(*ca_, dir.path()), ::testing::ExitedWithCode(0),
                c.report);
  }
}

// A run that sets up OpenSSL as the program does, then ends through exit().
// An exit handler registered before OpenSSL started runs after OpenSSL's
// own would have, and reports whether the library was still there (its
// initialisation answers 0 once it has been cleaned up).
[[noreturn]] void SetUpUseAndExit(bool keep_library) {
  (void)std::atexit([] { std::_Exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3); });
  if (keep_library) KeepLibraryUntilExit();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  std::exit(ctx ? 0 : 2);
}

// Outside any fixture: the statement must be the first use of OpenSSL in
// the fresh execution of this program that the death test starts.
TEST(KeepLibraryUntilExitTest, OpenSslIsStillThereAfterExitOnlyWhenKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SetUpUseAndExit(true), ::testing::ExitedWithCode(0), "");
  // The probe itself: without the call, OpenSSL's exit handler frees it all.
  EXPECT_EXIT(SetUpUseAndExit(false), ::testing::ExitedWithCode(3), "");
}

class EstablishedStreamTest : public ClientHandshakeTest {
 protected:
  // Connects to a server that runs `after_handshake` on its end.
  std::unique_ptr<net::Stream> Connect(const std::function<void(net::Stream&)>& after_handshake) {
    KeyPair identity = ca_->Issue(Dns("srv1.acme.test"));
    server_ = std::make_unique<OneConnectionServer>([identity, after_handshake](Fd fd) {
      Result<std::unique_ptr<net::Stream>> stream = ServerHandshake(std::move(fd), identity, In(kGenerous));
      if (stream) after_handshake(**stream);
    });
    Result<std::unique_ptr<net::Stream>> stream =
        Handshake(*server_, PoolOf(ca_->cert_pem()), "srv1.acme.test");
    if (!stream) throw std::runtime_error(stream.error().text());
    return std::move(*stream);
  }
  std::unique_ptr<OneConnectionServer> server_;
};

TEST_F(EstablishedStreamTest, ReadTimeoutCanBeRetried) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  Fd go_read(go[0]), go_write(go[1]);
  std::unique_ptr<net::Stream> stream = Connect([&](net::Stream& s) {
    char b;
    ssize_t go_signal = ::read(go_read.get(), &b, 1);  // wait until the client has timed out once
    (void)go_signal;
    (void)s.WriteAll("late", In(kGenerous));
    (void)ReadUpTo(s, 1);
  });
  char buf[16];
  net::Clock::time_point start = net::Clock::now();
  Result<size_t> early = stream->ReadSome(buf, sizeof buf, In(200ms));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "i/o timeout");
  EXPECT_LT(net::Clock::now() - start, kGenerous);

  ASSERT_EQ(::write(go_write.get(), "g", 1), 1);
  EXPECT_EQ(ReadUpTo(*stream, 4), "late");
  ASSERT_TRUE(stream->Close().has_value());
}

TEST_F(EstablishedStreamTest, WritingToAGonePeerFailsWithoutSigpipe) {
  // With the default action a SIGPIPE would end this test program.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  std::unique_ptr<net::Stream> stream = Connect([](net::Stream& s) { (void)s.Close(); });
  server_->Join();
  std::string chunk(64 * 1024, 'x');
  Status written;
  for (int i = 0; i < 100 && written; ++i) written = stream->WriteAll(chunk, In(kGenerous));
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().text(), AnyOf("broken pipe", "connection reset by peer"));
  // The failure sticks.
  EXPECT_EQ(stream->WriteAll("y", In(kGenerous)).error().text(), written.error().text());
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(EstablishedStreamTest, CloseEndsTheStreamOnBothSides) {
  Result<size_t> server_read = 99;
  std::unique_ptr<net::Stream> stream = Connect([&](net::Stream& s) {
    char b;
    server_read = s.ReadSome(&b, 1, In(kGenerous));
  });
  ASSERT_TRUE(stream->Close().has_value());
  server_->Join();
  ASSERT_TRUE(server_read.has_value()) << server_read.error().text();
  EXPECT_EQ(*server_read, 0u);  // a clean close_notify

  char b;
  EXPECT_EQ(stream->ReadSome(&b, 1, In(kGenerous)).error().text(), "use of closed network connection");
  EXPECT_EQ(stream->WriteAll("x", In(kGenerous)).error().text(), "use of closed network connection");
  EXPECT_TRUE(stream->Close().has_value());
}

}  // namespace
}  // namespace zt::tls
