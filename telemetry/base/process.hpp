// Runs another program with a fixed argument vector (posix_spawn, never a
// shell), feeds it a text on standard input, captures its standard output
// and waits for it. Standard error goes to /dev/null.
//
// A child gets nothing of this process it was not given: only descriptors
// 0, 1 and 2, an empty signal mask and default signal dispositions, and an
// environment without this process's secrets. It runs in a process group of
// its own and under a deadline, after which the whole group is ended
// (SIGTERM, a grace, SIGKILL) and the child reaped; anything the child leaves
// running in its group when it exits is killed as well, so that no
// descendant outlives the call and none can hold the output open.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/base/error.hpp"

namespace zt {

// Largest standard output kept; a program that prints more fails the run.
inline constexpr size_t kMaxProgramOutput = 1 << 20;

// The programs this tool runs (the credential tool, the service manager)
// answer in well under a second. The deadline lies above the 25 seconds
// after which the service manager gives up on its own bus call, so that a
// slow service manager reports its own failure before we end it.
inline constexpr std::chrono::milliseconds kProgramDeadline = std::chrono::seconds(30);
// Between SIGTERM and SIGKILL: time for a program to end cleanly.
inline constexpr std::chrono::milliseconds kProgramKillGrace = std::chrono::seconds(2);

// Names an environment variable that holds a secret of this process: no child
// started afterwards is given it. The program names its own at start, before
// any child runs.
void WithholdFromChildren(std::string name);
// The names given so far.
std::vector<std::string_view> WithheldVariables();

// This process's environment as NAME=value entries, less the named variables.
std::vector<std::string> EnvironmentWithout(std::span<const std::string_view> names);

struct ChildSettings {
  // Everything the child finds in its environment. Without it, this
  // process's environment less the withheld variables, as it stands when the
  // child starts.
  std::optional<std::vector<std::string>> environment;
  std::chrono::milliseconds deadline = kProgramDeadline;
  std::chrono::milliseconds kill_grace = kProgramKillGrace;
};

// Runs `path` with `args` (not including argv[0], which is `path`) and
// `stdin_text` on standard input. Returns the whole standard output when the
// program exits with status 0; output that arrives after it exited (from
// something it left running) is not waited for. Errors:
// "fork/exec PATH: REASON" when it cannot start, "PATH: timed out after 30s"
// when the deadline passed, "exit status N", "signal: NAME" when a signal
// ended it.
Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               std::string_view stdin_text, const ChildSettings& settings = {});

// Opens /dev/null on each of descriptors 0, 1 and 2 that this process was
// started without. Otherwise the next file it opens takes that number: a log
// opened as descriptor 1 would receive what is printed, a socket opened as
// descriptor 2 the terminal's messages. False when /dev/null cannot be opened.
bool OpenStandardDescriptors();

}  // namespace zt
