// The program's entry point: wires the directory package, the fixed paths
// and the process environment into the command and returns its status.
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
#include "telemetry/zentari-register-tool/cli.hpp"
#include "telemetry/zentari/paths.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace {

// The directory package. It keeps the local server that Init derived in this
// run and hands it to the writes that follow: a deregistration after a
// registration goes to the directory the registration wrote to, one run
// alone to the local machine.
class PackageDirectory : public zt::cli::Directory {
 public:
  zt::Result<std::string> Init() override {
    auto server = zt::zentari::Init();
    if (!server) return zt::Fail(server.error());
    server_ = std::move(*server);
    return server_.ServerDN;
  }
  zt::Status ReplaceZentariContext(const std::string& user, const std::string& password,
                                   const std::string& context, const std::string& value) override {
    return zt::zentari::ReplaceZentariContext(server_, user, password, context, value);
  }
  zt::Status DeleteZentariContext(const std::string& user, const std::string& password,
                                  const std::string& context) override {
    return zt::zentari::DeleteZentariContext(server_, user, password, context);
  }
  zt::Result<std::string> DiscoverTelemetry() override { return zt::zentari::DiscoverTelemetry(); }

 private:
  zt::zentari::LocalServer server_;
};

std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  // Started with 0, 1 or 2 closed, the log or a socket would take its number.
  if (!zt::OpenStandardDescriptors()) return 1;
  // Before anything else touches OpenSSL, or it has no effect.
  zt::zentari::KeepTlsLibraryUntilExit();
  // The process holds the administrator's password: no core file of it, and
  // no tracing or reading of its memory by other processes of its user.
  ::prctl(PR_SET_DUMPABLE, 0);
  // A reader that goes away (a closed pipe on stdout, a service manager that
  // ends before reading its input) must not kill the run halfway.
  (void)std::signal(SIGPIPE, SIG_IGN);
  PackageDirectory directory;
  zt::cli::ProgramServiceManager services(zt::zentari::kServiceManager, zt::zentari::kTelemetryUnit);
  // Checked once: a person at a terminal sees the log's entries live there.
  const int terminal = ::isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1;
  zt::cli::Host host{GetEnv,
                     zt::zentari::kLogFile,
                     [](std::string_view text) { zt::WriteAll(STDOUT_FILENO, text); },
                     [](std::string_view text) { zt::WriteAll(STDERR_FILENO, text); },
                     directory,
                     services,
                     terminal};
  return zt::cli::Run(argc, argv, host);
}
