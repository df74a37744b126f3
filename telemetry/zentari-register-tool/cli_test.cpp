// The command's unit tests: start-up, each mode and their combinations, run
// against a fake directory package and service manager, with the log, the
// terminal, standard output and the statuses pinned.
#include "telemetry/zentari-register-tool/cli.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "telemetry/base/log.hpp"
#include "tests/support/cli_fakes.hpp"

namespace zt::cli {
namespace {

using testing::CommandRunner;
using ::testing::InSequence;
using ::testing::Return;
using Lines = std::vector<std::string>;

const char kUsageLine[] =
    "zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>";
const char kServerDN[] = "CN=srv1,OU=servers,O=acme";
const char kAddress[] = "10.1.2.3:19000";
const Status kOk{};

Status LdapFailure() {
  return Fail(Error::Ldap(50, "LDAP Result Code 50 \"Insufficient Access Rights\": no"));
}

class Command : public ::testing::Test {
 protected:
  void ExpectRegistration() {
    EXPECT_CALL(run.directory, Init()).WillOnce(Return(Result<std::string>(kServerDN)));
    EXPECT_CALL(run.directory, ReplaceZentariContext("cn=admin,o=acme", "envpw", "o=acme", kServerDN))
        .WillOnce(Return(kOk));
  }

  CommandRunner run;
};

// ---- Start-up ----

TEST_F(Command, NoArgumentsCreatesTheLogAndLogsNothing) {
  mode_t old_mask = ::umask(027);
  int status = run.Run({});
  ::umask(old_mask);

  EXPECT_EQ(status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(run.log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the log's fixed mode, whatever the umask
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(run.out.str(), "");
  EXPECT_EQ(run.err.str(), "");
}

TEST_F(Command, AppendsToAnExistingLog) {
  std::ofstream(run.log_path) << "2024/01/02 03:04:05 earlier run\n";
  run.env["ADMIN_PASSWD"] = "pw";
  EXPECT_EQ(run.Run({"-deregister", "-u", "cn=admin,o=acme"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"earlier run", "Missing parameters", kUsageLine}));
}

TEST_F(Command, UnopenableLogEndsBeforeTheOptionsAreRead) {
  std::filesystem::path missing = run.dir() / "no-such-folder";
  run.log_path = (missing / "telemetry-zentari.log").string();

  EXPECT_EQ(run.Run({"-h"}), 1);
  EXPECT_EQ(run.err.str(), "Failed to open log file. open " + run.log_path + ": no such file or directory\n");
  EXPECT_EQ(run.out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(missing));  // folders are never created
}

// ---- Register ----

TEST_F(Command, RegisterWritesTheServerDN) {
  run.env["ADMIN_PASSWD"] = "envpw";
  ExpectRegistration();
  EXPECT_EQ(run.Run({"-register", "-u", "cn=admin,o=acme", "-c=o=acme"}), 0);
  EXPECT_EQ(run.LogLines(),
            (Lines{"zentari server  CN=srv1,OU=servers,O=acme", "Successfully added telemetry to zentari"}));
  EXPECT_EQ(run.out.str(), "");
}

TEST_F(Command, RegisterNeedsContextAndUser) {
  for (const auto& args : {std::vector<std::string>{"-register", "-u", "cn=admin"},
                           std::vector<std::string>{"-register", "-c", "o=acme", "-u="}}) {
    CommandRunner r;
    r.env["ADMIN_PASSWD"] = "envpw";
    EXPECT_EQ(r.Run(args), 1);
    EXPECT_EQ(r.LogLines(), (Lines{"Missing parameters", kUsageLine}));
  }
}

TEST_F(Command, RegisterChecksParametersBeforeThePassword) {
  EXPECT_EQ(run.Run({"-register", "-u", "cn=admin"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Missing parameters", kUsageLine}));
}

TEST_F(Command, RegisterTakesThePasswordOnlyFromTheEnvironment) {
  EXPECT_EQ(run.Run({"-register", "-u", "cn=admin", "-c", "o=acme", "-p", "given"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Error: Admin password is empty"}));
}

TEST_F(Command, RegisterStopsWhenTheServerDNCannotBeDerived) {
  run.env["ADMIN_PASSWD"] = "envpw";
  EXPECT_CALL(run.directory, Init()).WillOnce(Return(Fail(Error::Plain("open /etc/trel.conf: denied"))));
  EXPECT_EQ(run.Run({"-register", "-u", "cn=admin", "-c", "o=acme"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Failed to derive the local server DN: open /etc/trel.conf: denied"}));
}

TEST_F(Command, RegisterNeverWritesAnEmptyDN) {
  run.env["ADMIN_PASSWD"] = "envpw";
  EXPECT_CALL(run.directory, Init()).WillOnce(Return(Result<std::string>("")));
  EXPECT_EQ(run.Run({"-register", "-u", "cn=admin", "-c", "o=acme"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Failed to derive the local server DN: the DN is empty"}));
}

TEST_F(Command, RegisterReportsAFailedWrite) {
  run.env["ADMIN_PASSWD"] = "envpw";
  EXPECT_CALL(run.directory, Init()).WillOnce(Return(Result<std::string>(kServerDN)));
  EXPECT_CALL(run.directory, ReplaceZentariContext).WillOnce(Return(LdapFailure()));
  EXPECT_EQ(run.Run({"-register", "-u", "cn=admin", "-c", "o=acme"}), 1);
  EXPECT_EQ(
      run.LogLines(),
      (Lines{"zentari server  CN=srv1,OU=servers,O=acme",
             "Failed to add telemetry to zentari LDAP Result Code 50 \"Insufficient Access Rights\": no"}));
}

// ---- Search ----

TEST_F(Command, SearchPrintsTheAddressWithoutLineEnd) {
  EXPECT_CALL(run.directory, DiscoverTelemetry()).WillOnce(Return(std::string(kAddress)));
  EXPECT_EQ(run.Run({"-search"}), 0);
  EXPECT_EQ(run.out.str(), kAddress);
  EXPECT_EQ(run.LogLines(), (Lines{kAddress}));
  EXPECT_EQ(run.err.str(), "");
}

// An answer standard output did not take is no answer: the address is still
// logged as always, then why it was lost, and the status is 1.
TEST_F(Command, SearchWhoseAnswerCannotBeWrittenEndsWithOne) {
  run.out_failure = "no space left on device";
  EXPECT_CALL(run.directory, DiscoverTelemetry()).WillOnce(Return(std::string(kAddress)));
  EXPECT_EQ(run.Run({"-search"}), 1);
  EXPECT_EQ(run.out.str(), "");
  EXPECT_EQ(run.err.str(), "");
  EXPECT_EQ(
      run.LogLines(),
      (Lines{kAddress,
             "Failed to write the telemetry server address to standard output: no space left on device"}));
}

// The version line too: a caller that reads it must not take a lost one for
// an answer. No log is opened for it, so standard error says why.
TEST_F(Command, VersionThatCannotBeWrittenEndsWithOne) {
  run.out_failure = "broken pipe";
  EXPECT_EQ(run.Run({"-version"}), 1);
  EXPECT_EQ(run.out.str(), "");
  EXPECT_EQ(run.err.str(), "Failed to write the version to standard output: broken pipe\n");
  EXPECT_TRUE(run.LogLines().empty());
}

TEST_F(Command, SearchFailureEndsWithOneAndWritesNothing) {
  EXPECT_CALL(run.directory, DiscoverTelemetry()).WillOnce(Return(Fail(Error::Plain("no config"))));
  EXPECT_EQ(run.Run({"-search"}), 1);
  EXPECT_EQ(run.out.str(), "");
  EXPECT_EQ(run.err.str(), "");
  EXPECT_TRUE(run.LogLines().empty());
}

TEST_F(Command, SearchWithoutAddressEndsWithTwo) {
  EXPECT_CALL(run.directory, DiscoverTelemetry()).WillOnce(Return(std::string()));
  EXPECT_EQ(run.Run({"-search"}), 2);
  EXPECT_EQ(run.out.str(), "");
  EXPECT_TRUE(run.LogLines().empty());
}

// ---- The environment's password ----

// Read once as the run starts, in every mode and before the options are
// known, whether or not the mode uses it: the program's reading takes it
// out of the environment, where root could read it for the whole run.
TEST_F(Command, ThePasswordIsTakenFromTheEnvironmentOnceInEveryMode) {
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"-search"},
      {"-deregister", "-u", "cn=admin", "-c", "o=acme", "-p", "optpw"},
      {"-register", "-c", "o=acme"},
      {"-version"},
      {"-h"},
      {"-psecret"},
      {"-register", "-u", "cn=admin,o=acme", "-c", "o=acme", "-deregister"},
  };
  for (const auto& args : runs) {
    CommandRunner r;
    r.env["ADMIN_PASSWD"] = "envpw";
    EXPECT_CALL(r.directory, DiscoverTelemetry()).WillRepeatedly(Return(std::string(kAddress)));
    EXPECT_CALL(r.directory, DeleteZentariContext).WillRepeatedly(Return(kOk));
    EXPECT_CALL(r.directory, Init()).WillRepeatedly(Return(Result<std::string>(kServerDN)));
    EXPECT_CALL(r.directory, ReplaceZentariContext).WillRepeatedly(Return(kOk));
    EXPECT_CALL(r.services, DisableTelemetryService()).WillRepeatedly(Return(kOk));
    (void)r.Run(args);
    EXPECT_EQ(r.lookups("ADMIN_PASSWD"), 1) << ::testing::PrintToString(args);
  }
}

// ---- Deregister ----

TEST_F(Command, DeregisterWithOptionPasswordUsesTheOptionOverTheEnvironment) {
  run.env["ADMIN_PASSWD"] = "envpw";
  {
    InSequence order;
    EXPECT_CALL(run.directory, DeleteZentariContext("cn=admin", "optpw", "o=acme")).WillOnce(Return(kOk));
    EXPECT_CALL(run.services, DisableTelemetryService()).WillOnce(Return(kOk));
  }
  EXPECT_EQ(run.Run({"-deregister", "-u", "cn=admin", "-c", "o=acme", "-p", "optpw"}), 0);
  EXPECT_EQ(run.LogLines(), (Lines{"Successfully deregistered KVX telmetry server."}));
}

TEST_F(Command, DeregisterFallsBackToTheEnvironmentPassword) {
  run.env["ADMIN_PASSWD"] = "envpw";
  EXPECT_CALL(run.directory, DeleteZentariContext("cn=admin", "envpw", "o=acme")).WillOnce(Return(kOk));
  EXPECT_CALL(run.services, DisableTelemetryService()).WillOnce(Return(kOk));
  EXPECT_EQ(run.Run({"-deregister", "-u", "cn=admin", "-c", "o=acme", "-p="}), 0);
}

TEST_F(Command, DeregisterChecksThePasswordBeforeTheParameters) {
  EXPECT_EQ(run.Run({"-deregister", "-u", "cn=admin"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Error: Admin password is empty"}));
}

TEST_F(Command, DeregisterNeedsContextAndUser) {
  EXPECT_EQ(run.Run({"-deregister", "-c", "o=acme", "-p", "pw"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Missing parameters", kUsageLine}));
}

TEST_F(Command, DeregisterReportsAFailedRemovalAndLeavesTheServiceAlone) {
  EXPECT_CALL(run.directory, DeleteZentariContext).WillOnce(Return(LdapFailure()));
  EXPECT_EQ(run.Run({"-deregister", "-u", "cn=admin", "-c", "o=acme", "-p", "pw"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Failed to deregister telemetry server."}));
}

TEST_F(Command, DeregisterIgnoresAFailedServiceDisable) {
  EXPECT_CALL(run.directory, DeleteZentariContext).WillOnce(Return(kOk));
  EXPECT_CALL(run.services, DisableTelemetryService()).WillOnce(Return(Fail(Error::Plain("exit status 1"))));
  EXPECT_EQ(run.Run({"-deregister", "-u", "cn=admin", "-c", "o=acme", "-p", "pw"}), 0);
  EXPECT_EQ(run.LogLines(), (Lines{"Failed to disable telemetry server service. Retry.",
                                   "Successfully deregistered KVX telmetry server."}));
}

// ---- Several modes: always register, search, deregister ----

TEST_F(Command, RegisterRunsBeforeSearchAndSearchDecidesTheStatus) {
  run.env["ADMIN_PASSWD"] = "envpw";
  {
    InSequence order;
    ExpectRegistration();
    EXPECT_CALL(run.directory, DiscoverTelemetry()).WillOnce(Return(std::string()));
  }
  EXPECT_EQ(run.Run({"-search", "-u", "cn=admin,o=acme", "-c", "o=acme", "-register"}), 2);
  EXPECT_EQ(run.LogLines(),
            (Lines{"zentari server  CN=srv1,OU=servers,O=acme", "Successfully added telemetry to zentari"}));
}

TEST_F(Command, FailedRegistrationEndsBeforeSearch) {
  EXPECT_EQ(run.Run({"-search", "-register"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Missing parameters", kUsageLine}));
}

TEST_F(Command, RegisterThenDeregisterRunsBoth) {
  run.env["ADMIN_PASSWD"] = "envpw";
  {
    InSequence order;
    ExpectRegistration();
    EXPECT_CALL(run.directory, DeleteZentariContext("cn=admin,o=acme", "envpw", "o=acme"))
        .WillOnce(Return(kOk));
    EXPECT_CALL(run.services, DisableTelemetryService()).WillOnce(Return(kOk));
  }
  EXPECT_EQ(run.Run({"-deregister", "-register", "-u", "cn=admin,o=acme", "-c", "o=acme"}), 0);
  EXPECT_EQ(run.LogLines(),
            (Lines{"zentari server  CN=srv1,OU=servers,O=acme", "Successfully added telemetry to zentari",
                   "Successfully deregistered KVX telmetry server."}));
  // Read once for both modes: the program's reading takes the value out of
  // the environment, and a second read would find it empty.
  EXPECT_EQ(run.lookups("ADMIN_PASSWD"), 1);
}

TEST_F(Command, SearchEndsTheRunBeforeDeregister) {
  EXPECT_CALL(run.directory, DiscoverTelemetry()).WillOnce(Return(std::string(kAddress)));
  EXPECT_EQ(run.Run({"-deregister", "-search", "-u", "cn=admin", "-c", "o=acme", "-p", "pw"}), 0);
  EXPECT_EQ(run.out.str(), kAddress);
  EXPECT_EQ(run.LogLines(), (Lines{kAddress}));
}

TEST_F(Command, PlainArgumentStopsOptionsSoOnlyRegisterRuns) {
  EXPECT_EQ(run.Run({"-register", "x", "-search"}), 1);  // no search call is allowed by the strict fake
  EXPECT_EQ(run.LogLines(), (Lines{"Missing parameters", kUsageLine}));
}

// ---- A person at a terminal ----

// Each run twice: with standard error on a terminal, which then shows every
// log entry without its stamp (and the reason of a search failure that logs
// nothing), and through a pipe, where nothing but the log changes. The log
// holds the same either way, and no password shows anywhere.
TEST(CommandOnATerminal, ShowsTheLogLiveAndLeavesTheLogAsItIs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(CommandRunner&)> expect;
    int status;
    Lines log;
    std::string terminal;
  } cases[] = {
      {"a failed registration",
       {"-register", "-u", "cn=admin", "-c", "o=acme"},
       [](CommandRunner& r) {
         EXPECT_CALL(r.directory, Init()).WillOnce(Return(Result<std::string>(kServerDN)));
         EXPECT_CALL(r.directory, ReplaceZentariContext).WillOnce([] {
           log::Write("Bind failed for user: cn=admin, err: LDAP Result Code 49 \"Invalid Credentials\": ");
           return Status(Fail(Error::Ldap(49, "LDAP Result Code 49 \"Invalid Credentials\": ")));
         });
       },
       1,
       {"zentari server  CN=srv1,OU=servers,O=acme",
        "Bind failed for user: cn=admin, err: LDAP Result Code 49 \"Invalid Credentials\": ",
        "Failed to add telemetry to zentari LDAP Result Code 49 \"Invalid Credentials\": "},
       "zentari server  CN=srv1,OU=servers,O=acme\n"
       "Bind failed for user: cn=admin, err: LDAP Result Code 49 \"Invalid Credentials\": \n"
       "Failed to add telemetry to zentari LDAP Result Code 49 \"Invalid Credentials\": \n"},
      {"missing parameters",
       {"-deregister", "-c", "o=acme"},
       [](CommandRunner&) {},
       1,
       {"Missing parameters", kUsageLine},
       "Missing parameters\n" + std::string(kUsageLine) + "\n"},
      {"a search failure that logs nothing",
       {"-search"},
       [](CommandRunner& r) {
         EXPECT_CALL(r.directory, DiscoverTelemetry())
             .WillOnce(Return(Fail(Error::Plain(
                 "Failed to get server FDN from trel.conf, file open error = open /etc/trel.conf: no such file "
                 "or directory"))));
       },
       1,
       {},
       "Failed to get server FDN from trel.conf, file open error = open /etc/trel.conf: no such file or "
       "directory\n"},
      {"a search failure the package logged",
       {"-search"},
       [](CommandRunner& r) {
         EXPECT_CALL(r.directory, DiscoverTelemetry()).WillOnce([] {
           log::Write("Error getting ldap connection  refused");
           return Result<std::string>(Fail(Logged(Error::Plain("refused"))));
         });
       },
       1,
       {"Error getting ldap connection  refused"},
       "Error getting ldap connection  refused\n"},
      {"a search that finds the address",
       {"-search"},
       [](CommandRunner& r) {
         EXPECT_CALL(r.directory, DiscoverTelemetry()).WillOnce(Return(std::string(kAddress)));
       },
       0,
       {kAddress},
       std::string(kAddress) + "\n"},
  };
  for (const auto& c : cases) {
    for (bool on_terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on_terminal ? ", on a terminal" : ", through a pipe"));
      CommandRunner r;
      r.env["ADMIN_PASSWD"] = "envpw";
      r.AttachTerminal();
      if (!on_terminal) {  // the file stays, to show that nothing reaches it
        ::close(r.terminal);
        r.terminal = -1;
      }
      c.expect(r);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-p", "optpw"});
      EXPECT_EQ(r.Run(args), c.status);
      EXPECT_EQ(r.LogLines(), c.log);
      EXPECT_EQ(r.err.str(), "");
      EXPECT_EQ(r.Terminal(), on_terminal ? c.terminal : "");
      EXPECT_EQ(r.Terminal().find("pw"), std::string::npos);
    }
  }
}

// What the log does not say, the terminal does, in one line each: a run
// that did nothing, and where a mode reads the password it found empty.
// Through a pipe nothing of it shows, and the log is the same either way.
TEST(CommandOnATerminal, TellsWhatTheLogCannotSay) {
  const std::string no_mode =
      "No mode given, nothing done: -register, -search or -deregister selects one (-h lists the options)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* password;  // ADMIN_PASSWD, unset when null
    int status;
    Lines log;
    std::string terminal;
  } cases[] = {
      {"no arguments", {}, nullptr, 0, {}, no_mode + "\n"},
      {"a mode without its dash",
       {"register", "-u", "cn=admin", "-c", "o=acme"},
       "envpw",
       0,
       {},
       no_mode + "; options end at \"register\", the first argument that is not one\n"},
      {"a mode after \"--\"",
       {"--", "-search"},
       nullptr,
       0,
       {},
       no_mode + "; options end at \"--\", the first argument that is not one\n"},
      {"modes switched off", {"-register=false", "-c", "o=acme"}, nullptr, 0, {}, no_mode + "\n"},
      {"registration with -p and no ADMIN_PASSWD",
       {"-register", "-u", "cn=admin", "-c", "o=acme", "-p", "optpw"},
       nullptr,
       1,
       {"Error: Admin password is empty"},
       "Error: Admin password is empty\nRegistration reads the password only from ADMIN_PASSWD, never from -p: read "
       "-rs ADMIN_PASSWD && export ADMIN_PASSWD, then leave -p out\n"},
      {"registration with an empty ADMIN_PASSWD",
       {"-register", "-u", "cn=admin", "-c", "o=acme"},
       "",
       1,
       {"Error: Admin password is empty"},
       "Error: Admin password is empty\nRegistration reads the password from ADMIN_PASSWD: read -rs ADMIN_PASSWD && "
       "export ADMIN_PASSWD\n"},
      {"deregistration without a password",
       {"-deregister", "-u", "cn=admin", "-c", "o=acme"},
       nullptr,
       1,
       {"Error: Admin password is empty"},
       "Error: Admin password is empty\nDeregistration reads the password from -p or, without it, from "
       "ADMIN_PASSWD\n"},
  };
  for (const auto& c : cases) {
    for (bool on_terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on_terminal ? ", on a terminal" : ", through a pipe"));
      CommandRunner r;  // strict fakes: none of these runs reaches the directory
      if (c.password != nullptr) r.env["ADMIN_PASSWD"] = c.password;
      r.AttachTerminal();
      if (!on_terminal) {
        ::close(r.terminal);
        r.terminal = -1;
      }
      EXPECT_EQ(r.Run(c.args), c.status);
      EXPECT_EQ(r.LogLines(), c.log);
      EXPECT_EQ(r.out.str(), "");
      EXPECT_EQ(r.err.str(), "");
      EXPECT_EQ(r.Terminal(), on_terminal ? c.terminal : "");
      EXPECT_EQ(r.Terminal().find("optpw"), std::string::npos);
    }
  }
}

// The locale variables as a test sets them, and as they were once it ends.
class LocaleVariables {
 public:
  LocaleVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~LocaleVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  LocaleVariables(const LocaleVariables&) = delete;
  LocaleVariables& operator=(const LocaleVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A terminal whose locale is not UTF-8 takes each byte above 0x7E on its
// own, and there the second byte of a letter may be a C1 control: it sees
// ASCII alone, while the log keeps the entry in UTF-8. The locale is read
// as the C library reads it: LC_ALL over LC_CTYPE over LANG, and a locale
// not installed (as en_US.ISO-8859-1 may be) is "C".
TEST(CommandOnATerminal, ShowsOnlyAsciiWhenTheLocaleIsNotUtf8) {
  const std::string entry =
      "Bind failed, err: x\xc4\x9d"
      "0;TITLE\xc4\x9c \xc4\x9b"
      "2J";
  const std::string ascii = "Bind failed, err: x\\xc4\\x9d0;TITLE\\xc4\\x9c \\xc4\\x9b2J\n";
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    std::string terminal;
  } cases[] = {
      {{{"LC_ALL", "C"}}, ascii},
      {{{"LANG", "en_US.ISO-8859-1"}}, ascii},
      {{{"LANG", "C.UTF-8"}, {"LC_CTYPE", "POSIX"}}, ascii},
      {{}, ascii},
      {{{"LANG", "C.UTF-8"}}, entry + "\n"},
      {{{"LANG", "POSIX"}, {"LC_ALL", "C.UTF-8"}}, entry + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.variables));
    LocaleVariables locale;
    for (const auto& [name, value] : c.variables) ::setenv(name, value, 1);
    CommandRunner r;
    r.AttachTerminal();
    EXPECT_CALL(r.directory, DiscoverTelemetry()).WillOnce([&] {
      log::Write(entry);
      return Result<std::string>(Fail(Logged(Error::Plain("refused"))));
    });
    EXPECT_EQ(r.Run({"-search"}), 1);
    EXPECT_EQ(r.Terminal(), c.terminal);
    EXPECT_EQ(r.LogLines(), (Lines{entry}));
  }
}

// A user other than root, refused the log's folder, is told at a terminal to
// run the command as root; through a pipe only the old message comes. Run in
// a child that is such a user (nobody, when the test runs as root).
TEST(CommandOnATerminal, TellsAUserOtherThanRootToRunAsRoot) {
  for (bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "on a terminal" : "through a pipe");
    CommandRunner r;
    const std::filesystem::path folder = r.dir() / "log";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    r.log_path = (folder / "telemetry-zentari.log").string();
    r.AttachTerminal();
    if (!on_terminal) {
      ::close(r.terminal);
      r.terminal = -1;
    }
    int err_pipe[2];  // the child's standard error, for the parent to read
    ASSERT_EQ(::pipe(err_pipe), 0);
    (void)std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::geteuid() == 0 &&
          (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
        ::_exit(99);
      const int status = r.Run({"-search"});
      const std::string err = r.err.str();
      if (::write(err_pipe[1], err.data(), err.size()) != static_cast<ssize_t>(err.size())) ::_exit(98);
      ::_exit(status);
    }
    ::close(err_pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string err(4096, '\0');
    const ssize_t got = ::read(err_pipe[0], err.data(), err.size());
    err.resize(got > 0 ? static_cast<size_t>(got) : 0);
    ::close(err_pipe[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "Failed to open log file. open " + r.log_path + ": permission denied\n");
    EXPECT_EQ(r.Terminal(),
              on_terminal ? "Run it as root (sudo): only root may write the log in " + folder.string() + "/\n"
                          : "");
  }
}

// ---- The password in the process list ----

TEST_F(Command, PasswordIsScrubbedFromArgvAndStillUsed) {
  EXPECT_CALL(run.directory, DeleteZentariContext("cn=admin", "s3cret", "o=acme")).WillOnce(Return(kOk));
  EXPECT_CALL(run.services, DisableTelemetryService()).WillOnce(Return(kOk));
  EXPECT_EQ(run.Run({"-deregister", "-p=first", "-u", "cn=admin", "-c", "o=acme", "--p", "s3cret"}), 0);
  const testing::ArgVector& argv = *run.last_argv;
  EXPECT_EQ(argv.at(2), "-p=xxxxx");
  EXPECT_EQ(argv.at(7), "--p");
  EXPECT_EQ(argv.at(8), "xxxxxx");
  EXPECT_EQ(argv.at(4), "cn=admin");
}

TEST_F(Command, PasswordAfterAPlainArgumentIsScrubbedThoughNeverRead) {
  // Reading stops at "x": -p is not read, the password is empty.
  EXPECT_EQ(run.Run({"-deregister", "-u", "cn=admin", "-c", "o=acme", "x", "-p", "s3cret"}), 1);
  EXPECT_EQ(run.LogLines(), (Lines{"Error: Admin password is empty"}));
  EXPECT_EQ(run.last_argv->at(6), "x");
  EXPECT_EQ(run.last_argv->at(8), "xxxxxx");
}

// ---- The real service manager, played by small scripts ----

class ServiceManagerProgram : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::filesystem::path path = run.dir() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::string Read(const std::string& name) {
    std::ifstream in(run.dir() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  CommandRunner run;  // for its temporary folder
};

TEST_F(ServiceManagerProgram, RunsDisableWithTheUnitAndEmptyInput) {
  std::string calls = (run.dir() / "calls").string();
  std::string prog = Script("systemctl", "echo \"$#:$1:$2\" > " + calls + "\ncat >> " + calls +
                                             "\necho noise; echo more >&2\nexit 0\n");
  ProgramServiceManager manager(prog, "kvx-telemetry.service");
  EXPECT_TRUE(manager.DisableTelemetryService().has_value());
  EXPECT_EQ(Read("calls"), "2:disable:kvx-telemetry.service\n");
}

TEST_F(ServiceManagerProgram, FailsOnNonZeroStatusOrWhenItCannotStart) {
  ProgramServiceManager failing(Script("systemctl", "exit 3\n"), "kvx-telemetry.service");
  Status status = failing.DisableTelemetryService();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "exit status 3");

  ProgramServiceManager missing((run.dir() / "absent").string(), "kvx-telemetry.service");
  EXPECT_FALSE(missing.DisableTelemetryService().has_value());
}

TEST_F(ServiceManagerProgram, DoesNotHandTheAdministratorPasswordOn) {
  WithholdFromChildren(kPasswordVariable);  // as Run does first
  ::setenv("ADMIN_PASSWD", "zt-admin-secret", 1);
  std::string env = (run.dir() / "env").string();
  ProgramServiceManager manager(Script("systemctl", "env > " + env + "\n"), "kvx-telemetry.service");
  Status status = manager.DisableTelemetryService();
  ::unsetenv("ADMIN_PASSWD");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  std::string seen = Read("env");
  EXPECT_NE(seen.find("PATH="), std::string::npos);  // the rest of the environment is there
  EXPECT_EQ(seen.find("zt-admin-secret"), std::string::npos) << seen;
}

TEST_F(ServiceManagerProgram, OneThatHangsIsEndedAtItsDeadline) {
  std::string pid_file = (run.dir() / "pid").string();
  ProgramServiceManager hung(Script("systemctl", "echo $$ > " + pid_file + "\nexec sleep 1000\n"),
                             "kvx-telemetry.service", std::chrono::seconds(1));
  Status status = hung.DisableTelemetryService();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), (run.dir() / "systemctl").string() + ": timed out after 1s");
  pid_t pid = std::stoi(Read("pid"));
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

}  // namespace
}  // namespace zt::cli
