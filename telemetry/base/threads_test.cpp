// A helper thread started under SignalsBlockedForNewThreads takes no signal.
#include "telemetry/base/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace zt {
namespace {

// A thread started under the guard takes no signal (the kernel hands a
// process's signals to a thread that does not block them), and the starting
// thread gets its own mask back.
TEST(SignalsBlockedForNewThreads, ThreadsStartedMeanwhileBlockEverySignal) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_FALSE(sigismember(&before, SIGCHLD));
  sigset_t in_helper;
  sigemptyset(&in_helper);
  {
    SignalsBlockedForNewThreads guard;
    std::thread([&in_helper] { ::pthread_sigmask(SIG_SETMASK, nullptr, &in_helper); }).join();
  }
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1}) {
    SCOPED_TRACE(sig);
    EXPECT_TRUE(sigismember(&in_helper, sig));
  }
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig < SIGRTMIN; ++sig)
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

}  // namespace
}  // namespace zt
