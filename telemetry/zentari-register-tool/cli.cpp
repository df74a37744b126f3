// The command: the run modes in their fixed order, their parameter checks,
// log lines and exit statuses, the one text of standard output, and the
// service manager run after a deregistration.
#include "telemetry/zentari-register-tool/cli.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>

#include "telemetry/base/log.hpp"
#include "telemetry/base/process.hpp"
#include "telemetry/base/secret.hpp"
#include "telemetry/zentari-register-tool/options.hpp"
#include "telemetry/zentari-register-tool/quote.hpp"

namespace zt::cli {
namespace {

// It names an option "add" that the command does not have; it is the line
// the tool has always logged, and readers of the log know it by that text.
constexpr char kUsageLine[] =
    "zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>";

// What the register mode logs before the reason when it has no DN to write.
constexpr char kNoServerDN[] = "Failed to derive the local server DN: ";

// How a person sets the password variable without it showing on the screen
// or in the shell's history.
constexpr char kSetPasswordHint[] = "read -rs ADMIN_PASSWD && export ADMIN_PASSWD";

// The name -version prints, whatever path the program was started by.
constexpr char kProgramName[] = "zentari-register-tool";

// Closes the log on every way out of Run.
class LogSession {
 public:
  LogSession() = default;
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;
  ~LogSession() { log::Close(); }
};

// What a mode tells the sequence: go on with the next mode, or end the
// process with a status.
struct ModeEnd {
  bool stop = false;
  int status = kExitOk;
};
constexpr ModeEnd kContinue{};
ModeEnd Stop(int status) { return ModeEnd{true, status}; }

ModeEnd MissingParameters() {
  log::Write("Missing parameters\n");
  log::Write(kUsageLine);
  return Stop(kExitFailure);
}

// The administrator's password from the environment, read once as the run
// starts, whatever the options turn out to ask for: reading takes it out of
// the process's environment, where /proc/PID/environ would show it for the
// whole run to root even in a mode that never uses it (a search, a
// deregistration given -p). The modes that need it find it here; it is
// wiped when the run ends.
class EnvironmentPassword {
 public:
  explicit EnvironmentPassword(const Host& host) {
    std::string taken = host.getenv(kPasswordVariable);
    value_ = std::move(taken);
    SecureWipe(taken);  // what the move left in a short string's own bytes
  }
  EnvironmentPassword(const EnvironmentPassword&) = delete;
  EnvironmentPassword& operator=(const EnvironmentPassword&) = delete;
  ~EnvironmentPassword() { SecureWipe(value_); }

  const std::string& Get() const { return value_; }
  // For a run whose modes never use it: not kept in memory while they run.
  void Drop() { SecureWipe(value_); }

 private:
  std::string value_;
};

// `where` tells the person at a terminal where the mode reads the password.
ModeEnd EmptyPassword(std::string_view where) {
  log::Write("Error: Admin password is empty");
  log::Show(where);
  return Stop(kExitFailure);
}

ModeEnd RunRegister(const Options& o, const Host& host, const EnvironmentPassword& env_password) {
  if (o.context.empty() || o.admin_dn.empty()) return MissingParameters();
  const std::string& password = env_password.Get();
  if (password.empty())
    return EmptyPassword(
        !o.admin_password.empty()
            ? std::string("Registration reads the password only from ADMIN_PASSWD, never from -p: ") +
                  kSetPasswordHint + ", then leave -p out"
            : std::string("Registration reads the password from ADMIN_PASSWD: ") + kSetPasswordHint);

  // Writing an empty or cut DN would register nothing usable and hide the
  // previous registration, so an underived DN ends the mode here.
  Result<std::string> server_dn = host.directory.Init();
  if (!server_dn) {
    log::Write(kNoServerDN + server_dn.error().text());
    return Stop(kExitFailure);
  }
  if (server_dn->empty()) {
    log::Write(std::string(kNoServerDN) + "the DN is empty");
    return Stop(kExitFailure);
  }
  log::Write("zentari server " + std::string(" ") + *server_dn);  // a text, one further space, the DN

  if (Status written = host.directory.ReplaceZentariContext(o.admin_dn, password, o.context, *server_dn);
      !written) {
    log::Write("Failed to add telemetry to zentari " + written.error().text());
    return Stop(kExitFailure);
  }
  log::Write("Successfully added telemetry to zentari");
  return kContinue;
}

// Always ends the process: the discovered address is the command's answer.
ModeEnd RunSearch(const Host& host) {
  Result<std::string> address = host.directory.DiscoverTelemetry();
  if (!address) {
    // The package logged what it had to say. Some failures (an unreadable
    // configuration, a failing credential tool) it does not log at all; the
    // log keeps holding nothing for them, but a person at a terminal is
    // told why the search ended.
    if (!address.error().logged) log::Show(address.error().text());
    return Stop(kExitFailure);
  }
  if (address->empty()) return Stop(kExitUsage);
  Status delivered = host.out(*address);
  log::Write(*address);
  // A caller's `addr=$(zentari-register-tool -search) && use "$addr"` must
  // not take an answer that never reached it (a full disk, a reader that has
  // gone) for one.
  if (!delivered) {
    log::Write("Failed to write the telemetry server address to standard output: " +
               delivered.error().text());
    return Stop(kExitFailure);
  }
  return Stop(kExitOk);
}

ModeEnd RunDeregister(const Options& o, const Host& host, const EnvironmentPassword& env_password) {
  const std::string& password = !o.admin_password.empty() ? o.admin_password : env_password.Get();
  if (password.empty())
    return EmptyPassword("Deregistration reads the password from -p or, without it, from ADMIN_PASSWD");
  if (o.context.empty() || o.admin_dn.empty()) return MissingParameters();

  if (Status removed = host.directory.DeleteZentariContext(o.admin_dn, password, o.context); !removed) {
    log::Write("Failed to deregister telemetry server.");
    return Stop(kExitFailure);
  }
  // The registration is gone either way; a service that stays enabled is
  // the operator's to retry, not a reason to report the removal as failed.
  if (Status disabled = host.services.DisableTelemetryService(); !disabled)
    log::Write("Failed to disable telemetry server service. Retry.");
  log::Write("Successfully deregistered KVX telmetry server.");
  return kContinue;
}

// A run without a mode does nothing and says nothing in the log; a person
// at a terminal learns why, and where option reading ended when an argument
// without a dash ended it ("register" for "-register").
void TellNoMode(std::span<char* const> args, size_t stopped_at) {
  std::string text =
      "No mode given, nothing done: -register, -search or -deregister selects one (-h lists the options)";
  if (stopped_at < args.size())
    text += "; options end at " + QuoteText(args[stopped_at]) + ", the first argument that is not one";
  log::Show(text);
}

// A log the system refused to a user other than root is, as a rule, root's:
// the package makes its folder writable by root alone.
void TellRunAsRoot(const Error& failure, const std::string& log_path, int terminal) {
  const auto* refused = failure.Detail<log::OpenRefused>();
  if (refused == nullptr || (refused->err != EACCES && refused->err != EPERM) || ::geteuid() == 0) return;
  const std::string folder = log_path.substr(0, log_path.rfind('/') + 1);
  LogSession session;  // the mirror without a log, for this one line
  log::MirrorTo(terminal, log::CharsetOfEnvironment());
  log::Show("Run it as root (sudo): only root may write the log in " + folder);
}

ModeEnd RunModes(const Options& o, const Host& host, const EnvironmentPassword& env_password) {
  if (o.register_mode) {
    if (ModeEnd end = RunRegister(o, host, env_password); end.stop) return end;
  }
  if (o.search_mode) return RunSearch(host);
  if (o.deregister_mode) {
    if (ModeEnd end = RunDeregister(o, host, env_password); end.stop) return end;
  }
  return kContinue;
}

}  // namespace

Status ProgramServiceManager::DisableTelemetryService() {
  ChildSettings settings;
  settings.deadline = deadline_;
  Result<std::string> output = RunProgram(program_, {"disable", unit_}, "", settings);
  if (!output) return Fail(output.error());
  return {};
}

int Run(int argc, char** argv, const Host& host) {
  WithholdFromChildren(kPasswordVariable);
  EnvironmentPassword env_password(host);
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::span<char* const> args;
  if (argc > 1) args = std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1));
  ParseResult parsed = ParseOptions(args);
  WipeOnExit wipe_password(parsed.options.admin_password);
  // The password was copied into parsed.options; the copy in argv is what
  // other users see in the process list. A -p the reader never reached
  // (after a plain argument, "--" or an error) shows there just the same.
  ScrubBytes(PasswordBytesAnywhere(args));

  // Any user may ask which version is installed: no log is needed for that.
  // No log is open yet, so a line standard output did not take (a full
  // disk, a reader that has gone) is told on standard error.
  if (parsed.outcome == ParseResult::Outcome::kVersion) {
    const std::string line = std::string(kProgramName) + " " + std::string(host.version) + "\n";
    if (Status written = host.out(line); !written) {
      host.err("Failed to write the version to standard output: " + written.error().text() + "\n");
      return kExitFailure;
    }
    return kExitOk;
  }
  // The log comes before the options take effect: even a request for help
  // needs a writable log.
  if (Status opened = log::Open(host.log_path); !opened) {
    host.err("Failed to open log file. " + opened.error().text() + "\n");
    TellRunAsRoot(opened.error(), host.log_path, host.terminal);
    return kExitFailure;
  }
  LogSession session;
  if (host.terminal >= 0) log::MirrorTo(host.terminal, log::CharsetOfEnvironment());

  switch (parsed.outcome) {
    case ParseResult::Outcome::kHelp:
      host.err(UsageListing(program));
      return kExitUsage;
    case ParseResult::Outcome::kError:
      host.err(parsed.error + "\n" + UsageListing(program));
      return kExitUsage;
    case ParseResult::Outcome::kVersion:  // answered before the log
    case ParseResult::Outcome::kOk:
      break;
  }
  const Options& o = parsed.options;
  if (!o.register_mode && !o.search_mode && !o.deregister_mode) TellNoMode(args, parsed.stopped_at);
  // A search ends the run before a deregistration; -p spares the latter
  // the environment's password.
  const bool password_used =
      o.register_mode || (o.deregister_mode && !o.search_mode && o.admin_password.empty());
  if (!password_used) env_password.Drop();
  ModeEnd end = RunModes(parsed.options, host, env_password);
  return end.stop ? end.status : kExitOk;
}

}  // namespace zt::cli
