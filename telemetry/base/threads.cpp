// Blocking the signals a helper thread inherits.
#include "telemetry/base/threads.hpp"

#include <pthread.h>

namespace zt {

SignalsBlockedForNewThreads::SignalsBlockedForNewThreads() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

SignalsBlockedForNewThreads::~SignalsBlockedForNewThreads() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace zt
