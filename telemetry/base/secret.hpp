// Keeping passwords short-lived in memory: wiping a buffer in a way the
// compiler may not drop as a dead store, and a guard that wipes on every way
// out of a scope. Not a secure allocator: copies a std::string makes while it
// grows or moves are not tracked; callers wipe the buffers they name.
#pragma once

#include <string>

namespace zt {

// Overwrites every byte the string's buffer holds, also those past its size
// left by an earlier, longer value or by a move out of it, and empties it.
void SecureWipe(std::string& secret);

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
