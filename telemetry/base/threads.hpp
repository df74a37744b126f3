// Helper threads (a name look-up, TLS preparation) and the signals of the
// process: a helper must never take a signal meant for the thread that waits
// for a child.
#pragma once

#include <signal.h>

namespace zt {

// While it lives, this thread blocks every signal, so that a thread it
// starts meanwhile inherits that mask and never takes a signal meant for the
// process. RunProgram waits for SIGCHLD and the ending signals in its own
// thread; a signal the kernel handed to a helper thread instead would never
// interrupt that wait. Every helper thread starts under one.
class SignalsBlockedForNewThreads {
 public:
  SignalsBlockedForNewThreads();
  ~SignalsBlockedForNewThreads();
  SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
  SignalsBlockedForNewThreads& operator=(const SignalsBlockedForNewThreads&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace zt
