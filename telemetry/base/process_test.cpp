#include "telemetry/base/process.hpp"

#include <gtest/gtest.h>

namespace zt {
namespace {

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

}  // namespace
}  // namespace zt
