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

// Every entry is one line: control characters in a message are escaped,
// except one line feed at its very end; the program's own texts pass as they
// are, byte for byte.
TEST(LogOneLine, EscapesControlCharactersAndKeepsOwnTexts) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"plain", "hello", "hello\n"},
      {"empty", "", "\n"},
      {"final line feed kept as the end", "Missing parameters\n", "Missing parameters\n"},
      {"line feed inside", "a\nb", "a\\nb\n"},
      {"line feed inside and at the end", "a\nb\n", "a\\nb\n"},
      {"only the last of two final line feeds ends it", "two\n\n", "two\\n\n"},
      {"carriage return", "cr\r\n", "cr\\x0d\n"},
      {"tab", "a\tb", "a\\x09b\n"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred\n"},
      {"delete", "a\x7f", "a\\x7f\n"},
      {"NUL and 0x1f", std::string("a\0b\x1f", 4), "a\\x00b\\x1f\n"},
      {"backslashes stay", R"(CN=a\,b,O=x\\y \x41)", "CN=a\\,b,O=x\\\\y \\x41\n"},
      {"bytes from 0x80 on stay", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff\n"},
      {"a forged entry stays in its line", "err: \n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000",
       "err: \\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000\n"},
      {"own text: an error that ends in a line feed",
       "Telemetry server error Updated entry networkAddress not found\n",
       "Telemetry server error Updated entry networkAddress not found\n"},
      {"own text: the retry line",
       "Failed to update entry:O=acme, retry after 5 sec, err:LDAP Result Code 17 \"Undefined Attribute Type\": "
       "telemetry-server-info: attribute type undefined\n",
       "Failed to update entry:O=acme, retry after 5 sec, err:LDAP Result Code 17 \"Undefined Attribute Type\": "
       "telemetry-server-info: attribute type undefined\n"},
      {"own text: two spaces before the DN", "zentari server  CN=srv1,OU=servers,O=acme",
       "zentari server  CN=srv1,OU=servers,O=acme\n"},
      {"own text: the usage line", "zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>",
       "zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

// Past kMaxEntryText bytes of entry text the rest is left out and counted;
// the cut never splits an escape or a UTF-8 character.
TEST(LogOneLine, LongMessagesAreCutWithAMarker) {
  const size_t cap = log::kMaxEntryText;
  const std::string full(cap, 'x');
  const std::string eight_mib(size_t{8} << 20, '\n');
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"exactly the cap", full, full + "\n"},
      {"the cap and a final line feed", full + "\n", full + "\n"},
      {"one byte over", full + "y", full + " [... 1 bytes cut]\n"},
      {"one byte over, and a final line feed", full + "y\n", full + " [... 1 bytes cut]\n"},
      {"8 MiB of line feeds", eight_mib + "end",
       [&] {
         std::string kept;
         for (size_t i = 0; i < cap / 2; ++i) kept += "\\n";
         return kept + " [... " + std::to_string(eight_mib.size() + 3 - cap / 2) + " bytes cut]\n";
       }()},
      {"an escape is not split", full.substr(1) + "\x01" + "zz",
       full.substr(1) + " [... 3 bytes cut]\n"},
      {"a character is not split", full.substr(1) + "\xc3\xa9" + "z", full.substr(1) + " [... 3 bytes cut]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

TEST(Log, WritesStampedEntriesToTheRedirectedFile) {
  testing::LogCapture capture;
  log::Write("first");
  log::Write("second\n");
  EXPECT_THAT(capture.Lines(), ElementsAre("first", "second"));
}

TEST(Log, EntriesAreEscapedInTheFile) {
  testing::LogCapture capture;
  log::Write("Bind failed, err: no\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000\n");
  log::Write("Missing parameters\n");
  EXPECT_THAT(capture.Lines(), ElementsAre("Bind failed, err: no\\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000",
                                           "Missing parameters"));
}

// What a pipe holds so far (the test writes far less than its capacity).
std::string Drain(int fd) {
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

// The mirror (standard error on a terminal) gets each entry as the log gets
// it, without the stamp; Show reaches the mirror alone; Close ends both.
TEST(Log, MirrorGetsEntriesWithoutStampsAndShowGoesNowhereElse) {
  int mirror[2];
  ASSERT_EQ(::pipe2(mirror, O_NONBLOCK), 0);
  {
    testing::LogCapture capture;
    EXPECT_EQ(log::MirrorTo(mirror[1]), -1);
    size_t before = log::EntriesMade();
    log::Write("first");
    log::Write("second\n");
    log::Write("forged\n2026/01/01 00:00:00 x");
    EXPECT_EQ(log::EntriesMade(), before + 3);
    log::Show("for the terminal\r");
    EXPECT_EQ(log::EntriesMade(), before + 3);
    EXPECT_EQ(Drain(mirror[0]), "first\nsecond\nforged\\n2026/01/01 00:00:00 x\nfor the terminal\\x0d\n");
    EXPECT_THAT(capture.Lines(), ElementsAre("first", "second", "forged\\n2026/01/01 00:00:00 x"));

    EXPECT_EQ(log::MirrorTo(-1), mirror[1]);
    log::Write("unmirrored");
    log::Show("unseen");
    EXPECT_EQ(Drain(mirror[0]), "");
    EXPECT_THAT(capture.Lines(), ElementsAre("first", "second", "forged\\n2026/01/01 00:00:00 x", "unmirrored"));

    log::MirrorTo(mirror[1]);
    log::Close();
    log::Write("after close");
    EXPECT_EQ(Drain(mirror[0]), "");
  }
  ::close(mirror[0]);
  ::close(mirror[1]);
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
