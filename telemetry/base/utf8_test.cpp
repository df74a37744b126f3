// The UTF-8 reader on valid and broken sequences, and the hex forms.
#include "telemetry/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zt {
namespace {

// The first and last code point of each length, and each way a sequence is
// not UTF-8: a reader of the log's and the quoting's text decides by it
// whether bytes are one character or bytes to escape one by one.
TEST(DecodeUtf8, ReadsOneStrictSequenceOrNone) {
  struct Case {
    std::string bytes;
    size_t length;
    char32_t cp;
  } cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc3\xa9z", 2, 0xe9},      // only its own bytes
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc0\xaf", 0, 0},          // overlong, two bytes
      {"\xc1\xbf", 0, 0},          // overlong, two bytes
      {"\xe0\x9f\xbf", 0, 0},      // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong, four bytes
      {"\xed\xa0\x80", 0, 0},      // surrogate U+D800
      {"\xed\xbf\xbf", 0, 0},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // a lead byte that never occurs
      {"\xff", 0, 0},
      {"\xe6\x97", 0, 0},      // cut short at the end
      {"\xe6\x97z", 0, 0},     // cut short before ASCII
      {"\xc3\xc3\xa9", 0, 0},  // cut short before a character
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    const size_t length = DecodeUtf8(c.bytes, cp);
    EXPECT_EQ(length, c.length) << ::testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << ::testing::PrintToString(c.bytes);
    }
  }
}

TEST(AppendHex, LowerCaseDigitsMostSignificantFirst) {
  std::string out = "\\x";
  AppendHex(out, 0xab, 2);
  AppendHex(out, 0x1f600, 8);
  AppendHex(out, 0x0a, 2);
  EXPECT_EQ(out, "\\xab0001f6000a");
}

}  // namespace
}  // namespace zt
