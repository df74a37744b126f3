// The ASN.1 header reader: short and long lengths, whether a length is in
// its shortest form, headers cut short, and what it refuses.
#include "telemetry/base/asn1_header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zt::asn1 {
namespace {

TEST(ReadHeader, Table) {
  struct Case {
    const char* name;
    // Rows with a zero byte pass their size explicitly, since a string built from the bare literal
    // would end at the first NUL.
    std::string bytes;
    // Expected: a header (tag, header size, content size, shortest), none
    // yet, or the error's text.
    enum { kHeader, kIncomplete, kError } outcome;
    // Compared only for kHeader rows, as `error` is only for kError; other rows leave it at its
    // defaults.
    Header header;
    std::string error;
  } cases[] = {
      {"short form", std::string("\x30\x05", 2), Case::kHeader, {0x30, 2, 5, true}, ""},
      {"short form, no content", std::string("\x04\x00", 2), Case::kHeader, {0x04, 2, 0, true}, ""},
      {"long form of one octet", std::string("\x30\x81\x80", 3), Case::kHeader, {0x30, 3, 128, true}, ""},
      {"long form of four octets",
       std::string("\x30\x84\x01\x00\x00\x00", 6),
       Case::kHeader,
       {0x30, 6, 1 << 24, true},
       ""},
      {"long form for what the short one holds",
       std::string("\x30\x81\x05", 3),
       Case::kHeader,
       {0x30, 3, 5, false},
       ""},
      {"leading zero octet", std::string("\x30\x82\x00\x80", 4), Case::kHeader, {0x30, 4, 128, false}, ""},
      {"empty", "", Case::kIncomplete, {}, ""},
      {"identifier alone", "\x30", Case::kIncomplete, {}, ""},
      {"length octets cut short", std::string("\x30\x82\x01", 3), Case::kIncomplete, {}, ""},
      {"multi-octet identifier",
       std::string("\x1f\x01\x00", 3),
       Case::kError,
       {},
       "multi-octet identifiers are not supported"},
      {"indefinite length", std::string("\x30\x80", 2), Case::kError, {}, "indefinite length"},
      {"too many length octets",
       std::string("\x30\x85\x01\x00\x00\x00\x00", 7),
       Case::kError,
       {},
       "length of 5 octets"},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    // With a limit of four, the 84 row sits exactly on it and passes, while 85 is the first count
    // refused. No row carries content: 30 05 still yields a header with content size 5.
    Result<std::optional<Header>> got = ReadHeader(c.bytes, 4);
    switch (c.outcome) {
      case Case::kHeader:
        // Both layers are tested before the dereferences below: the outer for failure, the inner
        // for a header not yet complete. A failed ASSERT leaves the whole test, so later rows do
        // not run.
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->tag, c.header.tag);
        EXPECT_EQ((*got)->header_size, c.header.header_size);
        EXPECT_EQ((*got)->content_size, c.header.content_size);
        EXPECT_EQ((*got)->shortest_length, c.header.shortest_length);
        break;
      case Case::kIncomplete:
        // A header cut short is a success holding nothing, distinct from an error: more bytes
        // could still complete it.
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value());
        break;
      case Case::kError:
        ASSERT_FALSE(got);
        // The text is matched in full, so rewording an error in ReadHeader means changing its row
        // too.
        EXPECT_EQ(got.error().text(), c.error);
        break;
    }
  }
}

}  // namespace
}  // namespace zt::asn1
