// SecureWipe, WipeOnExit and taking a variable out of the environment.
#include "telemetry/base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

extern char** environ;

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

// The strings an environment is made of, laid out as a process finds them.
// The value is overwritten in place, in every entry of the name and in no
// other, the name and "=" kept; the first value is the one returned.
TEST(TakeFromEnvironment, OverwritesTheValueWhereItStands) {
  char first[] = "ZT_TAKE_TEST=pw-first";
  char similar[] = "ZT_TAKE_TEST_X=kept";
  char prefix[] = "ZT_TAKE=kept too";
  char second[] = "ZT_TAKE_TEST=pw-second";
  char* block[] = {first, similar, prefix, second, nullptr};
  char** const saved = environ;
  environ = block;
  const std::string taken = TakeFromEnvironment("ZT_TAKE_TEST");
  const char* after = std::getenv("ZT_TAKE_TEST");
  const std::string missing = TakeFromEnvironment("ZT_TAKE_ABSENT");
  environ = saved;

  EXPECT_EQ(taken, "pw-first");
  ASSERT_NE(after, nullptr);
  EXPECT_STREQ(after, "");  // set, and empty
  EXPECT_EQ(std::memcmp(first, "ZT_TAKE_TEST=", 13), 0);
  EXPECT_TRUE(AllZero(first + 13, sizeof first - 13));
  EXPECT_TRUE(AllZero(second + 13, sizeof second - 13));
  EXPECT_STREQ(similar, "ZT_TAKE_TEST_X=kept");
  EXPECT_STREQ(prefix, "ZT_TAKE=kept too");
  EXPECT_EQ(missing, "");
}

}  // namespace
}  // namespace zt
