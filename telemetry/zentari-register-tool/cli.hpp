// The command itself: opens the log, reads the options and runs the selected
// modes (register, search, deregister, always in that order), choosing the
// exit status and the one text written to standard output. The directory
// package and the service manager are reached through the interfaces below so
// that tests drive every mode with fakes; main() wires the real ones.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"
#include "telemetry/base/process.hpp"

namespace zt::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;  // option errors, help, and a search that found no address

// The administrator's password; no program this command runs is given it.
inline constexpr char kPasswordVariable[] = "ADMIN_PASSWD";

// The four operations of the directory package the command uses.
class Directory {
 public:
  virtual ~Directory() = default;
  // Derives the local server's names and returns its DN; an error means the
  // DN is unknown. The writes that follow in the same run go to the
  // directory of the server derived here.
  virtual Result<std::string> Init() = 0;
  virtual Status ReplaceZentariContext(const std::string& user, const std::string& password,
                                       const std::string& context, const std::string& value) = 0;
  virtual Status DeleteZentariContext(const std::string& user, const std::string& password,
                                      const std::string& context) = 0;
  virtual Result<std::string> DiscoverTelemetry() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Disables the local telemetry service; an error when the manager cannot
  // be started or does not end with status 0.
  virtual Status DisableTelemetryService() = 0;
};

// The system's service manager: runs `program disable unit` with empty
// standard input and discards what it prints. A run that passes `deadline`
// is ended and fails.
class ProgramServiceManager : public ServiceManager {
 public:
  ProgramServiceManager(std::string program, std::string unit,
                        std::chrono::milliseconds deadline = kProgramDeadline)
      : program_(std::move(program)), unit_(std::move(unit)), deadline_(deadline) {}
  Status DisableTelemetryService() override;

 private:
  std::string program_;
  std::string unit_;
  std::chrono::milliseconds deadline_;
};

// Where a text of the command goes, written whole at once: standard output
// or standard error in the program. Not a std::ostream: constructing any
// stream builds the C++ locale, which costs a run more memory than all of
// its own work.
using Writer = std::function<void(std::string_view text)>;
// Standard output, which carries the search's answer: an error when the text
// did not arrive whole, its text the reason ("broken pipe").
using AnswerWriter = std::function<Status(std::string_view text)>;

// Everything the command reads and writes besides its arguments.
struct Host {
  // The value of an environment variable, empty when it is not set. The
  // command asks for a variable once a run, as it starts; the program's own
  // takes the value out of the process's environment as it reads it.
  std::function<std::string(const std::string& name)> getenv;
  std::string log_path;
  AnswerWriter out;
  Writer err;
  Directory& directory;
  ServiceManager& services;
  // Standard error's descriptor when it is a terminal, else -1. A person at
  // a terminal sees every log entry there as it is made, the failures of a
  // search that leave no log line, and the few hints the log has no place
  // for (no mode given, where the password is read, run as root); scripts,
  // whose standard error is a pipe or a file, see nothing new. A terminal
  // whose locale (LC_ALL, LC_CTYPE, LANG) is not UTF-8 gets ASCII alone.
  int terminal = -1;
  // The build's version, which -version prints.
  std::string_view version;
};

// Runs the command with the program's argc/argv and returns the exit status.
// Before anything else it withholds kPasswordVariable from every child and
// reads it, once, whatever the options ask for (host.getenv takes it out of
// the environment).
// The bytes of every value given to -p, read or not, are overwritten in argv
// once the options are read. A request for the version is answered then,
// without the log, so that any user may ask; for everything else the log is
// opened (and mirrored to host.terminal) before the options take effect,
// and closed before returning.
int Run(int argc, char** argv, const Host& host);

}  // namespace zt::cli
