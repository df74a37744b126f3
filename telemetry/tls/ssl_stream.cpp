// The encrypted stream: a socket BIO of our own under an SSL object, and the
// waits and failure texts of its handshake, reads and writes.
#include "telemetry/tls/ssl_stream.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "telemetry/net/poll.hpp"
#include "telemetry/tls/openssl_error.hpp"

namespace zt::tls {
namespace {

constexpr std::string_view kEof = "EOF";

// What the socket BIO saw on its last call: OpenSSL reports socket trouble
// only as SSL_ERROR_SYSCALL, so the errno and the end of stream are kept here.
struct SocketState {
  int fd = -1;
  int last_errno = 0;
  bool eof = false;
};

SocketState* StateOf(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }
SocketState* StateOf(const SSL* ssl) { return StateOf(SSL_get_rbio(ssl)); }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// One send(2) or recv(2) of the BIO, `call`, which moves up to `len` bytes
// and returns what send and recv return. EINTR is retried; a socket that
// would block sets the BIO's retry flag for the direction, so that OpenSSL
// reports SSL_ERROR_WANT_READ or _WRITE; any other failure is kept. A recv
// that returns 0 is the end of the stream.
template <typename Call>
int Transfer(BIO* bio, bool reading, size_t len, size_t* done, Call call) {
  BIO_clear_retry_flags(bio);
  SocketState* state = StateOf(bio);
  *done = 0;
  for (;;) {
    ssize_t n = call(state->fd, len);
    if (n > 0 || (n == 0 && !reading)) {
      *done = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      state->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (!WouldBlock(errno))
      state->last_errno = errno;
    else if (reading)
      BIO_set_retry_read(bio);
    else
      BIO_set_retry_write(bio);
    return 0;
  }
}

int SocketWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  return Transfer(bio, false, len, written,
                  [data](int fd, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL); });
}

int SocketRead(BIO* bio, char* data, size_t len, size_t* read) {
  return Transfer(bio, true, len, read, [data](int fd, size_t n) { return ::recv(fd, data, n, 0); });
}

long SocketCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return StateOf(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketCreate(BIO* bio) {
  BIO_set_data(bio, new SocketState);
  BIO_set_init(bio, 1);
  return 1;
}

int SocketDestroy(BIO* bio) {
  delete StateOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// Made once and never freed: every BIO of the process refers to it. Null
// when OpenSSL could not make it whole.
const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = []() -> BIO_METHOD* {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zt socket");
    if (m != nullptr && BIO_meth_set_write_ex(m, SocketWrite) == 1 &&
        BIO_meth_set_read_ex(m, SocketRead) == 1 && BIO_meth_set_ctrl(m, SocketCtrl) == 1 &&
        BIO_meth_set_create(m, SocketCreate) == 1 && BIO_meth_set_destroy(m, SocketDestroy) == 1)
      return m;
    BIO_meth_free(m);
    return nullptr;
  }();
  return method;
}

// Waits until `fd` is ready for `events` or the deadline passes.
Status WaitFor(int fd, short events, net::Deadline deadline) {
  auto ready = net::WaitReady(fd, events, deadline);
  if (!ready) return Fail(ready.error());
  if (!*ready) return Fail(std::string(net::kTimeoutText));
  return {};
}

bool IsUnexpectedEof(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Whether a failed call means the peer closed the connection.
bool PeerClosed(const SSL* ssl, int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return true;
  if (ssl_error == SSL_ERROR_SYSCALL) return StateOf(ssl)->last_errno == 0;
  if (ssl_error == SSL_ERROR_SSL) return IsUnexpectedEof(ERR_peek_error());
  return false;
}

// The text of a failed SSL call; empties OpenSSL's error queue.
std::string FailureText(const SSL* ssl, int ssl_error) {
  if (PeerClosed(ssl, ssl_error)) {
    ERR_clear_error();
    return std::string(kEof);
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    return ErrnoText(StateOf(ssl)->last_errno);
  }
  unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    ERR_clear_error();
    return VerifyFailedText(SSL_get_verify_result(ssl));
  }
  if (ssl_error != SSL_ERROR_SSL) {
    ERR_clear_error();
    return TlsText("unexpected OpenSSL status " + std::to_string(ssl_error));
  }
  return TlsText(TakeOpenSslError("handshake failure"));
}

// After a call that did not complete: waits for what OpenSSL wants, or
// says why the call failed.
Status WaitForRetry(const SSL* ssl, int ssl_error, net::Deadline deadline) {
  int fd = StateOf(ssl)->fd;
  if (ssl_error == SSL_ERROR_WANT_READ) return WaitFor(fd, POLLIN, deadline);
  if (ssl_error == SSL_ERROR_WANT_WRITE) return WaitFor(fd, POLLOUT, deadline);
  return Fail(FailureText(ssl, ssl_error));
}

class SslStream final : public net::Stream {
 public:
  SslStream(Fd socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

  Result<size_t> ReadSome(char* buf, size_t n, net::Deadline deadline) override {
    if (Status usable = Usable(); !usable) return Fail(usable.error());
    if (peer_closed_ || n == 0) return 0;
    for (;;) {
      StateOf(ssl_.get())->last_errno = 0;
      size_t got = 0;
      int rc = SSL_read_ex(ssl_.get(), buf, n, &got);
      if (rc == 1) return got;
      int ssl_error = SSL_get_error(ssl_.get(), rc);
      if (PeerClosed(ssl_.get(), ssl_error)) {
        ERR_clear_error();
        peer_closed_ = true;
        return 0;
      }
      if (Status ready = WaitForRetry(ssl_.get(), ssl_error, deadline); !ready) {
        if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) broken_ = ready.error();
        return Fail(ready.error());
      }
    }
  }

  Status WriteAll(std::string_view data, net::Deadline deadline) override {
    if (Status usable = Usable(); !usable) return Fail(usable.error());
    while (!data.empty()) {
      StateOf(ssl_.get())->last_errno = 0;
      size_t written = 0;
      int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      // OpenSSL wants an unfinished write repeated with the same bytes, which
      // a later call cannot promise: any failure here, a timeout included,
      // ends the stream.
      if (Status ready = WaitForRetry(ssl_.get(), SSL_get_error(ssl_.get(), rc), deadline); !ready) {
        broken_ = ready.error();
        return ready;
      }
    }
    return {};
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    if (!broken_ && !peer_closed_ && SSL_is_init_finished(ssl_.get())) {
      // One attempt only: the close_notify is a courtesy, never worth a wait.
      StateOf(ssl_.get())->last_errno = 0;
      (void)SSL_shutdown(ssl_.get());  // whatever came of it, the socket closes next
      ERR_clear_error();
    }
    if (socket_.Reset() != 0) return Fail(ErrnoText(errno));
    return {};
  }

  bool HasUnreadBytes() const override {
    char byte;
    return !closed_ &&
           (SSL_has_pending(ssl_.get()) == 1 || ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0);
  }

  // TLS runs over this stream's connection to its end.
  Result<Fd> TakeConnection() override { return Fail(TlsText("a TLS stream hands over no connection")); }

 private:
  Status Usable() const {
    if (closed_) return Fail(std::string(net::kClosedText));
    if (broken_) return Fail(*broken_);
    return {};
  }

  Fd socket_;  // declared first so that it outlives the SSL object using it
  SslPtr ssl_;
  bool closed_ = false;
  bool peer_closed_ = false;
  std::optional<Error> broken_;
};

Status MakeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(ErrnoText(errno));
  return {};
}

}  // namespace

Result<std::unique_ptr<net::Stream>> HandshakeOver(SslPtr ssl, Fd socket, net::Deadline deadline) {
  if (Status nonblocking = MakeNonBlocking(socket.get()); !nonblocking) return Fail(nonblocking.error());
  ERR_clear_error();
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return Fail(TlsText(TakeOpenSslError("cannot make a socket BIO")));
  StateOf(bio)->fd = socket.get();
  SSL_set_bio(ssl.get(), bio, bio);  // one reference, owned by the SSL object from here on
  // Sets a flag and returns the flags now set; nothing there can fail.
  (void)SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);

  for (;;) {
    StateOf(ssl.get())->last_errno = 0;
    int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    if (Status ready = WaitForRetry(ssl.get(), SSL_get_error(ssl.get(), rc), deadline); !ready) {
      ERR_clear_error();
      return Fail(ready.error());
    }
  }
  return std::make_unique<SslStream>(std::move(socket), std::move(ssl));
}

}  // namespace zt::tls
