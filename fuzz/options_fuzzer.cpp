// Feeds arbitrary argument vectors (the input split at NUL bytes) to the
// option reader. Besides crashes it checks what must hold for every input:
// overwriting the password's bytes leaves every argument as long as it was
// and changes nothing of what is read except the password itself, the
// password was copied before that, the scrub of every -p wherever it stands
// covers each value the reader took, and a quoted value is one printable
// line within double quotes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "require.hpp"
#include "telemetry/zentari-register-tool/options.hpp"
#include "telemetry/zentari-register-tool/quote.hpp"

namespace {

using zt::fuzz::Require;

using zt::cli::ParseOptions;
using zt::cli::ParseResult;

std::vector<std::string> SplitAtNul(std::string_view data) {
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\0') {
      args.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

void CheckQuote(std::string_view arg) {
  std::string quoted = zt::cli::QuoteText(arg);
  Require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (unsigned char ch : quoted) Require(ch >= 0x20 && ch != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());

  ParseResult first = ParseOptions(argv);
  Require((first.outcome == ParseResult::Outcome::kError) == !first.error.empty());
  // Reading that ends well ends at the arguments' end or at one that is no
  // option: the argument a person at a terminal is told about.
  if (first.outcome == ParseResult::Outcome::kOk && first.stopped_at < args.size()) {
    const std::string& stop = args[first.stopped_at];
    Require(stop.size() < 2 || stop[0] != '-' || stop == "--");
  }
  Require(first.stopped_at <= args.size());
  // The scrub of every -p wherever it stands covers each value the reader
  // took, and stays inside the arguments.
  auto anywhere = zt::cli::PasswordBytesAnywhere(argv);
  for (std::span<char> region : anywhere) {
    bool inside = false;
    for (char* arg : argv)
      inside |= region.data() >= arg && region.data() + region.size() <= arg + std::strlen(arg);
    Require(inside);
  }
  // The scrub keeps every argument's length and, but where it overwrites a
  // whole argument that began with a dash (a "-p" read as another option's
  // value is followed by one), every argument's shape: reading the scrubbed
  // arguments then takes the same options, and as the password only the
  // scrub's bytes, which shows that no value read as the password was missed.
  // A password glued to its option ("-psecret", no "=") is refused as an
  // option of another name, and the error quotes that argument: after the
  // scrub it quotes the scrub's bytes, whose escapes may be shorter, so only
  // the outcome, not the error's length, stays the same.
  bool shape_kept = true, glued = false;
  for (std::span<char> region : anywhere)
    for (size_t i = 0; i < args.size(); ++i) {
      if (region.data() == argv[i] && args[i].starts_with('-')) shape_kept = false;
      if (region.data() > argv[i] && region.data() <= argv[i] + args[i].size() && region.data()[-1] != '=')
        glued = true;
    }
  std::string password = first.options.admin_password;
  zt::cli::ScrubBytes(anywhere);
  Require(first.options.admin_password == password);
  for (size_t i = 0; i < args.size(); ++i) Require(std::strlen(argv[i]) == args[i].size());

  if (shape_kept) {
    ParseResult again = ParseOptions(argv);
    Require(again.outcome == first.outcome);
    if (!glued) Require(again.error.size() == first.error.size());
    if (first.outcome == ParseResult::Outcome::kOk) {
      Require(again.options.admin_password == std::string(first.options.admin_password.size(), 'x'));
      Require(again.options.context.size() == first.options.context.size());
      Require(again.options.admin_dn.size() == first.options.admin_dn.size());
      Require(again.options.server.size() == first.options.server.size());
      again.options.admin_password = first.options.admin_password;
      again.options.context = first.options.context;
      again.options.admin_dn = first.options.admin_dn;
      again.options.server = first.options.server;
      Require(again.options == first.options);
    }
  }

  for (const std::string& a : args) CheckQuote(a);
  Require(zt::cli::UsageListing(args.empty() ? "" : args[0]).starts_with("Usage of "));
  return 0;
}
