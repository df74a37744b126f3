// The TCP dial (the name look-up on a helper thread, the race of the
// addresses) and the plain socket stream.
#include "telemetry/net/tcp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "telemetry/base/threads.hpp"
#include "telemetry/net/poll.hpp"
#include "telemetry/net/race.hpp"

namespace zt::net {
namespace {

// "local->remote", named once so that every failure of the stream says
// which connection it was.
std::string ConnectionName(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t local_length = sizeof local, remote_length = sizeof remote;
  std::string name;
  // A name that cannot be read becomes "?" rather than an error: the text only labels later
  // failures and must not stop a working stream.
  name += ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0
              ? AddressText(reinterpret_cast<sockaddr*>(&local))
              : "?";
  name += "->";
  name += ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) == 0
              ? AddressText(reinterpret_cast<sockaddr*>(&remote))
              : "?";
  return name;
}

// "dial tcp: lookup HOST: REASON", the one shape of every resolver failure.
std::unexpected<Error> LookupFailed(std::string_view host, std::string_view reason) {
  std::string text = "dial tcp: lookup ";
  text += host;
  text += ": ";
  text += reason;
  return Fail(std::move(text));
}

// Flattens the resolver's linked list into values of our own, in its order, so that the caller can
// free the list right after.
std::vector<SocketAddress> CopyAddresses(const addrinfo* list) {
  std::vector<SocketAddress> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The copy below writes into a sockaddr_storage, so a longer entry would overrun it; it is
    // skipped and the rest are kept.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::copy_n(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen,
                reinterpret_cast<char*>(&address.storage));
    address.length = ai->ai_addrlen;
    addresses.push_back(address);
  }
  return addresses;
}

// `err` counts only for EAI_SYSTEM, where getaddrinfo leaves the reason in errno; callers must
// therefore take errno before another call can change it.
std::string LookupFailure(int rc, int err) {
  return rc == EAI_SYSTEM ? ErrnoText(err) : LowerFirst(::gai_strerror(rc));
}

// The answer of a lookup, shared with the thread that runs it so that a
// lookup outliving its deadline can finish on its own.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  // Guarded by `mutex` like the results below, and set once they are all in place: a waiter that
  // sees it true may read them.
  bool done = false;
  int rc = 0;
  int err = 0;
  std::vector<SocketAddress> addresses;
};

addrinfo StreamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type, and the race would
  // dial duplicates.
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: in a namespace with loopback only it would hide the
  // loopback addresses too.
  hints.ai_flags = flags;
  return hints;
}

// getaddrinfo has no timeout of its own, so names go to a helper thread and
// the caller waits for it no longer than the deadline. Literal addresses and
// the empty host are resolved at once.
Result<std::vector<SocketAddress>> Resolve(const HostPort& target, Deadline deadline, SlowDialTimer& slow) {
  // A null node without AI_PASSIVE makes getaddrinfo answer with the loopback addresses.
  const char* node = target.host.empty() ? nullptr : target.host.c_str();
  addrinfo hints = StreamHints(AI_NUMERICHOST);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(node, target.port.c_str(), &hints, &list);
  if (rc == 0) {
    auto addresses = CopyAddresses(list);
    ::freeaddrinfo(list);
    return addresses;
  }
  // Under AI_NUMERICHOST, EAI_NONAME is also the answer for a host that is no literal, so it alone
  // leads on to a real look-up. Other codes are final, and without a host there is no name to look
  // up.
  if (node == nullptr || rc != EAI_NONAME) return LookupFailed(target.host, LookupFailure(rc, errno));

  auto lookup = std::make_shared<Lookup>();
  try {
    // A new thread inherits its creator's signal mask, so this must stand before the thread is
    // made.
    SignalsBlockedForNewThreads helper_takes_no_signal;
    // Both captures are copies: the detached thread may still run after Resolve has returned at
    // its deadline, when references to the caller's data would dangle.
    std::thread([lookup, target] {
      addrinfo hints = StreamHints(0);
      addrinfo* list = nullptr;
      int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list);
      // errno belongs to this thread, so the waiter could not read it; it is saved before locking
      // or freeing can change it.
      int err = errno;
      // Locked only after getaddrinfo returns: wait_until must retake the mutex to report a
      // timeout, and would be stuck behind a slow look-up otherwise.
      std::lock_guard lock(lookup->mutex);
      lookup->rc = rc;
      lookup->err = err;
      if (rc == 0) {
        lookup->addresses = CopyAddresses(list);
        ::freeaddrinfo(list);
      }
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return LookupFailed(target.host, e.what());
  }
  std::unique_lock lock(lookup->mutex);
  // A false result means the wake time came without an answer, be it the notice's or the deadline.
  // With a notice at 2 s and a deadline at 10 s, the first wait ends at 2 s, the notice is told,
  // and WakeBy then gives 10 s.
  while (!lookup->done_cv.wait_until(lock, slow.WakeBy(deadline), [&] { return lookup->done; })) {
    if (Clock::now() >= deadline) return LookupFailed(target.host, kTimeoutText);
    // The notice runs the caller's code, so the helper must be able to store its answer meanwhile.
    // One stored in this gap is not missed, as the predicate is tested before the next wait.
    lock.unlock();
    slow.TellIfDue();
    lock.lock();
  }
  if (lookup->rc != 0) return LookupFailed(target.host, LookupFailure(lookup->rc, lookup->err));
  return std::move(lookup->addresses);
}

class SocketStream final : public Stream {
 public:
  explicit SocketStream(Fd socket) : socket_(std::move(socket)), name_(ConnectionName(socket_.get())) {}

  Result<size_t> ReadSome(char* buf, size_t n, Deadline deadline) override {
    for (;;) {
      if (!socket_.valid()) return Failure("read", kClosedText);
      // Reading comes before waiting, so bytes already here are returned even past the deadline.
      // The socket must be non-blocking, or recv itself would wait without limit. After a
      // successful wait the loop reads again, as readiness is no promise of data.
      ssize_t got = ::recv(socket_.get(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("read", ErrnoText(errno));
      auto ready = WaitReady(socket_.get(), POLLIN, deadline);
      if (!ready) return Failure("read", ready.error().text());
      if (!*ready) return Failure("read", kTimeoutText);
    }
  }

  Status WriteAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      if (!socket_.valid()) return Failure("write", kClosedText);
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
      // could end the process.
      ssize_t sent = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        // send may take only part: of 10 bytes with 4 taken, the loop goes on with 6. A later
        // failure does not say how much went out.
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("write", ErrnoText(errno));
      auto ready = WaitReady(socket_.get(), POLLOUT, deadline);
      if (!ready) return Failure("write", ready.error().text());
      if (!*ready) return Failure("write", kTimeoutText);
    }
    return {};
  }

  Status Close() override {
    if (!socket_.valid()) return {};
    if (socket_.Reset() != 0) return Failure("close", ErrnoText(errno));
    return {};
  }

  bool HasUnreadBytes() const override {
    char byte;
    // MSG_PEEK leaves the byte for the next read. A closed peer (0) and an error (-1) both count
    // as nothing unread.
    return socket_.valid() && ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  Result<Fd> TakeConnection() override {
    if (!socket_.valid()) return Failure("take", kClosedText);
    return std::move(socket_);
  }

 private:
  std::unexpected<Error> Failure(std::string_view op, std::string_view reason) const {
    return Fail(std::string(op) + " tcp " + name_ + ": " + std::string(reason));
  }

  // Declared before `name_`, because members are initialised in this order and the name is read
  // from the socket already moved in here.
  Fd socket_;
  std::string name_;
};

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kBracketInHost = "unexpected '[' in address";
  auto failure = [&](std::string_view reason) {
    return Fail("address " + std::string(address) + ": " + std::string(reason));
  };
  // The resolver reads names as C strings and would quietly look up only
  // what stands before a NUL: "srv1\0.other" would reach srv1.
  if (address.find('\0') != std::string_view::npos) {
    std::string shown;
    for (char c : address) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return Fail("address " + shown + ": NUL byte in address");
  }
  HostPort out;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    // For "[::1]:636" the bracket closes at 4: the host is the 3 characters from 1, "::1", and
    // `rest` is ":636".
    size_t close = address.find(']');
    if (close == std::string_view::npos) return failure("missing ']' in address");
    out.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return failure(kMissingPort);
    if (out.host.find_first_of("[]") != std::string::npos) return failure(kBracketInHost);
  } else {
    // Splitting at the last colon leaves any extra one in the host, where it is refused:
    // "srv1:389:1" gives the host "srv1:389".
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return failure(kMissingPort);
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return failure("too many colons in address");
    if (out.host.find_first_of("[]") != std::string::npos) return failure(kBracketInHost);
    rest = address.substr(colon);
  }
  // `rest` starts with the colon on both paths. "srv1:" gives an empty port, which is accepted
  // here.
  out.port = std::string(rest.substr(1));
  if (out.port.find_first_of("[]") != std::string::npos) return failure("unexpected ']' in address");
  return out;
}

Result<Fd> DialTCP(std::string_view address, Deadline deadline, const SlowDialNotice& slow) {
  // Made first and shared by look-up and race, so the notice's interval covers both and is not
  // restarted between them.
  SlowDialTimer timer(slow);
  auto target = SplitHostPort(address);
  if (!target) return Fail("dial tcp: " + target.error().text());
  auto addresses = Resolve(*target, deadline, timer);
  if (!addresses) return Fail(addresses.error());
  if (addresses->empty()) return LookupFailed(target->host, "no such host");
  return DialAddresses(InterleaveFamilies(std::move(*addresses)), deadline, kConnectionAttemptDelay, timer);
}

std::unique_ptr<Stream> NewSocketStream(Fd socket) {
  return std::make_unique<SocketStream>(std::move(socket));
}

}  // namespace zt::net
