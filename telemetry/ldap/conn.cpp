// The connection: requests are queued as they are made and go out together
// when a reply is next awaited; every message that comes back is routed by
// its message ID to the request it answers, and what arrives for a request
// other than the one being awaited is held until that one is asked for.
// Messages for no outstanding request are told to the connection's owner
// and passed over, so that a stray reply or an unsolicited notice never
// answers the wrong request. The whole answer to a request (all the
// entries of a search included) must arrive within one response time limit
// from when the request was made, however fast or slowly the server sends.
// The caps on what a server may send hold for the connection as a whole,
// whichever request is being awaited, so that replies held for later never
// let a server grow the process, and a server that floods the connection
// with messages for nobody is cut off.
#include "telemetry/ldap/conn.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "telemetry/base/secret.hpp"
#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/ldap/result_codes.hpp"
#include "telemetry/net/poll.hpp"
#include "telemetry/net/tcp.hpp"

namespace zt::ldap {
namespace {

// Bytes asked of the stream at a time; never more than the current message
// still lacks, so nothing after a StartTLS reply is read as plain text.
constexpr size_t kReadChunk = 64 * 1024;
// Everything read while searches are outstanding, over the whole connection:
// the replies held for searches not yet awaited and those of the one being
// awaited. A base-object search answers one entry; a server that streams far
// more is cut off here. Each message counts with its size on the wire or,
// when larger, what it holds once decoded, so millions of tiny values cannot
// hide behind few bytes; a reply is decoded only as far as the budget left
// still goes.
constexpr size_t kMaxSearchReplyBytes = 32 * 1024 * 1024;
// Each entry kept is charged at least a whole Reply, which covers its slot
// in the vector of entries even while that vector doubles (for a moment the
// old buffer and one of twice its size exist together).
static_assert(sizeof(Reply) >= 3 * sizeof(Entry));
// Messages answering no request that one connection tolerates. A sane server
// sends at most a notice of disconnection; each is told to the owner, who
// logs it, so this also bounds what a hostile server can write into the log.
constexpr int kMaxUnexpectedMessages = 1000;
// The unbind is a courtesy to the server: never worth more than this wait.
constexpr std::chrono::milliseconds kUnbindWriteLimit{1000};
// The detail of a reply that is not a well-formed LDAP message.
constexpr char kInvalidPacketText[] = "Invalid packet format";

// The stream ended, or the server announced that it ends it.
Error ChannelClosed() { return LdapError(kNetworkError, "ldap: response channel closed"); }

// A StartTLS whose handshake did not complete, for `reason`.
Error HandshakeFailed(const Error& reason) {
  return LdapError(kNetworkError, "TLS handshake failed (" + reason.text() + ")");
}

Error UnexpectedResponse(int op) {
  return LdapError(kUnexpectedResponse, "ldap: unexpected reply of protocol tag " + std::to_string(op));
}

Error SearchRepliesTooLarge() {
  return LdapError(kSizeLimitExceeded,
                   "ldap: search replies exceed " + std::to_string(kMaxSearchReplyBytes) + " bytes");
}

// A connection that broke while a reply was awaited: a plain error, without
// a result code.
Error ReadFailed(std::string_view reason) {
  return Error::Plain("unable to read LDAP response packet: " + std::string(reason));
}

Error ConnectionClosed() { return LdapError(kNetworkError, "ldap: connection closed"); }

Error NotOutstanding(int id) {
  return Error::Plain("ldap: no request " + std::to_string(id) + " outstanding");
}

Status ResultStatus(const LdapResult& result) {
  if (result.code == kSuccess) return {};
  return Fail(LdapError(result.code, result.diagnostic));
}

// Whether a reply of kind `reply_op` is the last one answering a request of
// kind `request_op`: a search is answered by entries and references up to
// its final result, every other request by one message.
bool Completes(int request_op, int reply_op) {
  return request_op != kSearchRequest ||
         (reply_op != kSearchResultEntry && reply_op != kSearchResultReference);
}

// The message ID of a framed message that does not decode as a reply, when
// it can still be read.
std::optional<int> PeekMessageId(std::string_view message) {
  ber::Reader top(message);
  auto envelope = top.Next(ber::kSequence);
  if (!envelope) return std::nullopt;
  auto body = top.Enter(*envelope);
  if (!body) return std::nullopt;
  auto id_element = body->Next(ber::kInteger);
  if (!id_element) return std::nullopt;
  auto id = ber::ParseInteger(*id_element);
  if (!id || *id < 0 || *id > kMaxMessageId) return std::nullopt;
  return static_cast<int>(*id);
}

class LdapConn final : public Conn {
 public:
  LdapConn(std::unique_ptr<net::Stream> stream, const Limits& limits, bool encrypted, NoticeFn notice)
      : stream_(std::move(stream)), limits_(limits), encrypted_(encrypted), notice_(std::move(notice)) {}

  ~LdapConn() override { (void)End(/*unbind=*/true, /*log_failure=*/false); }

  Status StartTLS(const tls::Settings& settings) override {
    if (encrypted_) return Fail(LdapError(kNetworkError, "ldap: already encrypted"));
    // Replies to earlier requests would straddle the switch to TLS.
    if (!outstanding_.empty()) return Fail("ldap: StartTLS while requests are outstanding");
    int id = next_id_++;
    if (auto sent = Send(id, kExtendedRequest, EncodeStartTLSRequest(id)); !sent) return Fail(sent.error());
    auto reply = NextReply(id);
    if (!reply) return Fail(reply.error());
    if (reply->op != kExtendedResponse) return Fail(UnexpectedResponse(reply->op));
    if (reply->result.code != kSuccess)
      return Fail(LdapError(reply->result.code, "ldap: cannot StartTLS (" + reply->result.diagnostic + ")"));
    // The reply was read to its last byte and no further. Anything already
    // behind it was sent in the clear before the channel was protected, by
    // the server or by whoever sits on the path: never let it pass as TLS.
    if (!buffer_.empty() || stream_->HasUnreadBytes()) {
      Drop();
      return Fail(LdapError(kNetworkError, "ldap: bytes after the StartTLS response"));
    }
    return Upgrade(settings);
  }

  Status Bind(std::string_view user_dn, std::string_view password) override {
    // A simple bind without a password is an anonymous bind that "succeeds".
    if (password.empty()) return Fail("ldap: empty password not allowed by the client");
    if (!encrypted_) return Fail("ldap: simple bind without TLS not allowed by the client");
    int id = next_id_++;
    std::string request = EncodeBindRequest(id, user_dn, password);
    WipeOnExit wipe(request);
    if (auto sent = Send(id, kBindRequest, request); !sent) return Fail(sent.error());
    auto reply = NextReply(id);
    if (!reply) return Fail(reply.error());
    if (reply->op != kBindResponse) return Fail(UnexpectedResponse(reply->op));
    return ResultStatus(reply->result);
  }

  Result<std::vector<Entry>> Search(const SearchRequest& request) override {
    auto id = SendSearch(request);
    if (!id) return Fail(id.error());
    return WaitSearch(*id);
  }

  Result<int> SendSearch(const SearchRequest& request) override {
    auto encoded = EncodeSearchRequest(next_id_, request);
    if (!encoded) return Fail(encoded.error());
    int id = next_id_++;
    if (auto sent = Send(id, kSearchRequest, *encoded); !sent) return Fail(sent.error());
    return id;
  }

  Result<std::vector<Entry>> WaitSearch(int id) override {
    std::vector<Entry> entries;
    for (;;) {
      auto reply = NextReply(id);
      if (!reply) return Fail(reply.error());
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

  void Discard(int id) override {
    auto it = outstanding_.find(id);
    if (it == outstanding_.end()) return;
    Outstanding& request = it->second;
    if (request.complete || request.failure) {
      outstanding_.erase(it);
      return;
    }
    request.wanted = false;
    request.held.clear();
  }

  Status Modify(std::string_view dn, const std::vector<Change>& changes) override {
    int id = next_id_++;
    if (auto sent = Send(id, kModifyRequest, EncodeModifyRequest(id, dn, changes)); !sent)
      return Fail(sent.error());
    auto reply = NextReply(id);
    if (!reply) return Fail(reply.error());
    if (reply->op != kModifyResponse) {
      Notice("Unexpected Response: " + std::to_string(reply->op));
      return Fail(UnexpectedResponse(reply->op));
    }
    return ResultStatus(reply->result);
  }

  Status Close() override { return End(/*unbind=*/true, /*log_failure=*/true); }

 private:
  // A request made whose answer has not all been handed out yet.
  struct Outstanding {
    int op = 0;              // the request's protocol operation
    net::Deadline deadline;  // its whole answer must be in by then
    std::deque<Reply> held;  // replies read while another request was awaited
    bool complete = false;   // its last reply is among `held`
    // A reply for it that was framed but could not be decoded.
    std::optional<Error> failure;
    // False once the caller has discarded it: what comes is dropped quietly.
    bool wanted = true;
  };

  // Ends the session. With `unbind`, a connection that is still in good
  // order and has carried a request tells the server first; after a failure
  // nothing more is written, since part of a message may be on the wire.
  // Requests not written yet never go out. A failing close is told to the owner only
  // when asked, as the caller's own error is what matters.
  Status End(bool unbind, bool log_failure) {
    if (!stream_) return {};
    if (unbind && next_id_ > 1) {
      // Its own message ID, like any request; the server answers nothing.
      (void)stream_->WriteAll(
          EncodeUnbindRequest(next_id_++),
          net::Clock::now() + std::min<net::Clock::duration>(limits_.response, kUnbindWriteLimit));
    }
    Status closed = stream_->Close();
    if (!closed && log_failure) Notice(closed.error().text());
    stream_.reset();
    buffer_.clear();
    SecureWipe(unsent_);
    // Every request still outstanding fails with "connection closed".
    outstanding_.clear();
    return closed;
  }

  // Closes the connection after a failure, without an unbind.
  void Drop() { (void)End(/*unbind=*/false, /*log_failure=*/true); }

  // Queues a request encoded for message ID `id` and keeps its place for the
  // replies; it is written with the others queued when a reply is next
  // awaited. Its response time limit runs from now.
  Status Send(int id, int op, std::string_view message) {
    if (!stream_) return Fail(ConnectionClosed());
    unsent_.append(message);
    Outstanding& request = outstanding_[id];
    request.op = op;
    request.deadline = net::Clock::now() + limits_.response;
    return {};
  }

  // Writes the queued requests, all in one write: one segment (one TLS
  // record) for the searches of a whole walk. Should the write fail, the
  // request being awaited fails with it and every other one with the closed
  // connection, as when requests went out one by one and the first could not
  // be sent.
  Status Flush() {
    if (unsent_.empty()) return {};
    auto written = stream_->WriteAll(unsent_, net::Clock::now() + limits_.response);
    SecureWipe(unsent_);  // it may have held a bind's password
    if (!written) {
      // Part of a request may be on the wire: nothing after it can be trusted.
      Drop();
      return Fail("unable to send request: " + written.error().text());
    }
    return {};
  }

  // The next reply to request `id`: one held for it, else the messages read
  // from the stream by its deadline until one for it arrives. The request is
  // over once its last reply is handed out or it fails.
  Result<Reply> NextReply(int id) {
    for (;;) {
      if (!stream_) return Fail(ConnectionClosed());
      if (Status flushed = Flush(); !flushed) return Fail(flushed.error());
      auto it = outstanding_.find(id);
      if (it == outstanding_.end()) return Fail(NotOutstanding(id));
      Outstanding& request = it->second;
      if (request.failure) {
        Error failure = std::move(*request.failure);
        outstanding_.erase(it);
        return Fail(std::move(failure));
      }
      if (!request.held.empty()) {
        Reply reply = std::move(request.held.front());
        request.held.pop_front();
        if (Completes(request.op, reply.op)) outstanding_.erase(it);
        return reply;
      }
      if (Status routed = ReadAndRoute(id, request.deadline); !routed) {
        outstanding_.erase(id);
        return Fail(routed.error());
      }
    }
  }

  // Reads one message by `deadline` and gives it to the request it answers.
  // Fails, for the awaited request, when the stream breaks, times out or
  // ends, when the caps are exceeded, and when a message that cannot be
  // decoded names no other outstanding request.
  Status ReadAndRoute(int awaited, net::Deadline deadline) {
    auto message = ReadMessage(deadline);
    if (!message) {
      Drop();
      return Fail(message.error());
    }
    if (!*message) {
      Drop();
      return Fail(ChannelClosed());
    }
    // While a search is outstanding its replies, the one being decoded
    // included, stay within the connection's search budget; any other reply
    // within the decoder's own limit.
    const bool search = SearchOutstanding();
    const size_t budget = search ? SearchBudgetLeft() : kMaxDecodedReplySize;
    if (search && (*message)->size() > budget) {
      Drop();
      return Fail(SearchRepliesTooLarge());
    }
    auto reply = DecodeReply(**message, budget);
    if (!reply && reply.error().IsLdap(kSizeLimitExceeded)) {
      Drop();
      return Fail(search ? SearchRepliesTooLarge() : reply.error());
    }
    if (!reply) return RouteUndecodable(awaited, **message);
    if (search) ChargeSearchReply(std::max((*message)->size(), reply->decoded_size));
    auto it = outstanding_.find(reply->message_id);
    if (it == outstanding_.end() || it->second.complete) return PassOver(*reply);
    Outstanding& request = it->second;
    bool last = Completes(request.op, reply->op);
    if (request.wanted) {
      request.held.push_back(std::move(*reply));
      request.complete = last;
    } else if (last) {
      outstanding_.erase(it);
    }
    return {};
  }

  // A message whose framing holds but which does not decode fails the
  // request whose ID it still carries, else the awaited one. The connection
  // stays usable.
  Status RouteUndecodable(int awaited, std::string_view message) {
    Error invalid = LdapError(kNetworkError, kInvalidPacketText);
    auto id = PeekMessageId(message);
    if (id && *id != awaited) {
      auto it = outstanding_.find(*id);
      if (it != outstanding_.end() && !it->second.complete) {
        if (it->second.wanted)
          it->second.failure = invalid;
        else
          outstanding_.erase(it);
        return {};
      }
    }
    return Fail(invalid);
  }

  void Notice(std::string_view text) const {
    if (notice_) notice_(text);
  }

  // A message for no outstanding request: told to the owner and passed over, up to the
  // connection's limit. A notice of disconnection ends the connection.
  Status PassOver(const Reply& reply) {
    if (++unexpected_messages_ > kMaxUnexpectedMessages) {
      Drop();
      return Fail(LdapError(kUnexpectedMessage, "ldap: more than " + std::to_string(kMaxUnexpectedMessages) +
                                                    " messages answering no request"));
    }
    bool closing = IsNoticeOfDisconnection(reply);
    Notice("Received unexpected message " + std::to_string(reply.message_id) + ", " +
           (closing ? "true" : "false"));
    if (closing) {
      Drop();
      return Fail(ChannelClosed());
    }
    return {};
  }

  // What the search replies of this connection may still take. The count
  // may stand at the cap but never beyond it, and the subtraction is made
  // only below it, so the budget never wraps into an unlimited one.
  size_t SearchBudgetLeft() const {
    return search_reply_bytes_ < kMaxSearchReplyBytes ? kMaxSearchReplyBytes - search_reply_bytes_ : 0;
  }

  void ChargeSearchReply(size_t cost) { search_reply_bytes_ += std::min(cost, SearchBudgetLeft()); }

  bool SearchOutstanding() const {
    return std::any_of(outstanding_.begin(), outstanding_.end(),
                       [](const auto& request) { return request.second.op == kSearchRequest; });
  }

  // One whole LDAPMessage, or nullopt when the server closed the connection
  // between messages. A reply whose header cannot be framed (not a SEQUENCE,
  // indefinite, oversized) is "Invalid packet format"; a stream that breaks
  // or times out in the middle is a read failure.
  Result<std::optional<std::string>> ReadMessage(net::Deadline deadline) {
    for (;;) {
      if (!buffer_.empty() && static_cast<uint8_t>(buffer_[0]) != ber::kSequence)
        return Fail(LdapError(kNetworkError, kInvalidPacketText));
      auto size = ber::ElementSize(buffer_);
      if (!size) return Fail(LdapError(kNetworkError, kInvalidPacketText));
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
      if (net::Clock::now() >= deadline) return Fail(ReadFailed(net::kTimeoutText));
      // Until the header is complete, read no further than its longest form.
      size_t wanted = *size ? **size - buffer_.size() : 2 + ber::kMaxLengthOctets - buffer_.size();
      // The size is within the message limit by now. Room for it all at
      // once spares the copies of a doubling buffer, whose freed blocks the
      // allocator keeps; pages are only touched as the bytes arrive.
      if (*size) buffer_.reserve(**size);
      char chunk[kReadChunk];
      auto got = stream_->ReadSome(chunk, std::min(wanted, sizeof chunk), deadline);
      if (!got) return Fail(ReadFailed(got.error().text()));
      if (*got == 0) {
        if (buffer_.empty()) return std::nullopt;
        return Fail(ReadFailed("unexpected EOF"));
      }
      buffer_.append(chunk, *got);
    }
  }

  Status Upgrade(const tls::Settings& settings) {
    // The plain stream hands its connection over to the TLS stream and is
    // left closed, without a word on the wire.
    Result<Fd> socket = stream_->TakeConnection();
    if (!socket) {
      Drop();
      return Fail(HandshakeFailed(socket.error()));
    }
    auto encrypted =
        tls::ClientHandshake(std::move(*socket), settings, net::Clock::now() + limits_.handshake);
    if (!encrypted) {
      Drop();
      return Fail(HandshakeFailed(encrypted.error()));
    }
    stream_ = std::move(*encrypted);
    encrypted_ = true;
    return {};
  }

  std::unique_ptr<net::Stream> stream_;
  Limits limits_;
  bool encrypted_;
  NoticeFn notice_;
  std::string buffer_;
  // Requests encoded and not written yet.
  std::string unsent_;
  int next_id_ = 1;
  // Requests sent and not yet fully answered, by message ID.
  std::map<int, Outstanding> outstanding_;
  // What the caps count, over the connection's whole life.
  size_t search_reply_bytes_ = 0;
  int unexpected_messages_ = 0;
};

// The dial of `address`, which tells `connecting` when it is slow.
Result<Fd> DialSocket(std::string_view address, const Limits& limits, const NoticeFn& connecting) {
  net::SlowDialNotice slow{limits.slow_connect, {}};
  if (connecting) slow.tell = [&] { connecting(address); };
  return net::DialTCP(address, net::Clock::now() + limits.connect, slow);
}

}  // namespace

std::unique_ptr<Conn> ConnOver(std::unique_ptr<net::Stream> stream, Channel channel, const Limits& limits,
                               NoticeFn notice) {
  return std::make_unique<LdapConn>(std::move(stream), limits, channel == Channel::kEncrypted,
                                    std::move(notice));
}

Result<std::unique_ptr<Conn>> Dial(std::string_view address, const Limits& limits, NoticeFn notice,
                                   const NoticeFn& connecting) {
  auto socket = DialSocket(address, limits, connecting);
  if (!socket) return Fail(LdapError(kNetworkError, socket.error().text()));
  return ConnOver(net::NewSocketStream(std::move(*socket)), Channel::kPlain, limits, std::move(notice));
}

Result<std::unique_ptr<Conn>> DialTLS(std::string_view address, const tls::Settings& settings,
                                      const Limits& limits, NoticeFn notice, const NoticeFn& connecting) {
  auto socket = DialSocket(address, limits, connecting);
  if (!socket) return Fail(LdapError(kNetworkError, socket.error().text()));
  auto stream = tls::ClientHandshake(std::move(*socket), settings, net::Clock::now() + limits.handshake);
  if (!stream) return Fail(LdapError(kNetworkError, stream.error().text()));
  return ConnOver(std::move(*stream), Channel::kEncrypted, limits, std::move(notice));
}

}  // namespace zt::ldap
