// Proxy credentials: the credential tool run once for the user DN and once
// for the password.
#include "telemetry/zentari/credentials.hpp"

#include "telemetry/base/process.hpp"
#include "telemetry/base/secret.hpp"

namespace zt::zentari {
namespace {

// The credential tool is handed a fixed, harmless text on its standard
// input, so that it never reads from ours (a terminal, or a caller's pipe).
constexpr char kToolInput[] = "dummy reader";

std::string WithoutTabsAndLineFeeds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\t') out += c;
  return out;
}

// Nothing logs this failure, so its text is all a person at a terminal
// learns of it: it names the tool and what it was asked for.
Error ToolFailed(const std::string& tool, const char* asked, const Error& error) {
  return Error::Plain("Failed to get the proxy credentials: " + tool + " " + asked + ": " + error.text());
}

// The tool's answer when asked for `asked` ("username" or "password").
Result<std::string> AskTool(const std::string& tool, const char* asked) {
  auto answer = RunProgram(tool, {asked}, kToolInput);
  if (!answer) return Fail(ToolFailed(tool, asked, answer.error()));
  return answer;
}

}  // namespace

Result<ProxyCreds> GetUserNamePwd() { return GetUserNamePwdFrom(kCredentialTool); }

Result<ProxyCreds> GetUserNamePwdFrom(const std::string& tool) {
  auto user = AskTool(tool, "username");
  if (!user) return Fail(user.error());
  // A tool without a proxy user has nothing to give for the password either;
  // the connection refuses the incomplete credentials later.
  if (user->empty()) return ProxyCreds{};
  auto password = AskTool(tool, "password");
  if (!password) return Fail(password.error());
  ProxyCreds creds{WithoutTabsAndLineFeeds(*user), WithoutTabsAndLineFeeds(*password)};
  SecureWipe(*password);
  return creds;
}

}  // namespace zt::zentari
