// The race of a name's addresses: one non-blocking connect per attempt,
// waited on together through the deadline poll.
#include "telemetry/net/race.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "telemetry/net/poll.hpp"

namespace zt::net {

// inet_ntop fails only for a family it does not know or a buffer too small
// (EAFNOSUPPORT, ENOSPC): the family is tested first and the buffer holds
// the longest address, so its result is not tested.
std::string AddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    (void)::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    (void)::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    std::string text = "[";
    text += host;
    text += "]:";
    text += std::to_string(port);
    return text;
  }
  return "?";
}

namespace {

std::string DialPrefix(const SocketAddress& address) {
  return "dial tcp " + AddressText(reinterpret_cast<const sockaddr*>(&address.storage)) + ": ";
}

// One connection attempt of the race: its socket and its place in the list,
// which ranks it among attempts that connect at the same moment.
struct Attempt {
  size_t index = 0;
  Fd fd;
};

// Opens the attempt's socket and starts the connect. `connected` tells a
// connect that completed at once from one still under way.
struct Started {
  Fd fd;
  bool connected = false;
};

Result<Started> StartConnect(const SocketAddress& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
  Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(DialPrefix(address) + "socket: " + ErrnoText(errno));
  int one = 1;
  // Requests and replies are small and strictly alternate; no reason to
  // let Nagle hold any of them back. Should the option not take, a request
  // may wait for an acknowledgement: slower, never wrong, so the dial goes on.
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), sa, address.length) == 0) return Started{std::move(fd), true};
  // Interrupted, the connect goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR)
    return Fail(DialPrefix(address) + "connect: " + ErrnoText(errno));
  return Started{std::move(fd), false};
}

// The outcome of a connect that the poll reported ready.
Status FinishConnect(const SocketAddress& address, int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  if (err != 0) return Fail(DialPrefix(address) + "connect: " + ErrnoText(err));
  return {};
}

}  // namespace

std::vector<SocketAddress> InterleaveFamilies(std::vector<SocketAddress> addresses) {
  if (addresses.empty()) return addresses;
  const sa_family_t first_family = addresses.front().storage.ss_family;
  std::vector<SocketAddress> first, other;
  for (const SocketAddress& address : addresses)
    (address.storage.ss_family == first_family ? first : other).push_back(address);
  std::vector<SocketAddress> ordered;
  ordered.reserve(addresses.size());
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < other.size()) ordered.push_back(other[i]);
  }
  return ordered;
}

Result<Fd> DialAddresses(const std::vector<SocketAddress>& addresses, Deadline deadline,
                         std::chrono::milliseconds attempt_delay, SlowDialTimer& slow) {
  if (addresses.empty()) return Fail("dial tcp: no address to dial");
  // Only the first address's outcome is ever reported: its failure, or the
  // timeout while it was still connecting.
  std::optional<Error> first_failure;
  auto failed = [&first_failure](const Attempt& attempt, Error error) {
    if (attempt.index == 0) first_failure = std::move(error);
  };
  std::vector<Attempt> pending;
  std::vector<pollfd> polled;
  size_t next = 0;
  Deadline next_start = Clock::now();
  for (;;) {
    // The first address is always tried, even at a deadline that the look-up
    // used up, as a single dial would: a refusal is then still told apart
    // from a timeout.
    while (next < addresses.size() && (pending.empty() || Clock::now() >= next_start) &&
           (next == 0 || Clock::now() < deadline)) {
      Attempt attempt{next++, Fd()};
      auto started = StartConnect(addresses[attempt.index]);
      if (!started) {
        failed(attempt, started.error());
        continue;  // failed at once: the next starts at once too
      }
      // Returning closes the attempts still connecting.
      if (started->connected) return std::move(started->fd);
      attempt.fd = std::move(started->fd);
      pending.push_back(std::move(attempt));
      next_start = Clock::now() + attempt_delay;
    }
    if (pending.empty()) break;  // every address failed, or no time is left to try the rest

    polled.clear();
    for (const Attempt& attempt : pending) polled.push_back(pollfd{attempt.fd.get(), POLLOUT, 0});
    Deadline wake = next < addresses.size() ? std::min(deadline, next_start) : deadline;
    auto ready = WaitAnyReady(polled, slow.WakeBy(wake));
    if (!ready) {
      for (const Attempt& attempt : pending)
        failed(attempt,
               Error::Plain(DialPrefix(addresses[attempt.index]) + "connect: " + ready.error().text()));
      break;
    }
    if (*ready) {
      // In the order the attempts started, so that of two that connect at
      // once the earlier address wins.
      bool any_failed = false;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (polled[i].revents == 0) continue;
        Attempt& attempt = pending[i];
        Status done = FinishConnect(addresses[attempt.index], attempt.fd.get());
        if (done) return std::move(attempt.fd);  // the losers close as `pending` goes
        failed(attempt, done.error());
        (void)attempt.fd.Reset();  // a socket that never connected: nothing to lose in its close
        any_failed = true;
      }
      if (any_failed) {
        std::erase_if(pending, [](const Attempt& attempt) { return !attempt.fd.valid(); });
        next_start = Clock::now();  // a failure hands over to the next address at once
      }
    }
    if (Clock::now() >= deadline) break;
    slow.TellIfDue();
  }
  if (first_failure) return Fail(*first_failure);
  return Fail(DialPrefix(addresses.front()) + std::string(kTimeoutText));
}

}  // namespace zt::net
