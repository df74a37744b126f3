#include "telemetry/zentari-register-tool/cli.hpp"

#include <span>

#include "telemetry/base/log.hpp"
#include "telemetry/base/process.hpp"
#include "telemetry/base/secret.hpp"
#include "telemetry/zentari-register-tool/options.hpp"

namespace zt::cli {
namespace {

// It names an option "add" that the command does not have; it is the line
// the tool has always logged, and readers of the log know it by that text.
constexpr char kUsageLine[] =
    "zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>";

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

ModeEnd EmptyPassword() {
  log::Write("Error: Admin password is empty");
  return Stop(kExitFailure);
}

ModeEnd RunRegister(const Options& o, const Host& host) {
  if (o.context.empty() || o.admin_dn.empty()) return MissingParameters();
  std::string password = host.getenv(kPasswordVariable);
  WipeOnExit wipe(password);
  if (password.empty()) return EmptyPassword();

  // Writing an empty or cut DN would register nothing usable and hide the
  // previous registration, so an underived DN ends the mode here.
  Result<std::string> server_dn = host.directory.Init();
  if (!server_dn) {
    log::Write("Failed to derive the local server DN: " + server_dn.error().text());
    return Stop(kExitFailure);
  }
  if (server_dn->empty()) {
    log::Write("Failed to derive the local server DN: the DN is empty");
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
  host.out(*address);
  log::Write(*address);
  return Stop(kExitOk);
}

ModeEnd RunDeregister(const Options& o, const Host& host) {
  std::string password = !o.admin_password.empty() ? o.admin_password : host.getenv(kPasswordVariable);
  WipeOnExit wipe(password);
  if (password.empty()) return EmptyPassword();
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

ModeEnd RunModes(const Options& o, const Host& host) {
  if (o.register_mode) {
    if (ModeEnd end = RunRegister(o, host); end.stop) return end;
  }
  if (o.search_mode) return RunSearch(host);
  if (o.deregister_mode) {
    if (ModeEnd end = RunDeregister(o, host); end.stop) return end;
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
  // The log comes first: even a request for help needs a writable log.
  if (Status opened = log::Open(host.log_path); !opened) {
    host.err("Failed to open log file. " + opened.error().text() + "\n");
    return kExitFailure;
  }
  LogSession session;
  log::MirrorTo(host.terminal);

  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::span<char* const> args;
  if (argc > 1) args = std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1));
  ParseResult parsed = ParseOptions(args);
  WipeOnExit wipe_password(parsed.options.admin_password);
  // The password was copied into parsed.options; the copy in argv is what
  // other users see in the process list. A -p the reader never reached
  // (after a plain argument, "--" or an error) shows there just the same.
  ScrubBytes(PasswordBytesAnywhere(args));

  switch (parsed.outcome) {
    case ParseResult::Outcome::kHelp:
      host.err(UsageListing(program));
      return kExitUsage;
    case ParseResult::Outcome::kError:
      host.err(parsed.error + "\n" + UsageListing(program));
      return kExitUsage;
    case ParseResult::Outcome::kOk:
      break;
  }
  ModeEnd end = RunModes(parsed.options, host);
  return end.stop ? end.status : kExitOk;
}

}  // namespace zt::cli
