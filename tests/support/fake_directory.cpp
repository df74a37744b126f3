// The fake directory: its listeners, the decoding of each request and the
// sessions that answer them.
#include "tests/support/fake_directory.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "telemetry/ldap/ber.hpp"
#include "telemetry/net/tcp.hpp"
#include "tests/support/tls_server.hpp"

namespace zt::testing {
namespace {

namespace ber = ldap::ber;

// Bounds both the handshake on the TLS port and the one StartTLS begins, so a client that connects
// and then stays silent does not hold its session thread for kIdleLimit.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kDripInterval = std::chrono::seconds(1);
// Reads wait "forever": the destructor wakes them by shutting the socket.
constexpr auto kIdleLimit = std::chrono::hours(24);
constexpr int kBacklog = 16;
constexpr int kUnavailable = 52;

// The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
// back into `port`. The socket already listens on return, so a client may connect before the
// accept thread runs.
Fd Listen(int& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("fake directory: socket: " + ErrnoText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), kBacklog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("fake directory: listen: " + ErrnoText(errno));
  port = ntohs(address.sin_port);
  return fd;
}

// The reply type answering `request_op`; -1 for requests without a reply.
int ResponseOp(int request_op) {
  // In LDAP most replies are numbered one above their request: bind 0 gives 1, modify 6 gives 7,
  // add 8 gives 9. A search breaks the pattern because its entries take the number in between:
  // request 3, entry 4, done 5. Unbind and abandon fall to the default, having no reply.
  switch (request_op) {
    case ldap::kSearchRequest:
      return ldap::kSearchResultDone;
    case ldap::kBindRequest:
    case ldap::kModifyRequest:
    case 8:   // add
    case 10:  // delete
    case 12:  // modify DN
    case 14:  // compare
      return request_op + 1;
    case ldap::kExtendedRequest:
      return ldap::kExtendedResponse;
    default:
      return -1;
  }
}

std::string Message(int message_id, std::string_view op) {
  return ber::Tlv(ber::kSequence, ber::Integer(message_id) + std::string(op));
}

// LDAP puts the matched DN before the diagnostic on the wire, the reverse of the parameter order
// here; both are octet strings, so swapping them would still decode.
std::string ResultBody(int code, std::string_view diagnostic, std::string_view matched_dn) {
  return ber::Enumerated(code) + ber::OctetString(matched_dn) + ber::OctetString(diagnostic);
}

// Reads request fields in order; the first failure sticks and later reads
// return empty values, so decoding reads straight through.
class Fields {
 public:
  // Nested Fields made by Enter share this one string, so a failure deep inside a request also
  // stops the readers around it. The string must outlive them all.
  Fields(ber::Reader reader, std::string* failure) : reader_(reader), failure_(failure) {}

  ber::Element Any(std::optional<uint8_t> tag = std::nullopt) {
    if (!failure_->empty()) return {};
    auto element = tag ? reader_.Next(*tag) : reader_.Next();
    if (!element) {
      *failure_ = element.error().text();
      return {};
    }
    return *element;
  }
  std::string String(uint8_t tag = ber::kOctetString) { return std::string(Any(tag).content); }
  int64_t Integer(uint8_t tag = ber::kInteger) {
    ber::Element element = Any(tag);
    // After a failure the element is only an empty placeholder; parsing it could replace the text
    // of the first failure with a misleading one.
    if (!failure_->empty()) return 0;
    auto value = ber::ParseInteger(element);
    if (!value) *failure_ = value.error().text();
    return value.value_or(0);
  }
  bool Boolean() {
    ber::Element element = Any(ber::kBoolean);
    if (!failure_->empty()) return false;
    // BER's BOOLEAN: one octet, any value but zero is true.
    if (element.content.size() != 1) {
      *failure_ = "ber: boolean of " + std::to_string(element.content.size()) + " octets";
      return false;
    }
    return element.content[0] != 0;
  }
  Fields Enter(uint8_t tag) {
    ber::Element element = Any(tag);
    if (failure_->empty()) {
      auto inner = reader_.Enter(element);
      if (inner) return Fields(*inner, failure_);
      *failure_ = inner.error().text();
    }
    // The empty reader gives the caller something harmless to go on with; the failure is already
    // recorded.
    return Fields(ber::Reader(""), failure_);
  }
  // A failure has to count as the end: Any no longer advances the reader then, so a loop such as
  // the one over a search's attributes would otherwise push empty strings forever.
  bool empty() const { return !failure_->empty() || reader_.empty(); }

 private:
  ber::Reader reader_;
  std::string* failure_;
};

void DecodeSearch(Fields& fields, LdapRequest& request) {
  request.dn = fields.String();
  request.scope = static_cast<int>(fields.Integer(ber::kEnumerated));
  request.deref_aliases = static_cast<int>(fields.Integer(ber::kEnumerated));
  request.size_limit = fields.Integer();
  request.time_limit = fields.Integer();
  request.types_only = fields.Boolean();
  // The filter is kept undecoded, tag and length included, so a test compares it as encoded
  // octets.
  request.filter = std::string(fields.Any().raw);
  Fields attributes = fields.Enter(ber::kSequence);
  while (!attributes.empty()) request.attributes.push_back(attributes.String());
}

void DecodeModify(Fields& fields, LdapRequest& request) {
  request.dn = fields.String();
  Fields changes = fields.Enter(ber::kSequence);
  // Each change is a sequence of the operation and a modification, which holds the attribute's
  // name and a set of values. An empty set is valid and leaves `values` empty, as when a whole
  // attribute is deleted. A change cut short by a failure is still pushed, but DecodeRequest then
  // returns the failure and drops the request.
  while (!changes.empty()) {
    Fields change = changes.Enter(ber::kSequence);
    ldap::Change decoded{static_cast<ldap::ModifyOp>(change.Integer(ber::kEnumerated)), {}, {}};
    Fields modification = change.Enter(ber::kSequence);
    decoded.attribute = modification.String();
    Fields values = modification.Enter(ber::kSet);
    while (!values.empty()) decoded.values.push_back(values.String());
    request.changes.push_back(std::move(decoded));
  }
}

// One whole message from `stream`, never reading past its end; nullopt when
// the client hung up or the message cannot be framed.
std::optional<std::string> ReadMessage(net::Stream& stream, std::string& buffer) {
  net::Deadline deadline = net::Clock::now() + kIdleLimit;
  for (;;) {
    // An error means the header is malformed; an empty optional means that more octets are needed
    // before the length is known.
    auto size = ber::ElementSize(buffer);
    if (!size) return std::nullopt;
    if (*size && buffer.size() >= **size) {
      std::string message = buffer.substr(0, **size);
      // Octets beyond this message stay in the buffer for the next call, which serves a client
      // that sends several requests without waiting for answers.
      buffer.erase(0, **size);
      return message;
    }
    // With the size known, only the missing octets are asked for: 300 in all with 100 held asks
    // for 200. Before that, the request is limited to what the longest header could still need.
    // Reading further could swallow the start of a TLS handshake, which Upgrade expects to find on
    // the socket.
    size_t wanted = *size ? **size - buffer.size() : 2 + ber::kMaxLengthOctets - buffer.size();
    // The cap keeps a header that declares a huge length from causing an equally huge allocation;
    // the buffer grows only by what arrives.
    std::string chunk(std::min<size_t>(wanted, 64 * 1024), '\0');
    auto got = stream.ReadSome(chunk.data(), chunk.size(), deadline);
    if (!got || *got == 0) return std::nullopt;
    buffer.append(chunk.data(), *got);
  }
}

}  // namespace

Result<LdapRequest> DecodeRequest(std::string_view message) {
  if (auto checked = ber::CheckElement(message); !checked) return Fail(checked.error());
  std::string failure;
  ber::Reader top(message);
  Fields envelope(top, &failure);
  Fields body = envelope.Enter(ber::kSequence);
  LdapRequest request;
  request.raw = std::string(message);
  request.message_id = static_cast<int>(body.Integer());
  ber::Element op = body.Any();
  if (!failure.empty()) return Fail(failure);
  if ((op.tag & ber::kClassMask) != ber::kApplicationClass)
    return Fail("fake directory: not a protocol operation");
  // Masking drops the class and constructed bits, leaving the operation's number: a search
  // request's tag 0x63 becomes 3, an unbind's 0x42 becomes 2.
  request.op = op.tag & ber::kTagNumberMask;
  // An unbind is primitive and has no fields to read, so it returns with just its raw octets,
  // message id and operation.
  if (!op.constructed()) return request;
  Fields fields(ber::Reader(op.content), &failure);
  switch (request.op) {
    case ldap::kBindRequest:
      request.version = static_cast<int>(fields.Integer());
      request.dn = fields.String();
      // The password of a simple bind is the authentication choice with context tag 0, not an
      // ordinary octet string, so it must be read by that tag.
      request.password = fields.String(ber::Context(0, false));
      break;
    case ldap::kSearchRequest:
      DecodeSearch(fields, request);
      break;
    case ldap::kModifyRequest:
      DecodeModify(fields, request);
      break;
    case ldap::kExtendedRequest:
      request.oid = fields.String(ber::Context(0, false));
      break;
    default:
      break;
  }
  if (!failure.empty()) return Fail(failure);
  return request;
}

std::string ResultMessage(int message_id, int op, int code, std::string_view diagnostic,
                          std::string_view matched_dn) {
  return Message(message_id, ber::Tlv(ber::Application(op, true), ResultBody(code, diagnostic, matched_dn)));
}

std::string EntryMessage(int message_id, std::string_view dn,
                         const std::vector<ldap::Attribute>& attributes) {
  std::string list;
  for (const auto& attribute : attributes) {
    std::string values;
    for (const auto& value : attribute.values) values += ber::OctetString(value);
    list += ber::Tlv(ber::kSequence, ber::OctetString(attribute.name) + ber::Tlv(ber::kSet, values));
  }
  return Message(message_id, ber::Tlv(ber::Application(ldap::kSearchResultEntry, true),
                                      ber::OctetString(dn) + ber::Tlv(ber::kSequence, list)));
}

std::string ReferenceMessage(int message_id, std::string_view url) {
  return Message(message_id,
                 ber::Tlv(ber::Application(ldap::kSearchResultReference, true), ber::OctetString(url)));
}

std::string NoticeOfDisconnection(int code, std::string_view diagnostic) {
  // 0x8a is context tag 10 in primitive form (0x80 + 10), where an extended response carries its
  // name after the result fields.
  std::string body =
      ResultBody(code, diagnostic, "") + ber::OctetString(ldap::kNoticeOfDisconnectionOid, 0x8a);
  return Message(ldap::kUnsolicitedMessageId,
                 ber::Tlv(ber::Application(ldap::kExtendedResponse, true), body));
}

// --- Session ---

FakeDirectory::Session::Session(FakeDirectory& owner, int connection, Fd socket)
    : owner_(owner), connection_(connection), socket_(std::move(socket)) {}

void FakeDirectory::Session::Reply(int code, std::string_view diagnostic, std::string_view matched_dn) {
  // Outside a script there is no request to take the message id from, and nothing is sent.
  // Requests without a reply are dropped below in the same way, so a script may pass an unbind to
  // Answer.
  if (current_ == nullptr) return;
  int op = ResponseOp(current_->op);
  if (op < 0) return;
  Send(ResultMessage(current_->message_id, op, code, diagnostic, matched_dn));
}

void FakeDirectory::Session::Entry(std::string_view dn, const std::vector<ldap::Attribute>& attributes) {
  if (current_ != nullptr) Send(EntryMessage(current_->message_id, dn, attributes));
}

void FakeDirectory::Session::Send(std::string_view bytes) {
  if (!stream_ || closing_) return;
  // A failed write marks the session as closing: later sends do nothing, and RunSession leaves its
  // loop once the script returns.
  if (!stream_->WriteAll(bytes, net::Clock::now() + kIdleLimit)) closing_ = true;
}

void FakeDirectory::Session::Drip(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && !closing_; ++i) {
    Send(bytes.substr(i, 1));
    // The pause follows each octet, so ten octets take about ten seconds. It is cut short when the
    // directory is being destroyed, so the destructor need not wait out the rest.
    if (!owner_.Pause(kDripInterval)) return;
  }
}

Status FakeDirectory::Session::StartTLS() {
  if (current_ == nullptr) return Fail("fake directory: no request to answer");
  if (!owner_.identity_) {
    // The refusal leaves the session open and unencrypted, so the client can still send requests
    // on it.
    Reply(kUnavailable, "TLS not configured");
    return Fail("fake directory: no TLS identity");
  }
  std::string name = ber::OctetString(ldap::kStartTLSOid, 0x8a);
  // The success goes out in the clear before the handshake, because the client starts TLS only
  // after reading it. If the handshake then fails, the two sides no longer agree on what the
  // stream carries, and the session closes.
  Send(Message(current_->message_id,
               ber::Tlv(ber::Application(ldap::kExtendedResponse, true), ResultBody(0, "", "") + name)));
  auto upgraded = Upgrade();
  if (!upgraded) closing_ = true;
  return upgraded;
}

Status FakeDirectory::Session::Upgrade() {
  // The handshake gets a descriptor of its own; socket_ stays open (and
  // registered for shutdown) for as long as the session runs.
  Fd copy(::dup(socket_.get()));
  if (!copy.valid()) return Fail("fake directory: dup: " + ErrnoText(errno));
  auto encrypted =
      ServerHandshake(std::move(copy), *owner_.identity_, net::Clock::now() + kHandshakeLimit, &server_name_);
  if (!encrypted) return Fail(encrypted.error());
  // The stream is replaced only after a successful handshake; on the TLS port there is none before
  // this point.
  stream_ = std::move(*encrypted);
  encrypted_ = true;
  return {};
}

// --- FakeDirectory ---

FakeDirectory::FakeDirectory(Script script, std::optional<KeyPair> identity)
    : identity_(std::move(identity)), script_(std::move(script)) {
  // The pipe must exist before the first accept thread starts, since AcceptLoop polls its read end
  // from the beginning.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("fake directory: pipe: " + ErrnoText(errno));
  stop_read_ = Fd(pipe_fds[0]);
  stop_write_ = Fd(pipe_fds[1]);
  listener_ = Listen(port_);
  listeners_.emplace_back(&FakeDirectory::AcceptLoop, this, listener_.get(), false);
  if (identity_) {
    tls_listener_ = Listen(tls_port_);
    listeners_.emplace_back(&FakeDirectory::AcceptLoop, this, tls_listener_.get(), true);
  }
}

FakeDirectory::~FakeDirectory() {
  {
    std::lock_guard lock(mutex_);
    // Setting the flag and shutting the sockets under one lock leaves no gap: a connection is
    // either already in live_sockets_ and is shut here, or AcceptLoop sees the flag and drops it.
    stopping_ = true;
    for (const auto& [connection, fd] : live_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  // No one reads this byte, so the pipe stays readable and the one write wakes both accept loops.
  char byte = 0;
  (void)!::write(stop_write_.get(), &byte, 1);
  for (auto& listener : listeners_) listener.join();
  // No listener runs any more, so sessions_ no longer grows.
  for (auto& session : sessions_) session.join();
}

void FakeDirectory::Answer(const LdapRequest& request, Session& session) {
  if (request.op == ldap::kExtendedRequest && request.oid == ldap::kStartTLSOid) {
    (void)session.StartTLS();
    return;
  }
  session.Reply(0);
}

void FakeDirectory::SetScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<LdapRequest> FakeDirectory::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeDirectory::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeDirectory::AwaitSessionEnd(int connection, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Ended connections stay in the list, so a session that finished before the call is found at
  // once. The result is false when the limit passes first.
  return ended_cv_.wait_for(lock, limit,
                            [&] { return std::ranges::find(ended_, connection) != ended_.end(); });
}

void FakeDirectory::AcceptLoop(int listener, bool tls) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    Fd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) continue;
    // The lock covers the check for stopping, the numbering and the start of the thread, so the
    // destructor never misses a session. Both listeners share the count, and the first connection
    // is 1.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    int connection = ++connections_;
    // The bare descriptor is noted before ownership moves to the thread; moving the Fd does not
    // change its number.
    live_sockets_.emplace_back(connection, socket.get());
    sessions_.emplace_back(&FakeDirectory::Serve, this, connection, std::move(socket), tls);
  }
}

void FakeDirectory::Serve(int connection, Fd socket, bool tls) {
  Session session(*this, connection, std::move(socket));
  bool ready = true;
  if (tls) {
    ready = session.Upgrade().has_value();
  } else {
    Fd copy(::dup(session.socket_.get()));
    ready = copy.valid();
    if (ready) session.stream_ = net::NewSocketStream(std::move(copy));
  }
  if (ready) RunSession(session);
  std::lock_guard lock(mutex_);
  // The entry must go before the descriptor is closed, or the destructor could shut down an
  // unrelated socket that had been given the same number. A connection whose handshake failed is
  // also recorded as ended.
  std::erase_if(live_sockets_, [&](const auto& live) { return live.first == connection; });
  ended_.push_back(connection);
  ended_cv_.notify_all();
  // `session` closes its descriptors only now, once no shutdown can reach them.
}

void FakeDirectory::RunSession(Session& session) {
  std::string buffer;
  while (!session.closing_) {
    // The stream is looked up afresh for each message because StartTLS may have replaced it during
    // the last one. An unbind does not end the loop by itself; the session goes on until the
    // client closes the connection.
    auto message = ReadMessage(*session.stream_, buffer);
    if (!message) return;
    auto request = DecodeRequest(*message);
    if (!request) return;  // garbage from the client: hang up
    request->connection = session.connection_;
    request->encrypted = session.encrypted_;
    request->server_name = session.server_name_;
    {
      // Recording comes before the script, so a test that has received an answer finds its request
      // in requests(). The lock is released first because a script may call Drip, whose Pause
      // takes the same mutex. A StartTLS request is recorded as unencrypted, since the upgrade
      // happens later.
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    // Running a copy lets SetScript replace the script meanwhile; the new one applies from the
    // next request.
    Script script = CurrentScript();
    session.current_ = &*request;
    if (script)
      script(*request, session);
    else
      Answer(*request, session);
    session.current_ = nullptr;
  }
}

FakeDirectory::Script FakeDirectory::CurrentScript() const {
  std::lock_guard lock(mutex_);
  return script_;
}

bool FakeDirectory::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True means the full duration passed. The predicate also catches a stop that came before the
  // wait began.
  return !stop_cv_.wait_for(lock, duration, [&] { return stopping_; });
}

}  // namespace zt::testing
