// Blocking the signals a helper thread inherits.
#include "telemetry/base/threads.hpp"

#include <pthread.h>

namespace zt {

SignalsBlockedForNewThreads::SignalsBlockedForNewThreads() {
  sigset_t all;
  sigfillset(&all);
  // pthread_sigmask fails only for an unknown `how` (EINVAL); both here are
  // fixed and valid.
  (void)::pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

SignalsBlockedForNewThreads::~SignalsBlockedForNewThreads() {
  (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace zt
