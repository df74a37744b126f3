// Whether this build runs under the address sanitizer, whose allocator and
// shadow memory change what heap and RSS figures mean. Tests that measure
// memory bound it more loosely there, or are not built at all. And how they
// measure it: the peak resident size of a child that does the work.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define ZT_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZT_SANITIZED_BUILD 1
#endif
#endif
#ifndef ZT_SANITIZED_BUILD
#define ZT_SANITIZED_BUILD 0
#endif

namespace zt::testing {

inline constexpr bool kSanitizedBuild = ZT_SANITIZED_BUILD;

// The peak resident size, in KiB, of a child process that runs `work`; -1
// when the child did not end with work() true.
inline long PeakRssOfChild(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

}  // namespace zt::testing
