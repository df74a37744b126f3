#include "telemetry/base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zt {
namespace {

// Every byte the string's buffer holds, up to its capacity, read through the
// pointer the string had before the wipe (a wipe neither frees nor moves it).
bool AllZero(const char* buffer, size_t capacity) {
  return std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; });
}

TEST(SecureWipe, ClearsTheWholeBufferOfAHeapString) {
  std::string secret(40, 's');
  secret = "shorter secret, earlier bytes linger";  // the tail of the first value stays in the buffer
  const char* buffer = secret.data();
  size_t capacity = secret.capacity();
  SecureWipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), buffer);
  EXPECT_TRUE(AllZero(buffer, capacity));
}

TEST(SecureWipe, ClearsWhatAMoveLeftInAShortString) {
  std::string secret = "pw-in-place";  // short enough to live inside the string object
  std::string taken = std::move(secret);
  // NOLINTNEXTLINE(bugprone-use-after-move): what the move left behind is the subject
  const char* buffer = secret.data();
  size_t capacity = secret.capacity();
  SecureWipe(secret);
  EXPECT_TRUE(AllZero(buffer, capacity));
  EXPECT_EQ(taken, "pw-in-place");
}

TEST(WipeOnExit, WipesOnEveryWayOut) {
  std::string secret = "a password of some length, on the heap";
  const char* buffer = secret.data();
  size_t capacity = secret.capacity();
  [&] {
    WipeOnExit wipe(secret);
    if (!secret.empty()) return;  // an early return
  }();
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(AllZero(buffer, capacity));
}

}  // namespace
}  // namespace zt
