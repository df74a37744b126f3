// Running a child program: the spawn with its set-up, the signals of a run,
// the exchange over the two pipes under the deadline, and the ending and
// reaping of the child's group.
#include "telemetry/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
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
// SIGCHLD only needs to interrupt a wait; the waiter then asks waitid.
void NoteChildSignal(int) {}

// The signals of one run. The ending signals and SIGCHLD are blocked except
// while the run waits in ppoll, so that none can slip in between a check
// and the wait that follows it: a child exiting, or an ending signal,
// always interrupts the wait. (A pidfd would do for the child alone, but
// valgrind and some sandboxes do not know pidfd_open.) Ending signals this
// process ignores or its caller blocks stay as they are.
// sigprocmask and sigaction fail only for an unknown `how` or signal number
// (EINVAL), and these are fixed and valid, so their results are not tested.
class RunSignals {
 public:
  RunSignals() {
    g_caught_signal = 0;
    (void)::sigprocmask(SIG_SETMASK, nullptr, &caller_mask_);
    wait_mask_ = caller_mask_;
    sigset_t block;
    sigemptyset(&block);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      int sig = kEndingSignals[i];
      (void)::sigaction(sig, nullptr, &saved_[i]);
      if (saved_[i].sa_handler == SIG_IGN || sigismember(&caller_mask_, sig)) continue;
      Install(sig, CatchEndingSignal);
      sigaddset(&block, sig);
      caught_[i] = true;
    }
    (void)::sigaction(SIGCHLD, nullptr, &saved_chld_);
    Install(SIGCHLD, NoteChildSignal);
    sigaddset(&block, SIGCHLD);
    sigdelset(&wait_mask_, SIGCHLD);
    (void)::sigprocmask(SIG_BLOCK, &block, nullptr);
  }
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;

  // Restores the dispositions first and the mask second, so that a signal
  // still pending takes its usual effect; a caught one is raised again.
  ~RunSignals() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (caught_[i]) (void)::sigaction(kEndingSignals[i], &saved_[i], nullptr);
    (void)::sigaction(SIGCHLD, &saved_chld_, nullptr);
    (void)::sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
    if (g_caught_signal != 0) (void)::raise(g_caught_signal);
  }

  // The mask to wait with.
  const sigset_t& wait_mask() const { return wait_mask_; }

 private:
  static void Install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);
  }

  sigset_t caller_mask_;
  sigset_t wait_mask_;
  struct sigaction saved_[std::size(kEndingSignals)]{};
  struct sigaction saved_chld_ {};
  bool caught_[std::size(kEndingSignals)] = {};
};

// What waiting came to.
enum class Wait { kReady, kInterrupted, kDeadline, kError };

// ppoll until one of `fds` is ready, a signal comes or `until` passes,
// letting the run's signals in only meanwhile. A caught ending signal counts
// as the deadline when `signal_ends_wait` is set.
Wait WaitFor(pollfd* fds, nfds_t count, Clock::time_point until, const sigset_t& mask,
             bool signal_ends_wait) {
  if (signal_ends_wait && g_caught_signal != 0) return Wait::kDeadline;
  auto left = std::max(Clock::duration::zero(), until - Clock::now());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec timeout{static_cast<time_t>(seconds.count()),
                   static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
  int ready = ::ppoll(fds, count, &timeout, &mask);
  if (ready > 0) return Wait::kReady;
  if (ready == 0) return Wait::kDeadline;
  if (errno != EINTR) return Wait::kError;
  return signal_ends_wait && g_caught_signal != 0 ? Wait::kDeadline : Wait::kInterrupted;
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
Status SetNonBlocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Fail("pipe: " + ErrnoText(errno));
  return {};
}

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return LowerFirst(d);
}

// "30s", or "250ms" for what is no whole number of seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A set-up object of posix_spawn (its file actions or its attributes), made
// by Init and freed by Destroy. The set-up calls report failure by their
// return value, an error number (ENOMEM, or EINVAL/EBADF for a bad
// argument): the first one that fails stops the spawn, with the text of a
// failed posix_spawn.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSetup {
 public:
  SpawnSetup() : rc_(Init(&value_)), initialized_(rc_ == 0) {}
  // Destroying an initialised object only frees it; glibc never fails that.
  ~SpawnSetup() {
    if (initialized_) (void)Destroy(&value_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  T* get() { return &value_; }
  // Records the result of a set-up call; 0 until one fails.
  void Check(int rc) {
    if (rc_ == 0) rc_ = rc;
  }
  int rc() const { return rc_; }

 private:
  T value_{};
  int rc_;
  bool initialized_;
};

using SpawnActions =
    SpawnSetup<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnSetup<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// A spawned program, leader of its own process group. Until it is reaped
// its PID cannot be reused, so signalling its group never reaches a stranger.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  // Whether it has exited, without reaping it.
  bool Exited() {
    if (!exited_) {
      siginfo_t info{};
      exited_ = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_;
    }
    return exited_;
  }

  // True once the child has exited, waiting for that until `until`.
  bool WaitExit(Clock::time_point until, const sigset_t& mask, bool signal_ends_wait) {
    while (!Exited()) {
      Wait w = WaitFor(nullptr, 0, until, mask, signal_ends_wait);
      if (w == Wait::kDeadline || w == Wait::kError) return Exited();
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
  // waitpid can fail only with EINTR here: the child is ours and not reaped
  // yet, and RunSignals keeps SIGCHLD from being ignored, which would let the
  // kernel reap it (ECHILD).
  int Reap() {
    Signal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

 private:
  // The group, and the child by its PID too in case it moved itself to
  // another group: waiting for it must never hang. A kill that finds no one
  // (ESRCH: the group is empty, the child has exited) has nothing left to do.
  void Signal(int sig) {
    (void)::kill(-pid_, sig);
    if (!Exited()) (void)::kill(pid_, sig);
  }

  pid_t pid_;
  bool exited_ = false;
};

// What a failed start reads as: the error number of posix_spawn or of one of
// its set-up calls.
std::unexpected<Error> StartFailed(const std::string& path, int rc) {
  return Fail("fork/exec " + path + ": " + ErrnoText(rc));
}

// Starts `path` in a group of its own with the pipes as its standard input
// and output and nothing else of ours.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args,
                    const ChildSettings& settings, const Fd& stdin_read, const Fd& stdout_write) {
  SpawnActions actions;
  if (actions.rc() != 0) return StartFailed(path, actions.rc());
  actions.Check(::posix_spawn_file_actions_adddup2(actions.get(), stdin_read.get(), STDIN_FILENO));
  actions.Check(::posix_spawn_file_actions_adddup2(actions.get(), stdout_write.get(), STDOUT_FILENO));
  actions.Check(::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  // Descriptors a caller opened without O_CLOEXEC (or a library did) stay ours.
  actions.Check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
  if (actions.rc() != 0) return StartFailed(path, actions.rc());

  SpawnAttributes attr;
  if (attr.rc() != 0) return StartFailed(path, attr.rc());
  sigset_t none, all_catchable;
  sigemptyset(&none);
  sigfillset(&all_catchable);
  sigdelset(&all_catchable, SIGKILL);
  sigdelset(&all_catchable, SIGSTOP);
  attr.Check(::posix_spawnattr_setsigmask(attr.get(), &none));
  // Ignored signals stay ignored across exec; we ignore SIGPIPE, a child
  // must not inherit that.
  attr.Check(::posix_spawnattr_setsigdefault(attr.get(), &all_catchable));
  attr.Check(::posix_spawnattr_setpgroup(attr.get(), 0));
  attr.Check(::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  if (attr.rc() != 0) return StartFailed(path, attr.rc());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> inherited;
  if (!settings.environment) inherited = EnvironmentWithout(WithheldVariables());
  const std::vector<std::string>& environment = settings.environment ? *settings.environment : inherited;
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return StartFailed(path, rc);
  return pid;
}

std::string OutputTooLarge() { return "output exceeds " + std::to_string(kMaxProgramOutput) + " bytes"; }

// Reads what is in the pipe now, without waiting for more.
Status Drain(Fd& out, std::string& output, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(out.get(), buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (output.size() + static_cast<size_t>(n) > kMaxProgramOutput) return Fail(OutputTooLarge());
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
    if (child.Exited()) {
      // What it wrote before it exited is in the pipe already.
      if (Status drained = Drain(out, output, buf, sizeof buf); !drained) return Fail(drained.error());
      return ExchangeEnd::kChildExited;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    nfds_t nfds = in.valid() ? 2 : 1;
    Wait w = WaitFor(fds, nfds, until, mask, true);
    if (w == Wait::kError) return Fail("poll: " + ErrnoText(errno));
    if (w == Wait::kDeadline) return ExchangeEnd::kDeadline;
    if (w == Wait::kInterrupted) continue;
    if (nfds == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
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
        if (output.size() + static_cast<size_t>(n) > kMaxProgramOutput) return Fail(OutputTooLarge());
        output.append(buf, static_cast<size_t>(n));
      }
    }
  }
  return ExchangeEnd::kOutputClosed;
}

}  // namespace

namespace {
// Set at start and only read afterwards, while children run.
std::vector<std::string>& Withheld() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void WithholdFromChildren(std::string name) {
  auto& names = Withheld();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

std::vector<std::string_view> WithheldVariables() {
  const auto& names = Withheld();
  return {names.begin(), names.end()};
}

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
  if (!in) return Fail(in.error());
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  if (Status set = SetNonBlocking(in->write_end); !set) return Fail(set.error());
  if (Status set = SetNonBlocking(out->read_end); !set) return Fail(set.error());

  RunSignals signals;  // outlives the child: raises a caught signal once it is reaped
  auto pid = Spawn(path, args, settings, in->read_end, out->write_end);
  in->read_end.Reset();
  out->write_end.Reset();
  if (!pid) return Fail(pid.error());
  Child child(*pid);

  // A program may close its input before reading all of it; writing on then
  // must give EPIPE, not kill us. (sigaction fails only for an invalid
  // signal.)
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, &saved);
  std::string output;
  auto exchanged =
      Exchange(in->write_end, out->read_end, child, stdin_text, output, until, signals.wait_mask());
  out->read_end.Reset();  // a program still writing now gets EPIPE
  in->write_end.Reset();
  (void)::sigaction(SIGPIPE, &saved, nullptr);

  bool timed_out = exchanged && *exchanged == ExchangeEnd::kDeadline;
  if (!timed_out && !child.WaitExit(until, signals.wait_mask(), true)) timed_out = true;
  if (timed_out) child.EndGroup(settings.kill_grace, signals.wait_mask());
  int status = child.Reap();

  if (!exchanged) return Fail(exchanged.error());
  // Only a caller that handles the signal itself sees this: otherwise the
  // signal ends the process as soon as `signals` is gone.
  if (g_caught_signal != 0) return Fail(path + ": interrupted by " + SignalName(g_caught_signal));
  if (timed_out) return Fail(path + ": timed out after " + DurationText(settings.deadline));
  if (WIFSIGNALED(status)) return Fail("signal: " + SignalName(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail("exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return output;
}

bool OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) (void)::close(opened);  // opened only to be given back; nothing was written
      return false;
    }
  }
  return true;
}

}  // namespace zt
