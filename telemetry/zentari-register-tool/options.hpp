// The command's options: their table, the reader of the argument vector and
// the usage listing. Options start with one or two dashes; a text option
// takes its value after "=" or from the next argument, whatever it holds; a
// switch takes a value only after "=". Reading stops at the first argument
// that is not an option. Knows nothing of what the options are used for.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zt::cli {

// The values of the options, each named for what it holds; the option that
// sets it stands after it.
struct Options {
  std::string context;         // -c: DN of the container that carries the registration
  std::string admin_password;  // -p: administrator password (deregister only)
  std::string server;          // -s: accepted and never used
  std::string admin_dn;        // -u: DN of the administrator user
  bool register_mode = false;
  bool deregister_mode = false;
  bool search_mode = false;

  bool operator==(const Options&) const = default;
};

struct ParseResult {
  // kVersion: -version or --version, which, like -h, ends reading where it
  // stands and is not in the usage listing.
  enum class Outcome { kOk, kHelp, kVersion, kError };
  Outcome outcome = Outcome::kOk;
  Options options;
  // For kError: the one-line message, without line feed.
  std::string error;
  // For kOk: the index of the argument at which reading stopped, the first
  // that is not an option ("--" included); the number of arguments when
  // every one was read.
  size_t stopped_at = 0;
};

// Reads `args` (the arguments after the program name); the strings are not
// changed. The caller scrubs the password from them afterwards
// (PasswordBytesAnywhere).
ParseResult ParseOptions(std::span<char* const> args);

// "Usage of PROGRAM:" and two lines per option, each line ending in "\n".
std::string UsageListing(std::string_view program);

// Where a password may stand in `args`, whether or not reading reached it
// and whatever the reader made of it: the argument after every "-p" or
// "--p", what follows "=" in every argument that begins with "-p=" or
// "--p=", and what follows "-p" or "--p" in one that runs on without "="
// ("-psecret", a password typed without its space). A "-p" read as the value of another option (-c -p) still
// marks the next argument: a password typed there is scrubbed all the same, and scrubbing one argument too
// many only changes how it shows.
std::vector<std::span<char>> PasswordBytesAnywhere(std::span<char* const> args);

// Overwrites the given bytes so that the value no longer shows in the
// process list.
void ScrubBytes(std::span<const std::span<char>> regions);

}  // namespace zt::cli
