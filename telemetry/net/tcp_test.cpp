// The address split, the dial and its race of addresses (Happy Eyeballs),
// and the failure texts of the dial and the socket stream.
#include "telemetry/net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "telemetry/net/poll.hpp"
#include "telemetry/net/race.hpp"

namespace zt::net {
namespace {

// The race of DialAddresses with its own notice, told from now.
Result<Fd> Race(const std::vector<SocketAddress>& addresses, Deadline deadline,
                std::chrono::milliseconds attempt_delay, SlowDialNotice notice = {}) {
  SlowDialTimer timer(std::move(notice));
  return DialAddresses(addresses, deadline, attempt_delay, timer);
}

using namespace std::chrono_literals;

TEST(SplitHostPort, HostsPortsAndBrackets) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"srv1:389", "srv1", "389"}, {"srv1.acme.test:1636", "srv1.acme.test", "1636"},
      {":636", "", "636"},         {"127.0.0.1:389", "127.0.0.1", "389"},
      {"[::1]:636", "::1", "636"}, {"[fe80::1%lo]:389", "fe80::1%lo", "389"},
      {"srv1:", "srv1", ""},
  };
  for (const auto& c : cases) {
    auto split = SplitHostPort(c.address);
    ASSERT_TRUE(split) << c.address << ": " << split.error().text();
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
  }
}

TEST(SplitHostPort, RefusesWhatCannotBeSplit) {
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"srv1", "address srv1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"srv1:389:1", "address srv1:389:1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]389", "address [::1]389: missing port in address"},
      {"[::1:389", "address [::1:389: missing ']' in address"},
      {"srv]1:389", "address srv]1:389: unexpected '[' in address"},
      {"srv1:3]89", "address srv1:3]89: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto split = SplitHostPort(c.address);
    ASSERT_FALSE(split) << c.address;
    EXPECT_EQ(split.error().text(), c.error);
  }
}

TEST(SplitHostPort, RefusesANulByteAnywhere) {
  using namespace std::string_literals;
  for (const std::string& address : {"srv1\0.other:389"s, "127.0.0.1:38\09"s, "[::1\0]:636"s, "\0:636"s}) {
    auto split = SplitHostPort(address);
    ASSERT_FALSE(split) << address.size();
    EXPECT_EQ(split.error().text().find('\0'), std::string::npos);
    EXPECT_TRUE(split.error().text().ends_with(": NUL byte in address")) << split.error().text();
  }
  EXPECT_EQ(SplitHostPort("srv1\0.other:389"s).error().text(),
            "address srv1\\x00.other:389: NUL byte in address");
  auto dialed = DialTCP("127.0.0.1\0.example:1"s, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text(), "dial tcp: address 127.0.0.1\\x00.example:1: NUL byte in address");
}

// ---------------------------------------------------------------- dial --

SocketAddress LocalAddress(int fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length), 0);
  return address;
}

int PortOf(const SocketAddress& address) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

std::string TextOf(const SocketAddress& address) { return "127.0.0.1:" + std::to_string(PortOf(address)); }

// A TCP socket on a free port of 127.0.0.1, in one of three roles:
// kLive accepts; kRefusing is bound but does not listen, so a connect is
// refused; kHanging listens with a queue that one client it never accepts
// fills, so the handshake of every further connect goes unanswered (the
// kernel drops the SYN) until the caller gives up.
class Peer {
 public:
  enum Role { kLive, kRefusing, kHanging };

  explicit Peer(Role role) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0)
        << std::strerror(errno);
    address_ = LocalAddress(socket_.get());
    if (role == kRefusing) return;
    // Linux admits backlog + 1 connections to the queue.
    EXPECT_EQ(::listen(socket_.get(), role == kHanging ? 0 : 16), 0);
    if (role == kLive) return;
    filler_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&address_.storage), address_.length),
              0);
    // Full only once the filler sits in the queue: the listener is readable.
    pollfd queued{socket_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&queued, 1, 5000), 1);
  }

  const SocketAddress& address() const { return address_; }

  // The connections that have arrived (a kHanging peer's filler included).
  std::vector<Fd> AcceptAll() {
    std::vector<Fd> accepted;
    for (;;) {
      Fd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) return accepted;
      accepted.push_back(std::move(fd));
    }
  }

 private:
  Fd socket_;
  Fd filler_;
  SocketAddress address_;
};

int PeerPort(const Fd& fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  EXPECT_EQ(::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&address.storage), &address.length), 0)
      << std::strerror(errno);
  return PortOf(address);
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(DialAddresses, TheSecondAddressWinsWhileTheFirstHangs) {
  Peer hanging(Peer::kHanging), live(Peer::kLive);
  // Tried one after the other, the first would hold the whole 10 s.
  auto dialed = Race({hanging.address(), live.address()}, Clock::now() + 10s, 100ms);
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_EQ(PeerPort(*dialed), PortOf(live.address()));
}

// A failure starts the next address at once rather than after the delay:
// with the delay of 1 s and a deadline of 1.9 s, the third address of
// [hanging, refusing, live] is reached only if the refusal at 1 s hands over
// at once (waiting out a second delay would end at 2 s).
TEST(DialAddresses, ARefusalHandsOverToTheNextAddressAtOnce) {
  Peer hanging(Peer::kHanging), refusing(Peer::kRefusing), live(Peer::kLive);
  struct Case {
    const char* name;
    std::vector<SocketAddress> addresses;
  } cases[] = {
      {"refusing, live", {refusing.address(), live.address()}},
      {"hanging, refusing, live", {hanging.address(), refusing.address(), live.address()}},
  };
  for (const auto& c : cases) {
    auto dialed = Race(c.addresses, Clock::now() + 1900ms, 1s);
    ASSERT_TRUE(dialed) << c.name << ": " << dialed.error().text();
    EXPECT_EQ(PeerPort(*dialed), PortOf(live.address())) << c.name;
  }
}

TEST(DialAddresses, WhenAllFailTheFirstAddressesFailureIsReported) {
  Peer hanging(Peer::kHanging), refusing(Peer::kRefusing), refusing2(Peer::kRefusing);
  const std::string refused = ": connect: connection refused";
  struct Case {
    std::vector<SocketAddress> addresses;
    std::string error;
  } cases[] = {
      {{refusing.address()}, "dial tcp " + TextOf(refusing.address()) + refused},
      {{refusing.address(), refusing2.address()}, "dial tcp " + TextOf(refusing.address()) + refused},
      {{refusing.address(), hanging.address()}, "dial tcp " + TextOf(refusing.address()) + refused},
      {{hanging.address(), refusing.address()}, "dial tcp " + TextOf(hanging.address()) + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    auto dialed = Race(c.addresses, Clock::now() + 300ms, 50ms);
    ASSERT_FALSE(dialed) << c.error;
    EXPECT_EQ(dialed.error().text(), c.error);
  }
}

// Every attempt starts at once (no delay), so several can connect; the
// earliest address wins and the connections of the others are closed, not
// left open at the directory.
TEST(DialAddresses, TheLosersAreClosed) {
  Peer hanging(Peer::kHanging), first(Peer::kLive), second(Peer::kLive);
  size_t before = OpenDescriptors();
  auto dialed = Race({hanging.address(), first.address(), second.address()}, Clock::now() + 5s, 0ms);
  ASSERT_TRUE(dialed) << dialed.error().text();
  // The winner is the only descriptor the dial leaves behind: the hanging
  // attempt's socket is gone too.
  EXPECT_EQ(OpenDescriptors(), before + 1);
  int winner_port = PortOf(LocalAddress(dialed->get()));
  int open = 0;
  for (Peer* peer : {&first, &second}) {
    for (Fd& accepted : peer->AcceptAll()) {
      SocketAddress remote;
      remote.length = sizeof remote.storage;
      ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&remote.storage), &remote.length),
                0);
      if (PortOf(remote) == winner_port) {
        ++open;
        continue;
      }
      // A loser's connection: the peer sees it end (a close or a reset).
      pollfd end{accepted.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&end, 1, 2000), 1) << "a losing connection stays open";
      char byte;
      EXPECT_LE(::recv(accepted.get(), &byte, 1, 0), 0);
    }
  }
  EXPECT_EQ(open, 1);
}

TEST(DialAddresses, TheDeadlineBoundsTheRace) {
  Peer hanging(Peer::kHanging), hanging2(Peer::kHanging), live(Peer::kLive);
  const std::string timeout = "dial tcp " + TextOf(hanging.address()) + ": i/o timeout";
  struct Case {
    const char* name;
    std::vector<SocketAddress> addresses;
    std::chrono::milliseconds delay;
  } cases[] = {
      // Both attempts under way when the time is up.
      {"hanging, hanging", {hanging.address(), hanging2.address()}, 50ms},
      // The live address would be tried only after the deadline.
      {"hanging, live", {hanging.address(), live.address()}, 2s},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto dialed = Race(c.addresses, start + 300ms, c.delay);
    auto took = Clock::now() - start;
    ASSERT_FALSE(dialed) << c.name;
    EXPECT_EQ(dialed.error().text(), timeout) << c.name;
    EXPECT_GE(took, 300ms) << c.name;
    EXPECT_LT(took, 1500ms) << c.name;
  }
  EXPECT_TRUE(live.AcceptAll().empty());
}

// ---- A resolver that never answers ----

// What the child of the test below reports: why it could not run, or the
// dial's outcome and whether the silent server was asked at all.
struct SilentLookup {
  std::string cannot_run;  // empty when the dial ran
  std::string error;       // the dial's error text, empty when it connected
  bool asked = false;      // a query reached the silent server
};

// A file of `text` mounted over `target`, seen only in this mount namespace.
std::string MountOver(const std::string& target, const std::string& text, const std::string& folder) {
  const std::string source = folder + "/" + std::filesystem::path(target).filename().string();
  {
    Fd file(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid() || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return "write " + source + ": " + std::strerror(errno);
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "mount over " + target + ": " + std::strerror(errno);
  return "";
}

// Runs in the forked child: its own mount and network namespace, loopback up,
// a UDP socket on 127.0.0.1:53 that reads and never answers, and files that
// send every name not in the (nearly empty) hosts file to it.
SilentLookup LookUpAgainstASilentServer(const std::string& name, std::chrono::milliseconds limit) {
  SilentLookup got;
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    got.cannot_run = std::string("unshare of mount and network namespaces: ") + std::strerror(errno);
    return got;
  }
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    got.cannot_run = std::string("make mounts private: ") + std::strerror(errno);
    return got;
  }
  // A new network namespace has its loopback down.
  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = control.valid() && ::ioctl(control.get(), SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (!up || ::ioctl(control.get(), SIOCSIFFLAGS, &lo) != 0) {
    got.cannot_run = std::string("bring loopback up: ") + std::strerror(errno);
    return got;
  }
  Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!silent.valid() || ::bind(silent.get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) {
    got.cannot_run = std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
    return got;
  }
  char folder_template[] = "/tmp/zt-silent-dns-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) {
    got.cannot_run = std::string("mkdtemp: ") + std::strerror(errno);
    return got;
  }
  const std::string folder = folder_template;
  // The resolver's own limit is far beyond the dial's, so that a look-up the
  // dial did not bound ends with the resolver's failure, not the dial's.
  for (const auto& [target, text] :
       {std::pair<std::string, std::string>{"/etc/nsswitch.conf", "hosts: files dns\n"},
        {"/etc/hosts", "127.0.0.1 localhost\n"},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n"}}) {
    if (std::string failed = MountOver(target, text, folder); !failed.empty()) {
      got.cannot_run = failed;
      return got;
    }
  }
  // The mounts hold the files; their folder is not needed any more.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  auto dialed = DialTCP(name + ":389", Clock::now() + limit);
  if (!dialed) got.error = dialed.error().text();
  // The query goes out as the look-up starts; waiting for it here bounds
  // nothing of the dial's.
  pollfd query{silent.get(), POLLIN, 0};
  got.asked = ::poll(&query, 1, 10000) == 1;
  return got;
}

bool InCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value = ci;
  return value == "true" || value == "TRUE" || value == "True" || value == "1";
}

// getaddrinfo has no time limit of its own: a name whose DNS server never
// answers must still end the dial at its deadline, with the dial's own
// timeout, not when the resolver gives up. Run in a child with namespaces of
// its own, so that the machine's resolver and files are never touched.
TEST(DialTCP, ALookupNeverAnsweredEndsAtTheDeadline) {
  const std::string name = "telemetry.lookup.test";
  int channel[2];
  ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
  Fd from_child(channel[0]), to_parent(channel[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    from_child.Reset();
    SilentLookup got = LookUpAgainstASilentServer(name, 300ms);
    std::string report = got.cannot_run + '\n' + got.error + '\n' + (got.asked ? "asked" : "not asked");
    bool sent = ::write(to_parent.get(), report.data(), report.size()) == static_cast<ssize_t>(report.size());
    // The look-up's thread may still wait on the silent server: no clean-up
    // of this copy of the test program runs.
    ::_exit(sent ? 0 : 1);
  }
  to_parent.Reset();
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(from_child.get(), buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;

  const size_t first = report.find('\n'), second = report.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << report;
  const std::string cannot_run = report.substr(0, first);
  if (!cannot_run.empty()) {
    if (InCi()) FAIL() << "cannot run: " << cannot_run << " (under CI=true this is a failure, not a skip)";
    GTEST_SKIP() << cannot_run;
  }
  EXPECT_EQ(report.substr(first + 1, second - first - 1),
            "dial tcp: lookup " + name + ": " + std::string(kTimeoutText));
  EXPECT_EQ(report.substr(second + 1), "asked") << "the look-up never reached the silent server";
}

// A dial still under way after the notice's interval tells it once, however
// long it goes on; one that ends sooner, connected or refused, tells nothing.
TEST(DialAddresses, ASlowDialIsToldOnceAndAQuickOneNever) {
  Peer hanging(Peer::kHanging), live(Peer::kLive), refusing(Peer::kRefusing);
  struct Case {
    const char* name;
    std::vector<SocketAddress> addresses;
    std::chrono::milliseconds attempt_delay;
    bool connects;
    int told;
  } cases[] = {
      {"hanging until the deadline", {hanging.address()}, 50ms, false, 1},
      {"hanging, then live after the notice", {hanging.address(), live.address()}, 250ms, true, 1},
      {"live at once", {live.address()}, 50ms, true, 0},
      {"refused at once", {refusing.address()}, 50ms, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int told = 0;
    auto dialed = Race(c.addresses, Clock::now() + 500ms, c.attempt_delay, {100ms, [&told] { ++told; }});
    EXPECT_EQ(dialed.has_value(), c.connects) << (dialed ? "" : dialed.error().text());
    EXPECT_EQ(told, c.told);
  }
  // DialTCP hands the notice to its race as it is.
  int told = 0;
  auto dialed = DialTCP(TextOf(hanging.address()), Clock::now() + 300ms, {100ms, [&told] { ++told; }});
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text(), "dial tcp " + TextOf(hanging.address()) + ": i/o timeout");
  EXPECT_EQ(told, 1);
}

SocketAddress Literal(const char* text) {
  SocketAddress address;
  if (std::string_view(text).find(':') != std::string_view::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    address.length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
    address.length = sizeof *v4;
  }
  return address;
}

std::string Host(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.storage.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, text,
                sizeof text);
  else
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, text,
                sizeof text);
  return text;
}

TEST(InterleaveFamilies, KeepsTheResolversOrderAndAlternatesFamiliesFromTheFirst) {
  struct Case {
    std::vector<const char*> resolved;
    std::vector<std::string> dialled;
  } cases[] = {
      {{}, {}},
      {{"10.0.0.1"}, {"10.0.0.1"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {{"fd00::1", "fd00::2", "10.0.0.1", "10.0.0.2"}, {"fd00::1", "10.0.0.1", "fd00::2", "10.0.0.2"}},
      {{"10.0.0.1", "fd00::1", "fd00::2", "fd00::3"}, {"10.0.0.1", "fd00::1", "fd00::2", "fd00::3"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "fd00::1"}, {"10.0.0.1", "fd00::1", "10.0.0.2", "10.0.0.3"}},
      {{"fd00::2", "10.0.0.2", "fd00::1", "10.0.0.1"}, {"fd00::2", "10.0.0.2", "fd00::1", "10.0.0.1"}},
  };
  for (const auto& c : cases) {
    std::vector<SocketAddress> resolved;
    resolved.reserve(c.resolved.size());
    for (const char* text : c.resolved) resolved.push_back(Literal(text));
    std::vector<std::string> dialled;
    for (const SocketAddress& address : InterleaveFamilies(resolved)) dialled.push_back(Host(address));
    EXPECT_EQ(dialled, c.dialled) << (c.resolved.empty() ? "(none)" : c.resolved.front());
  }
}

}  // namespace
}  // namespace zt::net
