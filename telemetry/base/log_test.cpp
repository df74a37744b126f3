#include "telemetry/base/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/log_capture.hpp"

namespace zt {
namespace {

using ::testing::ElementsAre;

TEST(LogFormat, StampAndExactlyOneLineFeed) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  struct Case {
    const char* message;
    const char* entry;
  } cases[] = {
      {"hello", "2026/01/05 07:08:09 hello\n"},
      {"Missing parameters\n", "2026/01/05 07:08:09 Missing parameters\n"},
      {"", "2026/01/05 07:08:09 \n"},
      {"two\n\n", "2026/01/05 07:08:09 two\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::FormatEntry(t, c.message), c.entry) << c.message;
}

TEST(Log, WritesStampedEntriesToTheRedirectedFile) {
  testing::LogCapture capture;
  log::Write("first");
  log::Write("second\n");
  EXPECT_THAT(capture.Lines(), ElementsAre("first", "second"));
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zt-logdir-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    log::Close();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(LogFile, CreatedWithUmaskAppliedAndAppendedTo) {
  std::string path = dir_ + "/x.log";
  {
    std::ofstream(path) << "old line\n";
  }
  ASSERT_TRUE(log::Open(path));
  log::Write("new");
  log::Close();
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_THAT(all.str(), ::testing::MatchesRegex("old line\n[0-9/]+ [0-9:]+ new\n"));

  std::string fresh = dir_ + "/fresh.log";
  mode_t old = ::umask(022);
  ASSERT_TRUE(log::Open(fresh));
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogFile, MissingFolderIsNotCreated) {
  std::string path = dir_ + "/missing/x.log";
  auto opened = log::Open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

TEST_F(LogFile, ConcurrentWritersNeverSplitALine) {
  std::string path = dir_ + "/c.log";
  constexpr int kWriters = 4, kEntries = 2000;
  const std::string payload(700, 'x');
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!log::Open(path)) ::_exit(3);
      std::string entry = "w" + std::to_string(w);
      entry += ' ';
      entry += payload;
      for (int i = 0; i < kEntries; ++i) log::Write(entry);
      ::_exit(0);
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    int status = 0;
    ::wait(&status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_THAT(line, ::testing::MatchesRegex("[0-9/]+ [0-9:]+ w[0-3] x{700}"));
    ++count;
  }
  EXPECT_EQ(count, kWriters * kEntries);
}

}  // namespace
}  // namespace zt
