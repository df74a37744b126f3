// For the command's unit tests only: fakes of the directory package and the
// service manager, and a runner that hands the command an argument vector,
// an environment, a log in a temporary folder, string streams and, when a
// test asks, a file that plays standard error on a terminal.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/zentari-register-tool/cli.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace zt::cli::testing {

class MockDirectory : public Directory {
 public:
  MOCK_METHOD(Result<std::string>, Init, (), (override));
  MOCK_METHOD(Status, ReplaceZentariContext,
              (const std::string&, const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Status, DeleteZentariContext, (const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::string>, DiscoverTelemetry, (), (override));
};

class MockServiceManager : public ServiceManager {
 public:
  MOCK_METHOD(Status, DisableTelemetryService, (), (override));
};

// Writable copies of the arguments, laid out as a real argv.
class ArgVector {
 public:
  explicit ArgVector(std::vector<std::string> args) : storage_(std::move(args)) {
    for (std::string& s : storage_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }
  // What argv[i] holds now, read up to its terminating NUL as ps would.
  std::string at(size_t i) const { return std::string(pointers_[i]); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

inline constexpr char kProgram[] = "/usr/sbin/zentari-register-tool";

class CommandRunner {
 public:
  CommandRunner() : log_path((dir_ / "telemetry-zentari.log").string()) {}
  ~CommandRunner() {
    if (terminal >= 0) ::close(terminal);
  }
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Runs the command with kProgram as argv[0] followed by `args`.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    last_argv = std::make_unique<ArgVector>(std::move(args));
    return RunArgv(*last_argv);
  }

  int RunArgv(ArgVector& argv) {
    Host host{[this](const std::string& name) { return Lookup(name); },
              log_path,
              [this](std::string_view text) -> Status {
                if (!out_failure.empty()) return Fail(out_failure);
                out << text;
                return {};
              },
              [this](std::string_view text) { err << text; },
              directory,
              services,
              terminal,
              version};
    return cli::Run(argv.argc(), argv.argv(), host);
  }

  // The log's entries without their "YYYY/MM/DD HH:MM:SS " stamps; an entry
  // without a well-formed stamp (a stray line feed, say) shows as such.
  std::vector<std::string> LogLines() const {
    std::ifstream in(log_path, std::ios::binary);
    return zt::testing::EntriesOf(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }

  // Plays a terminal on standard error: a file in the temporary folder,
  // whose bytes Terminal() returns.
  void AttachTerminal() {
    terminal = ::open((dir_ / "terminal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (terminal < 0) throw std::runtime_error("cannot create the terminal file");
  }
  std::string Terminal() const {
    std::ifstream in(dir_ / "terminal");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int lookups(const std::string& name) const {
    auto it = lookup_count_.find(name);
    return it == lookup_count_.end() ? 0 : it->second;
  }

  const std::filesystem::path& dir() const { return dir_; }

  std::map<std::string, std::string> env;

 private:
  zt::testing::TempDir folder_;
  std::filesystem::path dir_ = folder_.path();

 public:
  std::string log_path;
  std::ostringstream out, err;
  // When set, standard output takes nothing and fails with this reason.
  std::string out_failure;
  ::testing::StrictMock<MockDirectory> directory;
  ::testing::StrictMock<MockServiceManager> services;
  std::unique_ptr<ArgVector> last_argv;
  int terminal = -1;
  std::string version = "9.8.7";

 private:
  std::string Lookup(const std::string& name) {
    ++lookup_count_[name];
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  }

  std::map<std::string, int> lookup_count_;
};

}  // namespace zt::cli::testing
