// Runs another program with a fixed argument vector (posix_spawn, never a
// shell), feeds it a text on standard input, captures its standard output
// and waits for it. Standard error goes to /dev/null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "telemetry/base/error.hpp"

namespace zt {

// Largest standard output kept; a program that prints more fails the run.
inline constexpr size_t kMaxProgramOutput = 1 << 20;

// Runs `path` with `args` (not including argv[0], which is `path`), the
// environment of this process, `stdin_text` on standard input. Returns the
// whole standard output when the program exits with status 0. Errors:
// "fork/exec PATH: REASON" when it cannot start, "exit status N",
// "signal: NAME" when a signal ended it.
Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               std::string_view stdin_text);

}  // namespace zt
