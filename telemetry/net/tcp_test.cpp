#include "telemetry/net/tcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zt::net {
namespace {

TEST(SplitHostPort, HostsPortsAndBrackets) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"srv1:389", "srv1", "389"}, {"srv1.acme.test:1636", "srv1.acme.test", "1636"},
      {":636", "", "636"},         {"127.0.0.1:389", "127.0.0.1", "389"},
      {"[::1]:636", "::1", "636"}, {"[fe80::1%lo]:389", "fe80::1%lo", "389"},
      {"srv1:", "srv1", ""},
  };
  for (const auto& c : cases) {
    auto split = SplitHostPort(c.address);
    ASSERT_TRUE(split) << c.address << ": " << split.error().text();
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
  }
}

TEST(SplitHostPort, RefusesWhatCannotBeSplit) {
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"srv1", "address srv1: missing port in address"},
      {"", "address : missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"srv1:389:1", "address srv1:389:1: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]389", "address [::1]389: missing port in address"},
      {"[::1:389", "address [::1:389: missing ']' in address"},
      {"srv]1:389", "address srv]1:389: unexpected '[' in address"},
      {"srv1:3]89", "address srv1:3]89: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto split = SplitHostPort(c.address);
    ASSERT_FALSE(split) << c.address;
    EXPECT_EQ(split.error().text(), c.error);
  }
}

TEST(SplitHostPort, RefusesANulByteAnywhere) {
  using namespace std::string_literals;
  for (const std::string& address : {"srv1\0.other:389"s, "127.0.0.1:38\09"s, "[::1\0]:636"s, "\0:636"s}) {
    auto split = SplitHostPort(address);
    ASSERT_FALSE(split) << address.size();
    EXPECT_EQ(split.error().text().find('\0'), std::string::npos);
    EXPECT_TRUE(split.error().text().ends_with(": NUL byte in address")) << split.error().text();
  }
  EXPECT_EQ(SplitHostPort("srv1\0.other:389"s).error().text(),
            "address srv1\\x00.other:389: NUL byte in address");
  auto dialed = DialTCP("127.0.0.1\0.example:1"s, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text(), "dial tcp: address 127.0.0.1\\x00.example:1: NUL byte in address");
}

}  // namespace
}  // namespace zt::net
