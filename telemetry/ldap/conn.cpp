// The connection: one request at a time, each answered by the messages
// carrying its ID. Messages for no outstanding request are logged and passed
// over, as the client has always done, so that a stray reply or an
// unsolicited notice never answers the wrong request. The whole answer to a
// request (all the entries of a search included) must arrive within one
// response time limit, however fast or slowly the server sends, and a server
// that floods the connection with messages for nobody is cut off.
#include "telemetry/ldap/conn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "telemetry/base/log.hpp"
#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/net/tcp.hpp"
#include "telemetry/ldap/result_codes.hpp"
#include "telemetry/net/poll.hpp"

namespace zt::ldap {
namespace {

// Bytes asked of the stream at a time; never more than the current message
// still lacks, so nothing after a StartTLS reply is read as plain text.
constexpr size_t kReadChunk = 64 * 1024;
// All the replies of one search together. A base-object search answers one
// entry; a server that streams far more is cut off here.
// Each message counts with its size on the wire or, when larger, what it
// holds once decoded, so millions of tiny values cannot hide behind few
// bytes; a reply is decoded only as far as the search's budget still goes.
constexpr size_t kMaxSearchReplyBytes = 32 * 1024 * 1024;
// Each entry kept is charged at least a whole Reply, which covers its slot
// in the vector of entries even while that vector doubles (for a moment the
// old buffer and one of twice its size exist together).
static_assert(sizeof(Reply) >= 3 * sizeof(Entry));
// Messages answering no request that one request tolerates. A sane server
// sends at most a notice of disconnection; each is logged, so this also
// bounds what a hostile server can write into the log.
constexpr int kMaxUnexpectedMessages = 1000;

Error UnexpectedResponse(int op) {
  return LdapError(kUnexpectedResponse, "ldap: unexpected reply of protocol tag " + std::to_string(op));
}

Error SearchRepliesTooLarge() {
  return LdapError(kSizeLimitExceeded,
                   "ldap: search replies exceed " + std::to_string(kMaxSearchReplyBytes) + " bytes");
}

Status ResultStatus(const LdapResult& result) {
  if (result.code == kSuccess) return {};
  return Fail(LdapError(result.code, result.diagnostic));
}

// Whether bytes have arrived on `fd` that nobody has read yet.
bool HasUnreadBytes(int fd) {
  char byte;
  return fd >= 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

class LdapConn final : public Conn {
 public:
  LdapConn(std::unique_ptr<Stream> stream, const Limits& limits, bool encrypted,
           PlainBind plain_bind = PlainBind::kRefused)
      : stream_(std::move(stream)), limits_(limits), encrypted_(encrypted), plain_bind_(plain_bind) {}

  Status StartTLS(const tls::Settings& settings) override {
    if (encrypted_) return Fail(LdapError(kNetworkError, "ldap: already encrypted"));
    int id = next_id_++;
    if (auto sent = Send(EncodeStartTLSRequest(id)); !sent) return sent;
    auto reply = Await(id, ResponseDeadline());
    if (!reply) return Fail(reply.error());
    if (reply->op != kExtendedResponse) return Fail(UnexpectedResponse(reply->op));
    if (reply->result.code != kSuccess)
      return Fail(LdapError(reply->result.code, "ldap: cannot StartTLS (" + reply->result.diagnostic + ")"));
    // The reply was read to its last byte and no further. Anything already
    // behind it was sent in the clear before the channel was protected, by
    // the server or by whoever sits on the path: never let it pass as TLS.
    if (!buffer_.empty() || HasUnreadBytes(stream_->fd())) {
      Drop();
      return Fail(LdapError(kNetworkError, "ldap: bytes after the StartTLS response"));
    }
    return Upgrade(settings);
  }

  Status Bind(std::string_view user_dn, std::string_view password) override {
    // A simple bind without a password is an anonymous bind that "succeeds".
    if (password.empty()) return Fail("ldap: empty password not allowed by the client");
    if (!encrypted_ && plain_bind_ == PlainBind::kRefused)
      return Fail("ldap: simple bind without TLS not allowed by the client");
    int id = next_id_++;
    if (auto sent = Send(EncodeBindRequest(id, user_dn, password)); !sent) return sent;
    auto reply = Await(id, ResponseDeadline());
    if (!reply) return Fail(reply.error());
    if (reply->op != kBindResponse) return Fail(UnexpectedResponse(reply->op));
    return ResultStatus(reply->result);
  }

  Result<std::vector<Entry>> Search(const SearchRequest& request) override {
    auto encoded = EncodeSearchRequest(next_id_, request);
    if (!encoded) return Fail(encoded.error());
    int id = next_id_++;
    if (auto sent = Send(*encoded); !sent) return Fail(sent.error());
    std::vector<Entry> entries;
    size_t received = 0;
    // One limit for the whole answer, so that entries trickling in one by
    // one cannot keep the search alive.
    Deadline deadline = ResponseDeadline();
    for (;;) {
      auto reply = Await(id, deadline, &received);
      if (!reply) return Fail(reply.error());
      if (received > kMaxSearchReplyBytes) {
        Drop();
        return Fail(SearchRepliesTooLarge());
      }
      switch (reply->op) {
        case kSearchResultEntry:
          entries.push_back(std::move(reply->entry));
          break;
        case kSearchResultReference:
          break;
        case kSearchResultDone:
          // The final result decides, whatever entries came before it.
          if (auto status = ResultStatus(reply->result); !status) return Fail(status.error());
          return entries;
        default:
          return Fail(UnexpectedResponse(reply->op));
      }
    }
  }

  Status Modify(std::string_view dn, const std::vector<Change>& changes) override {
    int id = next_id_++;
    if (auto sent = Send(EncodeModifyRequest(id, dn, changes)); !sent) return sent;
    auto reply = Await(id, ResponseDeadline());
    if (!reply) return Fail(reply.error());
    if (reply->op != kModifyResponse) {
      log::Write("Unexpected Response: " + std::to_string(reply->op));
      return Fail(UnexpectedResponse(reply->op));
    }
    return ResultStatus(reply->result);
  }

  Status Close() override {
    if (!stream_) return {};
    Status closed = stream_->Close();
    if (!closed) log::Write(closed.error().text());
    stream_.reset();
    buffer_.clear();
    return closed;
  }

 private:
  // Closes the connection after a failure; the caller's error is what
  // matters, so a failing close is only logged.
  void Drop() { (void)Close(); }

  Deadline ResponseDeadline() const { return Clock::now() + limits_.response; }

  Status Send(std::string_view message) {
    if (!stream_) return Fail(LdapError(kNetworkError, "ldap: connection closed"));
    unexpected_messages_ = 0;
    auto written = stream_->WriteAll(message, Clock::now() + limits_.response);
    if (!written) {
      // Part of a request may be on the wire: nothing after it can be trusted.
      Drop();
      return Fail("unable to send request: " + written.error().text());
    }
    return {};
  }

  // The next reply for `id`, read by `deadline`. `received` (if given, by a
  // search, never above kMaxSearchReplyBytes) grows by what every message
  // read costs: its size, or its decoded size when larger.
  Result<Reply> Await(int id, Deadline deadline, size_t* received = nullptr) {
    for (;;) {
      auto message = ReadMessage(deadline);
      if (!message) {
        Drop();
        return Fail(message.error());
      }
      if (!*message) {
        Drop();
        return Fail(LdapError(kNetworkError, "ldap: response channel closed"));
      }
      // A search's replies, the one being decoded included, stay within its
      // cap; any other reply within the decoder's own.
      auto reply = DecodeReply(**message,
                               received != nullptr ? kMaxSearchReplyBytes - *received : kMaxDecodedReplySize);
      if (!reply && reply.error().IsLdap(kSizeLimitExceeded)) {
        Drop();
        return Fail(received != nullptr ? SearchRepliesTooLarge() : reply.error());
      }
      // The framing still holds, so the connection stays usable.
      if (!reply) return Fail(LdapError(kNetworkError, "Invalid packet format"));
      if (received != nullptr) *received += std::max((*message)->size(), reply->decoded_size);
      if (reply->message_id == id) return reply;
      if (++unexpected_messages_ > kMaxUnexpectedMessages) {
        Drop();
        return Fail(LdapError(
            kUnexpectedMessage,
            "ldap: more than " + std::to_string(kMaxUnexpectedMessages) + " messages answering no request"));
      }
      bool closing = IsNoticeOfDisconnection(*reply);
      log::Write("Received unexpected message " + std::to_string(reply->message_id) + ", " +
                 (closing ? "true" : "false"));
      if (closing) {
        Drop();
        return Fail(LdapError(kNetworkError, "ldap: response channel closed"));
      }
    }
  }

  // One whole LDAPMessage, or nullopt when the server closed the connection
  // between messages. A reply whose header cannot be framed (not a SEQUENCE,
  // indefinite, oversized) is "Invalid packet format"; a stream that breaks
  // or times out in the middle is a read failure.
  Result<std::optional<std::string>> ReadMessage(Deadline deadline) {
    for (;;) {
      if (!buffer_.empty() && static_cast<uint8_t>(buffer_[0]) != ber::kSequence)
        return Fail(LdapError(kNetworkError, "Invalid packet format"));
      auto size = ber::ElementSize(buffer_);
      if (!size) return Fail(LdapError(kNetworkError, "Invalid packet format"));
      if (*size && buffer_.size() >= **size) {
        // Handed over rather than copied: a message may be 8 MiB, and the
        // buffer keeps no capacity once its decoded reply is being built.
        std::string message = std::move(buffer_);
        buffer_ = message.substr(**size);
        message.resize(**size);
        return message;
      }
      // A stream that always has bytes ready never reaches its own deadline
      // check, so the time limit is enforced here too.
      if (Clock::now() >= deadline)
        return Fail("unable to read LDAP response packet: " + std::string(net::kTimeoutText));
      // Until the header is complete, read no further than its longest form.
      size_t wanted = *size ? **size - buffer_.size() : 2 + ber::kMaxLengthOctets - buffer_.size();
      // The size is within the message limit by now. Room for it all at
      // once spares the copies of a doubling buffer, whose freed blocks the
      // allocator keeps; pages are only touched as the bytes arrive.
      if (*size) buffer_.reserve(**size);
      char chunk[kReadChunk];
      auto got = stream_->ReadSome(chunk, std::min(wanted, sizeof chunk), deadline);
      if (!got) return Fail("unable to read LDAP response packet: " + got.error().text());
      if (*got == 0) {
        if (buffer_.empty()) return std::nullopt;
        return Fail("unable to read LDAP response packet: unexpected EOF");
      }
      buffer_.append(chunk, *got);
    }
  }

  Status Upgrade(const tls::Settings& settings) {
    // The TLS stream takes a socket of its own; the plain stream is then
    // dropped without a shutdown, which leaves the shared socket open.
    Fd socket(::dup(stream_->fd()));
    if (!socket.valid()) {
      int err = errno;
      Drop();
      return Fail(LdapError(kNetworkError, "TLS handshake failed (dup: " + ErrnoText(err) + ")"));
    }
    auto encrypted = tls::ClientHandshake(std::move(socket), settings, Clock::now() + limits_.handshake);
    if (!encrypted) {
      Drop();
      return Fail(LdapError(kNetworkError, "TLS handshake failed (" + encrypted.error().text() + ")"));
    }
    stream_ = std::move(*encrypted);
    encrypted_ = true;
    return {};
  }

  std::unique_ptr<Stream> stream_;
  Limits limits_;
  bool encrypted_;
  PlainBind plain_bind_;
  std::string buffer_;
  int next_id_ = 1;
  // Messages for nobody since the last request was sent.
  int unexpected_messages_ = 0;
};

}  // namespace

Result<std::unique_ptr<Conn>> Dial(std::string_view address, const Limits& limits, PlainBind plain_bind) {
  auto socket = net::DialTCP(address, Clock::now() + limits.connect);
  if (!socket) return Fail(LdapError(kNetworkError, socket.error().text()));
  return std::make_unique<LdapConn>(net::NewSocketStream(std::move(*socket)), limits, false, plain_bind);
}

Result<std::unique_ptr<Conn>> DialTLS(std::string_view address, const tls::Settings& settings,
                                      const Limits& limits) {
  auto socket = net::DialTCP(address, Clock::now() + limits.connect);
  if (!socket) return Fail(LdapError(kNetworkError, socket.error().text()));
  auto stream = tls::ClientHandshake(std::move(*socket), settings, Clock::now() + limits.handshake);
  if (!stream) return Fail(LdapError(kNetworkError, stream.error().text()));
  return std::make_unique<LdapConn>(std::move(*stream), limits, true);
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream, const Limits& limits, PlainBind plain_bind) {
  return std::make_unique<LdapConn>(std::move(stream), limits, false, plain_bind);
}

}  // namespace zt::ldap
