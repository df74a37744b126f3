// WriteAll: whole writes, and what a full disk, a gone reader or a short
// write reads as.
#include "telemetry/base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

namespace zt {
namespace {

// A pipe whose read end `Read` drains; the write end is `write`.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = Fd(fds[0]);
      write = Fd(fds[1]);
    }
  }
  std::string Read() const {
    std::string got;
    char buf[8192];
    ssize_t n = 0;
    while ((n = ::read(read.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  Fd read, write;
};

// What cannot be written is an error that says why, and how much went out
// before when some did; a text that fits arrives whole.
TEST(WriteAll, SaysWhyATextDidNotArrive) {
  // A closed reader must give EPIPE here, not end the test program.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  const std::string text(5000, 'x');
  struct Case {
    const char* name;
    // Makes the descriptor to write to; the pipe is there for it to use.
    std::function<Fd(Pipe&)> target;
    std::string error;  // empty: the text arrives whole
  } cases[] = {
      {"a pipe with a reader", [](Pipe& p) { return std::move(p.write); }, ""},
      {"a full disk", [](Pipe&) { return Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); },
       "no space left on device"},
      {"a reader that has gone",
       [](Pipe& p) {
         p.read.Reset();
         return std::move(p.write);
       },
       "broken pipe"},
      {"a pipe that takes only part of it",
       [](Pipe& p) {
         // One page of room and no wait for more: the first write takes
         // 4096 bytes, the next one would block.
         ::fcntl(p.write.get(), F_SETPIPE_SZ, 4096);
         ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
         return std::move(p.write);
       },
       "4096 of 5000 bytes written, then resource temporarily unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_TRUE(pipe.read.valid());
    Fd target = c.target(pipe);
    ASSERT_TRUE(target.valid());
    Status written = WriteAll(target.get(), text);
    if (c.error.empty()) {
      ASSERT_TRUE(written) << written.error().text();
      target.Reset();
      EXPECT_EQ(pipe.Read(), text);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), c.error);
    }
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &old, nullptr), 0);
}

}  // namespace
}  // namespace zt
