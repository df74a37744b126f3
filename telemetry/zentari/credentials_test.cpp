// The proxy credentials: the credential tool is a small shell script that
// records each call, so the cases show what is run, with which input, and
// what becomes of its output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/zentari/credentials.hpp"
#include "tests/support/temp_dir.hpp"

namespace zt::zentari {
namespace {

struct ToolCase {
  const char* title;
  const char* on_username;  // shell commands run for "username"
  const char* on_password;  // shell commands run for "password"
  std::string user;
  std::string password;
  std::string error;  // expected error text, empty for success
  std::vector<std::string> calls;
};

// One case per line pair: title, the commands for "username" and for
// "password", then the user, password, error and calls expected.
// clang-format off
const ToolCase kCases[] = {
    {"user and password", "printf 'cn=proxy,o=acme\\n'", "printf 'secret\\n'",
     "cn=proxy,o=acme", "secret", "", {"username", "password"}},
    {"tabs and line feeds go wherever they stand", "printf '\\tcn=proxy,\\no=acme\\n\\n'",
     "printf 'se\\tcr\\net\\t\\n'",
     "cn=proxy,o=acme", "secret", "", {"username", "password"}},
    {"other white space stays", "printf ' cn=proxy \\r\\n'", "printf 'a b\\r\\n'",
     " cn=proxy \r", "a b\r", "", {"username", "password"}},
    {"no user: the tool is not run again", ":", "printf 'secret\\n'",
     "", "", "", {"username"}},
    {"no password", "printf 'cn=proxy\\n'", ":",
     "cn=proxy", "", "", {"username", "password"}},
    {"a line feed alone is a user and asks for the password", "printf '\\n'", "printf 'secret'",
     "", "secret", "", {"username", "password"}},
    {"error output is not the value", "printf 'cn=proxy'; echo noise >&2", "printf 'pw'; echo noise >&2",
     "cn=proxy", "pw", "", {"username", "password"}},
    {"username fails", "printf 'cn=proxy'; exit 1", "printf 'secret'",
     "", "", "username: exit status 1", {"username"}},
    {"password fails", "printf 'cn=proxy'", "printf 'secret'; exit 3",
     "", "", "password: exit status 3", {"username", "password"}},
    {"killed by a signal", "kill -KILL $$", "printf 'secret'",
     "", "", "username: signal: killed", {"username"}},
};
// clang-format on

class CredentialToolTest : public ::testing::Test {
 protected:
  // A tool that appends its argument to "calls", saves its standard input
  // as "stdin-<argument>", then runs the case's commands.
  std::string WriteTool(const std::string& on_username, const std::string& on_password) {
    std::string path = dir_ + "/tool";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$1\" >> '" << dir_ << "/calls'\n"
                        << "cat > '" << dir_ << "/stdin-'\"$1\"\n"
                        << "case \"$1\" in\n"
                        << "username) " << on_username << " ;;\n"
                        << "password) " << on_password << " ;;\n"
                        << "*) exit 9 ;;\n"
                        << "esac\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile("calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  zt::testing::TempDir folder_;
  const std::string dir_ = folder_.path();
};

TEST_F(CredentialToolTest, RunsTheToolOncePerValue) {
  for (const ToolCase& c : kCases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove(dir_ + "/calls");
    std::string tool = WriteTool(c.on_username, c.on_password);

    auto got = GetUserNamePwdFrom(tool);

    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->user, c.user);
      EXPECT_EQ(got->password, c.password);
    } else {
      ASSERT_FALSE(got.has_value());
      // The failure names the tool and what it was asked for.
      EXPECT_EQ(got.error().text(), "Failed to get the proxy credentials: " + tool + " " + c.error);
    }
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(CredentialToolTest, EachRunReadsTheFixedTextThenEndOfInput) {
  std::string tool = WriteTool("printf 'cn=proxy'", "printf 'secret'");

  ASSERT_TRUE(GetUserNamePwdFrom(tool).has_value());

  // "cat" only returns once its input has ended, so equal files also show
  // that the input was closed after the text.
  EXPECT_EQ(ReadFile("stdin-username"), "dummy reader");
  EXPECT_EQ(ReadFile("stdin-password"), "dummy reader");
}

TEST_F(CredentialToolTest, AToolThatCannotStartIsAnError) {
  std::string missing = dir_ + "/no-such-tool";

  auto got = GetUserNamePwdFrom(missing);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "Failed to get the proxy credentials: " + missing + " username: fork/exec " +
                                    missing + ": no such file or directory");
}

}  // namespace
}  // namespace zt::zentari
