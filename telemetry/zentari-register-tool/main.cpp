// The program's entry point: wires the directory package, the command's fixed
// paths and the process environment into the command and returns its status.
// First it opens /dev/null on any of descriptors 0-2 it was started
// without, keeps OpenSSL's state to the end of the process, makes the
// process not dumpable (it holds passwords) and ignores SIGPIPE; it checks
// once whether standard error is a terminal, to which the log is mirrored.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "telemetry/base/fd.hpp"
#include "telemetry/base/process.hpp"
#include "telemetry/base/secret.hpp"
#include "telemetry/zentari-register-tool/cli.hpp"
#include "telemetry/zentari-register-tool/paths.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace {

// The directory package; Registrar keeps what Init derived for the writes
// of the same run.
class PackageDirectory : public zt::cli::Directory {
 public:
  zt::Result<std::string> Init() override { return registrar_.Init(); }
  zt::Status ReplaceZentariContext(const std::string& user, const std::string& password,
                                   const std::string& context, const std::string& value) override {
    return registrar_.ReplaceZentariContext(user, password, context, value);
  }
  zt::Status DeleteZentariContext(const std::string& user, const std::string& password,
                                  const std::string& context) override {
    return registrar_.DeleteZentariContext(user, password, context);
  }
  zt::Result<std::string> DiscoverTelemetry() override { return zt::zentari::DiscoverTelemetry(); }

 private:
  zt::zentari::Registrar registrar_;
};

}  // namespace

int main(int argc, char** argv) {
  // Started with 0, 1 or 2 closed, the log or a socket would take its number.
  if (!zt::OpenStandardDescriptors()) return 1;
  // Before anything else touches OpenSSL, or it has no effect.
  zt::zentari::KeepTlsLibraryUntilExit();
  // The process holds the administrator's password: no core file of it, and
  // no tracing or reading of its memory by other processes of its user.
  // PR_SET_DUMPABLE fails only for a value other than 0, 1 (EINVAL), so its
  // result has nothing to tell here.
  (void)::prctl(PR_SET_DUMPABLE, 0);
  // A reader that goes away (a closed pipe on stdout, a service manager that
  // ends before reading its input) must not kill the run halfway: the write
  // fails with EPIPE instead, and a lost answer is logged and ends with 1.
  // signal() fails only for a number that is no signal or one that cannot
  // be caught, which SIGPIPE is not.
  (void)std::signal(SIGPIPE, SIG_IGN);
  PackageDirectory directory;
  zt::cli::ProgramServiceManager services(zt::cli::kServiceManager, zt::cli::kTelemetryUnit);
  // Checked once: a person at a terminal sees the log's entries live there.
  const int terminal = ::isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1;
  // The one variable the command reads is the administrator's password:
  // once read, its value no longer shows in /proc/PID/environ, which root
  // may read whatever the process does.
  zt::cli::Host host{zt::TakeFromEnvironment,
                     zt::cli::kLogFile,
                     [](std::string_view text) { return zt::WriteAll(STDOUT_FILENO, text); },
                     [](std::string_view text) { (void)zt::WriteAll(STDERR_FILENO, text); },
                     directory,
                     services,
                     terminal,
                     ZT_PROJECT_VERSION};
  return zt::cli::Run(argc, argv, host);
}
