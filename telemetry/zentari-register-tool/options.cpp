// The option table, the reader of the argument vector with its option
// errors, the usage listing, and where -p values stand in argv.
#include "telemetry/zentari-register-tool/options.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "telemetry/zentari-register-tool/quote.hpp"

namespace zt::cli {
namespace {

// What a scrubbed password reads as in the process list.
constexpr char kScrubChar = 'x';

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  std::string Options::*text = nullptr;  // set for text options
  bool Options::*flag = nullptr;         // set for switches
};

// In name order: the usage listing prints them as they stand here.
const std::array<OptionSpec, 7> kOptionTable = {{
    {"c", "Context to configure telemetry", &Options::context, nullptr},
    {"deregister", "Set to true to deregister telemetry server from the KVX server.", nullptr,
     &Options::deregister_mode},
    {"p", "Specify the ldap password of the user that has zentari tree write rights",
     &Options::admin_password, nullptr},
    {"register", "Set to true to add telemetry server info in zentari", nullptr, &Options::register_mode},
    {"s", "Value of Server", &Options::server, nullptr},
    {"search", "Set to true to get the telemetry server", nullptr, &Options::search_mode},
    {"u", "Specify the ldap distinguished name(dn) of the user that has zentari tree write rights",
     &Options::admin_dn, nullptr},
}};

constexpr std::string_view kPasswordOption = "p";

const OptionSpec* FindOption(std::string_view name) {
  auto it = std::find_if(kOptionTable.begin(), kOptionTable.end(),
                         [name](const OptionSpec& o) { return o.name == name; });
  return it == kOptionTable.end() ? nullptr : &*it;
}

std::optional<bool> ParseSwitchValue(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// The reader's walk over the arguments.
class Reader {
 public:
  explicit Reader(std::span<char* const> args) : args_(args) {}

  ParseResult Run() {
    while (next_ < args_.size()) {
      std::string_view arg = args_[next_];
      if (arg.size() < 2 || arg[0] != '-') break;  // also the lone "-"
      size_t dashes = arg[1] == '-' ? 2 : 1;
      if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options and is consumed with them
      std::string_view name = arg.substr(dashes);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        SetError("bad flag syntax: " + std::string(arg));
        break;
      }
      ++next_;
      if (!ReadOne(name)) break;
    }
    result_.stopped_at = next_;
    return std::move(result_);
  }

 private:
  // The values read so far stay in result_, the password's place included:
  // it is scrubbed even when a later argument is wrong.
  void SetError(std::string message) {
    result_.outcome = ParseResult::Outcome::kError;
    result_.error = std::move(message);
  }

  // Returns false when reading ends here (help or an error in result_).
  bool ReadOne(std::string_view name) {
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* option_spec = FindOption(name);
    if (option_spec == nullptr) {
      if (name == "h" || name == "help") {
        result_.outcome = ParseResult::Outcome::kHelp;
      } else if (name == "version") {
        result_.outcome = ParseResult::Outcome::kVersion;
      } else {
        SetError("flag provided but not defined: -" + std::string(name));
      }
      return false;
    }
    if (option_spec->flag != nullptr) return SetSwitch(*option_spec, value);
    if (!value && next_ < args_.size()) {
      value = std::string_view(args_[next_]);
      ++next_;
    }
    if (!value) {
      SetError("flag needs an argument: -" + std::string(name));
      return false;
    }
    (result_.options.*(option_spec->text)).assign(*value);  // no temporary copy: it may be the password
    return true;
  }

  bool SetSwitch(const OptionSpec& option_spec, std::optional<std::string_view> value) {
    std::optional<bool> on = value ? ParseSwitchValue(*value) : std::optional<bool>(true);
    if (!on) {
      SetError("invalid boolean value " + QuoteText(*value) + " for -" + std::string(option_spec.name) +
               ": parse error");
      return false;
    }
    result_.options.*(option_spec.flag) = *on;
    return true;
  }

  std::span<char* const> args_;
  size_t next_ = 0;
  ParseResult result_;
};

}  // namespace

ParseResult ParseOptions(std::span<char* const> args) { return Reader(args).Run(); }

std::string UsageListing(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const OptionSpec& o : kOptionTable) {
    out += "  -";
    out += o.name;
    if (o.text != nullptr) out += " string";
    out += "\n    \t";
    out += o.help;
    out += '\n';
  }
  return out;
}

std::vector<std::span<char>> PasswordBytesAnywhere(std::span<char* const> args) {
  std::vector<std::span<char>> regions;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    size_t dashes = arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0;
    std::string_view name = arg.substr(dashes);
    if (dashes == 0 || !name.starts_with(kPasswordOption)) continue;
    std::string_view rest = name.substr(kPasswordOption.size());
    if (rest.empty() && i + 1 < args.size()) {
      regions.emplace_back(args[i + 1], std::strlen(args[i + 1]));
    } else if (rest.starts_with('=')) {
      regions.emplace_back(args[i] + dashes + kPasswordOption.size() + 1, rest.size() - 1);
    } else if (!rest.empty()) {
      // "-psecret": the reader refuses it as an option of another name, but
      // what runs on after "-p" is most likely a password typed without its
      // space, and it would show in the process list until the run ends.
      regions.emplace_back(args[i] + dashes + kPasswordOption.size(), rest.size());
    }
  }
  return regions;
}

void ScrubBytes(std::span<const std::span<char>> regions) {
  for (std::span<char> region : regions) std::fill(region.begin(), region.end(), kScrubChar);
}

}  // namespace zt::cli
