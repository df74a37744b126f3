// The benchmark's stopwatch: runs a few commands in turn, each many times,
// and prints per command the median, minimum and maximum of its wall time,
// its CPU time (user + system, its waited-for children included) and its
// peak resident memory. The commands take turns run by run, so that a load
// that comes and goes on the machine falls on all of them alike.
//
// Usage: measure RUNS WARMUP LABEL -- ARGV... [--- LABEL -- ARGV...]...
// Output: one line per command, tab-separated:
//   LABEL RUNS WALL_MS(med min max) CPU_MS(med min max) MAXRSS_KIB(med min max)
// A run that does not exit with status 0 stops the measurement with status 1:
// a benchmark of a failing command measures nothing worth having.
//
// Built by bench/run with g++ alone; it is not part of the product.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char kCommandSeparator[] = "---";
constexpr const char kArgvStart[] = "--";

struct Command {
  std::string label;
  std::vector<std::string> argv;
};

struct Sample {
  double wall_ms;
  double cpu_ms;
  double maxrss_kib;
};

double Milliseconds(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Standard output and error go to /dev/null: printing is not what is timed.
bool RunOnce(const Command& command, Sample& sample) {
  std::vector<char*> argv;
  for (const auto& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  double start = NowMs();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "measure: cannot start %s: %s\n", argv[0], std::strerror(rc));
    return false;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return false;
    }
  }
  double end = NowMs();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measure: %s: exit status %d (signal %d)\n", command.label.c_str(),
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return false;
  }
  // wait4 reports the child together with the children it waited for; the
  // peak memory is the largest single process among them.
  sample = {end - start, Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss)};
  return true;
}

struct Summary {
  double median, min, max;
};

Summary Summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

bool ParseCommands(int argc, char** argv, int first, std::vector<Command>& commands) {
  for (int i = first; i < argc;) {
    Command command;
    command.label = argv[i++];
    if (i >= argc || std::strcmp(argv[i], kArgvStart) != 0) return false;
    ++i;
    while (i < argc && std::strcmp(argv[i], kCommandSeparator) != 0) command.argv.emplace_back(argv[i++]);
    if (i < argc) ++i;
    if (command.argv.empty()) return false;
    commands.push_back(std::move(command));
  }
  return !commands.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Command> commands;
  if (argc < 6 || !ParseCommands(argc, argv, 3, commands)) {
    std::fprintf(stderr, "usage: measure RUNS WARMUP LABEL -- ARGV... [--- LABEL -- ARGV...]...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  if (runs < 1 || warmup < 0) return 2;

  std::vector<std::vector<Sample>> samples(commands.size());
  for (int round = 0; round < warmup + runs; ++round) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Sample sample{};
      if (!RunOnce(commands[c], sample)) return 1;
      if (round >= warmup) samples[c].push_back(sample);
    }
  }

  for (size_t c = 0; c < commands.size(); ++c) {
    std::vector<double> wall, cpu, rss;
    for (const Sample& s : samples[c]) {
      wall.push_back(s.wall_ms);
      cpu.push_back(s.cpu_ms);
      rss.push_back(s.maxrss_kib);
    }
    Summary w = Summarize(wall), u = Summarize(cpu), m = Summarize(rss);
    std::printf("%s\t%d\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.0f\t%.0f\t%.0f\n", commands[c].label.c_str(),
                runs, w.median, w.min, w.max, u.median, u.min, u.max, m.median, m.min, m.max);
  }
  return 0;
}
