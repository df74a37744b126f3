// Keeping passwords short-lived in memory: wiping a buffer in a way the
// compiler may not drop as a dead store, a guard that wipes on every way out
// of a scope, and taking a password out of the process's environment. Not a
// secure allocator: copies a std::string makes while it
// grows or moves are not tracked; callers wipe the buffers they name.
#pragma once

#include <string>
#include <string_view>

namespace zt {

// Overwrites every byte the string's buffer holds, also those past its size
// left by an earlier, longer value or by a move out of it, and empties it.
void SecureWipe(std::string& secret);

// The value of the environment variable `name`, empty when it is not set,
// taken out of the environment: the bytes of the value are overwritten where
// they stand, in the strings the process was started with, whose memory
// /proc/PID/environ shows (to root, whatever the process does). The variable
// then reads as set and empty. Every entry of that name is overwritten; the
// value returned is the first one's, as getenv reads it. Not for a process
// whose other threads may read the environment at the same time.
std::string TakeFromEnvironment(std::string_view name);

// Wipes `secret` when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { SecureWipe(secret_); }

 private:
  std::string& secret_;
};

}  // namespace zt
