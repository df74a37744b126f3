#include "telemetry/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "telemetry/base/fd.hpp"

extern char** environ;

namespace zt {
namespace {

using Clock = std::chrono::steady_clock;

// Signals that end this program when a terminal or a supervisor sends them.
// They reach our process group only, not the child's, so while a child runs
// they are caught; the child's group is ended first and the signal is then
// raised again with the disposition it had.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
volatile sig_atomic_t g_caught_signal = 0;

void CatchEndingSignal(int sig) { g_caught_signal = sig; }

// Holds the ending signals for the duration of one run: blocked except while
// the run waits, so that one arriving never goes unnoticed between two
// waits. Signals this process ignores or its caller blocks stay as they are.
class EndingSignals {
 public:
  EndingSignals() {
    g_caught_signal = 0;
    ::sigprocmask(SIG_SETMASK, nullptr, &wait_mask_);
    sigset_t block;
    sigemptyset(&block);
    struct sigaction catcher {};
    catcher.sa_handler = CatchEndingSignal;
    sigemptyset(&catcher.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      int sig = kEndingSignals[i];
      ::sigaction(sig, nullptr, &saved_[i]);
      if (saved_[i].sa_handler == SIG_IGN || sigismember(&wait_mask_, sig)) continue;
      ::sigaction(sig, &catcher, nullptr);
      sigaddset(&block, sig);
      caught_[i] = true;
    }
    ::sigprocmask(SIG_BLOCK, &block, nullptr);
  }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // Restores the dispositions first and the mask second, so that a signal
  // still pending takes its usual effect; a caught one is raised again.
  ~EndingSignals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (caught_[i]) ::sigaction(kEndingSignals[i], &saved_[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &wait_mask_, nullptr);
    if (g_caught_signal != 0) ::raise(g_caught_signal);
  }

  // The mask to wait with: the caller's own.
  const sigset_t& wait_mask() const { return wait_mask_; }

 private:
  sigset_t wait_mask_;
  struct sigaction saved_[std::size(kEndingSignals)] {};
  bool caught_[std::size(kEndingSignals)] = {};
};

// What waiting for descriptors came to.
enum class Wait { kReady, kDeadline, kError };

// ppoll until one of `fds` is ready or `until` passes, letting the ending
// signals in only meanwhile. An ending signal counts as the deadline when
// `signal_ends_wait` is set.
Wait WaitFor(pollfd* fds, nfds_t count, Clock::time_point until, const sigset_t& mask, bool signal_ends_wait) {
  for (;;) {
    if (signal_ends_wait && g_caught_signal != 0) return Wait::kDeadline;
    auto left = std::max(Clock::duration::zero(), until - Clock::now());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec timeout{static_cast<time_t>(seconds.count()),
                     static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    int ready = ::ppoll(fds, count, &timeout, &mask);
    if (ready > 0) return Wait::kReady;
    if (ready == 0) return Wait::kDeadline;
    if (errno != EINTR) return Wait::kError;
  }
}

struct Pipe {
  Fd read_end, write_end;
};

// Our ends of the pipes must not sit on 0, 1 or 2, where the child's
// standard descriptors are being placed (a caller may start us with them
// closed).
Fd AboveStandardDescriptors(int fd) {
  if (fd > STDERR_FILENO) return Fd(fd);
  Fd low(fd);
  return Fd(::fcntl(low.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  Pipe pipe{AboveStandardDescriptors(fds[0]), AboveStandardDescriptors(fds[1])};
  if (!pipe.read_end.valid() || !pipe.write_end.valid()) return Fail("pipe: " + ErrnoText(errno));
  return pipe;
}

// Our end of a pipe never blocks: a child that neither reads nor exits must
// not hold a write past the deadline.
void SetNonBlocking(const Fd& fd) { ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK); }

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string text = d;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "30s", or "250ms" for what is no whole number of seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A spawned program, leader of its own process group. The pidfd turns
// readable when it exits; until it is reaped its PID cannot be reused, so
// signalling its group never reaches a stranger.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  int pidfd() const { return pidfd_.get(); }
  void MarkExited() { exited_ = true; }

  // True once the child has exited, waiting for that until `until`.
  bool WaitExit(Clock::time_point until, const sigset_t& mask, bool signal_ends_wait) {
    while (!exited_) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      Wait w = WaitFor(&fd, 1, until, mask, signal_ends_wait);
      if (w != Wait::kReady) return false;
      exited_ = true;
    }
    return true;
  }

  // SIGTERM to the whole group, a grace for the child to end, then SIGKILL.
  void EndGroup(std::chrono::milliseconds grace, const sigset_t& mask) {
    Signal(SIGTERM);
    WaitExit(Clock::now() + grace, mask, false);
    Signal(SIGKILL);
  }

  // Kills what the child left in its group and reaps the child itself.
  int Reap() {
    Signal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

 private:
  // The group, and the child by its PID too in case it moved itself to
  // another group: waiting for it must never hang.
  void Signal(int sig) const {
    ::kill(-pid_, sig);
    if (!exited_) ::kill(pid_, sig);
  }

  pid_t pid_;
  Fd pidfd_;
  bool exited_ = false;
};

// Starts `path` in a group of its own with the pipes as its standard input
// and output and nothing else of ours.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, const ChildSettings& settings,
                    const Fd& stdin_read, const Fd& stdout_write) {
  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), stdin_read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), stdout_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors a caller opened without O_CLOEXEC (or a library did) stay ours.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attr;
  sigset_t none, all_catchable;
  sigemptyset(&none);
  sigfillset(&all_catchable);
  sigdelset(&all_catchable, SIGKILL);
  sigdelset(&all_catchable, SIGSTOP);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  // Ignored signals stay ignored across exec; we ignore SIGPIPE, a child
  // must not inherit that.
  ::posix_spawnattr_setsigdefault(attr.get(), &all_catchable);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : settings.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return Fail("fork/exec " + path + ": " + ErrnoText(rc));
  return pid;
}

// Reads what is in the pipe now, without waiting for more.
Status Drain(Fd& out, std::string& output, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(out.get(), buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (output.size() + static_cast<size_t>(n) > kMaxProgramOutput)
      return Fail("output exceeds " + std::to_string(kMaxProgramOutput) + " bytes");
    output.append(buf, static_cast<size_t>(n));
  }
}

// How the exchange with a child ended.
enum class ExchangeEnd { kOutputClosed, kChildExited, kDeadline };

// Feeds `input` and drains the output at the same time, so that a program
// that prints before it reads cannot deadlock against us. Stops at the end
// of the output, when the child exits (whatever it left running may hold the
// output open for ever), or at the deadline.
Result<ExchangeEnd> Exchange(Fd& in, Fd& out, Child& child, std::string_view input, std::string& output,
                             Clock::time_point until, const sigset_t& mask) {
  if (input.empty()) in.Reset();
  char buf[4096];
  struct WipeOnReturn {  // the output may be a password
    char* p;
    size_t n;
    ~WipeOnReturn() { ::explicit_bzero(p, n); }
  } wipe{buf, sizeof buf};
  while (out.valid()) {
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {child.pidfd(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    nfds_t nfds = in.valid() ? 3 : 2;
    Wait w = WaitFor(fds, nfds, until, mask, true);
    if (w == Wait::kError) return Fail("poll: " + ErrnoText(errno));
    if (w == Wait::kDeadline) return ExchangeEnd::kDeadline;
    if (nfds == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in.get(), input.data(), input.size());
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        in.Reset();  // the program closed its input early; that is its right
      } else if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) in.Reset();
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        out.Reset();
      } else {
        if (output.size() + static_cast<size_t>(n) > kMaxProgramOutput)
          return Fail("output exceeds " + std::to_string(kMaxProgramOutput) + " bytes");
        output.append(buf, static_cast<size_t>(n));
      }
    }
    if (fds[1].revents & POLLIN) {
      child.MarkExited();
      // What it wrote before it exited is in the pipe already.
      if (out.valid()) {
        if (Status drained = Drain(out, output, buf, sizeof buf); !drained) return std::unexpected(drained.error());
      }
      return ExchangeEnd::kChildExited;
    }
  }
  return ExchangeEnd::kOutputClosed;
}

}  // namespace

std::vector<std::string> EnvironmentWithout(std::span<const std::string_view> names) {
  std::vector<std::string> kept;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) kept.emplace_back(entry);
  }
  return kept;
}

Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               std::string_view stdin_text, const ChildSettings& settings) {
  const Clock::time_point until = Clock::now() + settings.deadline;
  auto in = MakePipe();
  if (!in) return std::unexpected(in.error());
  auto out = MakePipe();
  if (!out) return std::unexpected(out.error());
  SetNonBlocking(in->write_end);
  SetNonBlocking(out->read_end);

  EndingSignals signals;  // outlives the child: raises a caught signal once it is reaped
  auto pid = Spawn(path, args, settings, in->read_end, out->write_end);
  in->read_end.Reset();
  out->write_end.Reset();
  if (!pid) return std::unexpected(pid.error());
  // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  Child child(*pid, std::move(pidfd));
  if (child.pidfd() < 0) {
    int err = errno;
    child.Reap();
    return Fail("pidfd_open: " + ErrnoText(err));
  }

  // A program may close its input before reading all of it; writing on then
  // must give EPIPE, not kill us.
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  std::string output;
  auto exchanged = Exchange(in->write_end, out->read_end, child, stdin_text, output, until, signals.wait_mask());
  out->read_end.Reset();  // a program still writing now gets EPIPE
  in->write_end.Reset();
  ::sigaction(SIGPIPE, &saved, nullptr);

  bool timed_out = exchanged && *exchanged == ExchangeEnd::kDeadline;
  if (!timed_out && !child.WaitExit(until, signals.wait_mask(), true)) timed_out = true;
  if (timed_out) child.EndGroup(settings.kill_grace, signals.wait_mask());
  int status = child.Reap();

  if (!exchanged) return std::unexpected(exchanged.error());
  // Only a caller that handles the signal itself sees this: otherwise the
  // signal ends the process as soon as `signals` is gone.
  if (g_caught_signal != 0) return Fail(path + ": interrupted by " + SignalName(g_caught_signal));
  if (timed_out) return Fail(path + ": timed out after " + DurationText(settings.deadline));
  if (WIFSIGNALED(status)) return Fail("signal: " + SignalName(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail("exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return output;
}

}  // namespace zt
