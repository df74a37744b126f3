// RunProgram and the environment, descriptors, signals, deadline and
// descendants of a child; the standard descriptors at start.
#include "telemetry/base/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zt {
namespace {

using std::chrono::milliseconds;

const std::string kSh = "/bin/sh";

TEST(RunProgram, PassesArgumentsVerbatimAndCapturesStdout) {
  // The arguments reach the program as they are: no shell splits or expands them.
  auto out = RunProgram("/bin/echo", {"a b", "$HOME", "*"}, "");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "a b $HOME *\n");
}

TEST(RunProgram, FeedsStdinThenEndOfInput) {
  auto out = RunProgram(kSh, {"-c", "cat; echo; echo end"}, "dummy reader");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "dummy reader\nend\n");
}

TEST(RunProgram, StderrIsDiscarded) {
  auto out = RunProgram(kSh, {"-c", "echo noise >&2; printf out"}, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "out");
}

TEST(RunProgram, ProgramThatIgnoresItsInputStillWorks) {
  auto out = RunProgram(kSh, {"-c", "exec 0<&-; printf ok"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "ok");
}

TEST(RunProgram, Failures) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {kSh, {"-c", "printf partial; exit 3"}, "exit status 3"},
      {kSh, {"-c", "kill -KILL $$"}, "signal: killed"},
      {kSh, {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"/nonexistent/tool", {}, "fork/exec /nonexistent/tool: no such file or directory"},
      {kSh, {"-c", "head -c 2000000 /dev/zero"}, "output exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto out = RunProgram(c.path, c.args, "");
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().text(), c.error);
  }
}

// ---- What a child gets of this process ----

// Sets environment variables for one test and removes them again.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) : vars_(vars) {
    for (const auto& [name, value] : vars_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : vars_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(RunProgram, ChildEnvironmentLacksTheAdministratorPasswordAndKeepsTheRest) {
  WithholdFromChildren("ADMIN_PASSWD");
  ScopedEnv env(
      {{"ADMIN_PASSWD", "zt-admin-secret"}, {"ZT_PROCESS_TEST", "kept"}, {"ADMIN_PASSWD_X", "other"}});
  auto out = RunProgram("/usr/bin/env", {}, "");
  ASSERT_TRUE(out) << out.error().text();
  std::vector<std::string> lines = Lines(*out);
  EXPECT_TRUE(Contains(lines, "ZT_PROCESS_TEST=kept"));
  EXPECT_TRUE(Contains(lines, "ADMIN_PASSWD_X=other"));  // only the exact name is withheld
  EXPECT_EQ(out->find("zt-admin-secret"), std::string::npos) << *out;
}

TEST(RunProgram, GivenEnvironmentIsAllTheChildGets) {
  ScopedEnv env({{"ZT_PROCESS_TEST", "not passed"}});
  ChildSettings settings;
  settings.environment = {"ONLY=this"};
  auto out = RunProgram("/usr/bin/env", {}, "", settings);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "ONLY=this\n");
}

// A default ChildSettings holds no copy of the environment: the child gets
// the environment as it stands when it starts.
TEST(RunProgram, DefaultEnvironmentIsTakenWhenTheChildStarts) {
  ChildSettings settings;
  ScopedEnv env({{"ZT_PROCESS_LATE", "set after the settings"}});
  auto out = RunProgram("/usr/bin/env", {}, "", settings);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_NE(out->find("ZT_PROCESS_LATE=set after the settings\n"), std::string::npos) << *out;
}

TEST(EnvironmentWithout, DropsExactlyTheNamedVariables) {
  ScopedEnv env({{"ZT_A", "1"}, {"ZT_AB", "2"}, {"ZT_B", "x=y"}});
  const std::string_view names[] = {"ZT_A", "ZT_B"};
  std::vector<std::string> kept = EnvironmentWithout(names);
  EXPECT_TRUE(Contains(kept, "ZT_AB=2"));
  EXPECT_FALSE(Contains(kept, "ZT_A=1"));
  EXPECT_FALSE(Contains(kept, "ZT_B=x=y"));
  EXPECT_EQ(kept.size() + 2, EnvironmentWithout({}).size());
}

TEST(RunProgram, ChildSeesOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC, as a careless library might.
  int low = ::open("/dev/null", O_RDONLY);
  int fd = ::fcntl(low, F_DUPFD, 100);
  ::close(low);
  ASSERT_GE(fd, 100);
  auto out = RunProgram("/bin/ls", {"/proc/self/fd"}, "");
  ::close(fd);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "0\n1\n2\n3\n");  // 3: the folder ls itself is reading
}

// The fields of /proc/self/stat after the command name, which may hold spaces.
std::vector<std::string> StatFields(const std::string& stat_line) {
  std::istringstream in(stat_line.substr(stat_line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// A signal set of /proc/PID/status ("SigBlk:\t0000000000000800"), bit N-1
// standing for signal N.
uint64_t SignalSet(const std::vector<std::string>& status_lines, const std::string& name) {
  for (const std::string& line : status_lines)
    if (line.starts_with(name + ":\t")) return std::stoull(line.substr(name.size() + 2), nullptr, 16);
  ADD_FAILURE() << "no " << name << " line";
  return ~0ull;
}
constexpr uint64_t kStandardSignals = (1ull << 31) - 1;  // signals 1 to 31

TEST(RunProgram, ChildHasEmptyMaskDefaultDispositionsAndItsOwnProcessGroup) {
  sigset_t usr1, saved_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &saved_mask);
  struct sigaction ignore {
  }, saved_usr2{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &saved_usr2);

  auto out = RunProgram("/bin/cat", {"/proc/self/stat", "/proc/self/status"}, "");
  ::sigaction(SIGUSR2, &saved_usr2, nullptr);
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  ASSERT_TRUE(out) << out.error().text();

  std::vector<std::string> lines = Lines(*out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(SignalSet(lines, "SigBlk"), 0u) << *out;
  // The C library may leave its own real-time signals (32, 33) ignored.
  EXPECT_EQ(SignalSet(lines, "SigIgn") & kStandardSignals, 0u) << *out;
  std::string pid = lines[0].substr(0, lines[0].find(' '));
  std::vector<std::string> stat = StatFields(lines[0]);  // state, ppid, pgrp, ...
  ASSERT_GE(stat.size(), 3u);
  EXPECT_EQ(stat[2], pid);  // leader of a group of its own
  EXPECT_NE(stat[2], std::to_string(::getpgrp()));
}

// ---- Deadlines, and nothing left behind ----

// A folder for the PIDs the test programs write, and this test as the
// reaper of their orphans, so that it can see how they ended.
class Descendants : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  std::string PidFile() const { return dir_.Path("pids"); }

  // The PIDs the program wrote, once it has written them.
  std::vector<pid_t> Pids() const {
    std::ifstream in(PidFile());
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }

  // Waits a while for an orphan that was handed to us to end; returns how
  // it ended, or -1 when it is still running.
  static int ReapOrphan(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0) return -2;  // not ours: already reaped by someone else
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  zt::testing::TempDir dir_;
};

TEST_F(Descendants, DeadlineEndsAHungChildAndTheGrandchildHoldingItsOutput) {
  // Both ignore SIGTERM, so only the SIGKILL after the grace ends them; the
  // grandchild keeps the output pipe open.
  std::string script = "trap '' TERM; sleep 1000 & echo $$ $! > " + PidFile() + "; wait";
  ChildSettings settings;
  settings.deadline = milliseconds(1000);
  settings.kill_grace = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto out = RunProgram(kSh, {"-c", script}, "", settings);
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "/bin/sh: timed out after 1s");
  EXPECT_LT(took, std::chrono::seconds(10));  // ended, not waited out
  std::vector<pid_t> pids = Pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(Gone(pids[0]));  // the child, reaped by RunProgram
  int grandchild = ReapOrphan(pids[1]);
  ASSERT_GE(grandchild, 0) << "the grandchild still runs";
  EXPECT_TRUE(WIFSIGNALED(grandchild) && WTERMSIG(grandchild) == SIGKILL);
  EXPECT_TRUE(Gone(pids[1]));
}

TEST_F(Descendants, AChildThatEndsOnSigtermIsNotKept) {
  ChildSettings settings;
  settings.deadline = milliseconds(1500);
  auto out = RunProgram(kSh, {"-c", "echo $$ > " + PidFile() + "; exec sleep 1000"}, "", settings);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "/bin/sh: timed out after 1500ms");
  ASSERT_EQ(Pids().size(), 1u);
  EXPECT_TRUE(Gone(Pids()[0]));
}

TEST_F(Descendants, AnswerIsNotHeldBackByWhatTheChildLeftRunning) {
  // The child answers and exits; its background grandchild keeps the output
  // open. Waiting for the end of the output would run into the deadline.
  std::string script = "sleep 1000 & echo $! > " + PidFile() + "; printf answer";
  ChildSettings settings;
  settings.deadline = std::chrono::seconds(20);
  auto out = RunProgram(kSh, {"-c", script}, "", settings);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "answer");
  ASSERT_EQ(Pids().size(), 1u);
  int grandchild = ReapOrphan(Pids()[0]);
  ASSERT_GE(grandchild, 0) << "the grandchild still runs";
  EXPECT_TRUE(WIFSIGNALED(grandchild) && WTERMSIG(grandchild) == SIGKILL);
}

TEST_F(Descendants, TerminationOfThisProcessEndsTheChildFirst) {
  // The child's group does not get what a terminal sends to ours; a run
  // ended by SIGTERM must not leave the child behind.
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    (void)RunProgram(kSh, {"-c", "echo $$ > " + PidFile() + "; exec sleep 1000"}, "");
    ::_exit(3);  // not reached: the signal ends the runner
  }
  for (int i = 0; i < 500 && Pids().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(Pids().size(), 1u);
  ::kill(runner, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(Gone(Pids()[0]));
}

// Run in a child, which closes `closed` first: each standard descriptor is
// then open, on /dev/null where it had been closed, and a file opened next
// gets a number above them. The exit status names the first check failed.
int StandardDescriptorsAfterClosing(std::vector<int> closed) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct stat null_device {};
    if (::stat("/dev/null", &null_device) != 0) ::_exit(10);
    for (int fd : closed) ::close(fd);
    if (!OpenStandardDescriptors()) ::_exit(11);
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat seen {};
      if (::fstat(fd, &seen) != 0) ::_exit(20 + fd);
      bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
      if (was_closed && seen.st_rdev != null_device.st_rdev) ::_exit(30 + fd);
    }
    int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next > 2 ? 0 : 12);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(OpenStandardDescriptors, FillsEveryClosedOneWithDevNull) {
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{}, {1}, {0, 2}, {0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    EXPECT_EQ(StandardDescriptorsAfterClosing(closed), 0);
  }
}

}  // namespace
}  // namespace zt
