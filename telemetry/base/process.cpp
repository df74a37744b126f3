#include "telemetry/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "telemetry/base/fd.hpp"

extern char** environ;

namespace zt {
namespace {

struct Pipe {
  Fd read_end, write_end;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string text = d;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Feeds `input` and drains the output at the same time, so that a program
// that prints before it reads cannot deadlock against us.
Status Exchange(Fd& in, Fd& out, std::string_view input, std::string& output) {
  if (input.empty()) in.Reset();
  char buf[4096];
  while (out.valid()) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    int nfds = in.valid() ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: " + ErrnoText(errno));
    }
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
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.Reset();
      } else {
        if (output.size() + static_cast<size_t>(n) > kMaxProgramOutput)
          return Fail("output exceeds " + std::to_string(kMaxProgramOutput) + " bytes");
        output.append(buf, static_cast<size_t>(n));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               std::string_view stdin_text) {
  auto in = MakePipe();
  if (!in) return std::unexpected(in.error());
  auto out = MakePipe();
  if (!out) return std::unexpected(out.error());

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in->read_end.get(), 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), 1);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with default signal dispositions even if we ignore
  // SIGPIPE ourselves.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  in->read_end.Reset();
  out->write_end.Reset();
  if (rc != 0) return Fail("fork/exec " + path + ": " + ErrnoText(rc));

  // A program may close its input before reading all of it; writing on then
  // must give EPIPE, not kill us.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  std::string output;
  Status exchanged = Exchange(in->write_end, out->read_end, stdin_text, output);
  out->read_end.Reset();  // a program still writing now gets EPIPE
  in->write_end.Reset();
  ::sigaction(SIGPIPE, &saved, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  if (!exchanged) return std::unexpected(exchanged.error());
  if (WIFSIGNALED(status)) return Fail("signal: " + SignalName(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail("exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return output;
}

}  // namespace zt
