// The BER codec: encoding, decoding with its limits, and framing.
#include "telemetry/ldap/ber.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/support/hex_testing.hpp"

namespace zt::ldap::ber {
namespace {

using ::testing::HasSubstr;
using testing::Hex;
using testing::ToHex;

// Wraps `inner` in `levels` SEQUENCEs.
std::string Nested(int levels, std::string inner = "") {
  // Each round wraps the previous result: zero levels return `inner` unchanged, and two around
  // nothing give 30 02 30 00.
  for (int i = 0; i < levels; ++i) inner = Tlv(kSequence, inner);
  return inner;
}

// The values sit on both sides of the points where another octet is needed (127 and 128, -128 and
// -129) and at the ends of the range. Each is also read back, so encoder and parser must agree on
// what is minimal.
TEST(BerEncode, IntegersAreMinimalTwosComplement) {
  struct Case {
    int64_t value;
    const char* hex;
  } cases[] = {
      {0, "02 01 00"},
      {1, "02 01 01"},
      {127, "02 01 7f"},
      {128, "02 02 00 80"},
      {256, "02 02 01 00"},
      {-1, "02 01 ff"},
      {-128, "02 01 80"},
      {-129, "02 02 ff 7f"},
      {2147483647, "02 04 7f ff ff ff"},
      {std::numeric_limits<int64_t>::max(), "02 08 7f ff ff ff ff ff ff ff"},
      {std::numeric_limits<int64_t>::min(), "02 08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Integer(c.value)), c.hex) << c.value;
    // Kept in a variable because the reader and its element only view these bytes; a temporary
    // would be gone before ParseInteger looks at them.
    std::string encoded = Integer(c.value);
    Reader reader(encoded);
    auto element = reader.Next(kInteger);
    ASSERT_TRUE(element) << element.error().text();
    auto back = ParseInteger(*element);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.value);
  }
}

// In the spaced hex text n octets take 3n - 1 characters, so the prefixes compared cover just the
// header: 5 characters for two octets, 14 for five. The short form ends at 127, and 70000 is
// 0x011170, which needs three length octets.
TEST(BerEncode, LengthsUseTheShortestForm) {
  EXPECT_EQ(ToHex(OctetString("")), "04 00");
  EXPECT_EQ(ToHex(Tlv(kOctetString, std::string(127, 'x'))).substr(0, 5), "04 7f");
  EXPECT_EQ(ToHex(Tlv(kOctetString, std::string(128, 'x'))).substr(0, 8), "04 81 80");
  EXPECT_EQ(ToHex(Tlv(kOctetString, std::string(300, 'x'))).substr(0, 11), "04 82 01 2c");
  EXPECT_EQ(ToHex(Tlv(kOctetString, std::string(70000, 'x'))).substr(0, 14), "04 83 01 11 70");
}

TEST(BerEncode, BooleansAndEnumerated) {
  EXPECT_EQ(ToHex(Boolean(false)), "01 01 00");
  EXPECT_EQ(ToHex(Boolean(true)), "01 01 ff");
  EXPECT_EQ(ToHex(Enumerated(2)), "0a 01 02");
  // Passing a tag replaces the identifier alone; length and content are encoded as for a plain
  // octet string.
  EXPECT_EQ(ToHex(OctetString("a", Context(0, false))), "80 01 61");
}

TEST(BerDecode, ReadsNestedElementsAsViews) {
  std::string data =
      Tlv(kSequence, Integer(5) + OctetString("dc=x") + Tlv(Context(3, true), OctetString("a")));
  Reader top(data);
  auto seq = top.Next(kSequence);
  ASSERT_TRUE(seq);
  // Next moves past the whole sequence at once, so the outer reader is finished although nothing
  // inside has been read yet.
  EXPECT_TRUE(top.empty());
  auto inner = top.Enter(*seq);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->depth(), 2);
  EXPECT_EQ(ParseInteger(*inner->Next(kInteger)).value(), 5);
  EXPECT_EQ(inner->Next(kOctetString)->content, "dc=x");
  auto context = inner->Next();
  ASSERT_TRUE(context);
  // The context class 0x80, the constructed bit 0x20 and the number 3 combine to 0xa3.
  EXPECT_EQ(context->tag, 0xa3);
  EXPECT_TRUE(context->constructed());
  EXPECT_EQ(ToHex(context->raw), "a3 03 04 01 61");
  EXPECT_TRUE(inner->empty());
}

// 84 announces four length octets, here worth 3, where the encoder would write 30 03. The decoder
// must accept both, though it insists on minimal integers.
TEST(BerDecode, AcceptsNonMinimalLongFormLengths) {
  // Some servers write every length in four octets.
  std::string data = Hex("30 84 00 00 00 03 02 01 07");
  EXPECT_TRUE(CheckElement(data));
  Reader reader(data);
  EXPECT_EQ(ToHex(reader.Next(kSequence)->content), "02 01 07");
}

// The expected text pins down which check refuses each input, not merely that one does. In the
// case of an inner length beyond its parent, the outer element is sound: its 5 content bytes leave
// 3 after the inner header, so the inner length is held against the parent's content. The fault
// inside ten sequences stays well under the depth limit, so only the recursive walk can find it.
TEST(BerDecode, RefusesMalformedElements) {
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  } cases[] = {
      {"empty", "", "truncated"},
      {"identifier only", Hex("04"), "truncated"},
      {"long form cut short", Hex("04 82 01"), "truncated"},
      {"content cut short", Hex("04 05 61 62 63"), "exceeds the 3 bytes"},
      {"indefinite length", Hex("30 80 02 01 01 00 00"), "indefinite"},
      {"five length octets", Hex("04 85 00 00 00 00 01 61"), "length of 5 octets"},
      {"reserved length octet", Hex("04 ff 61"), "length of 127 octets"},
      {"huge announced length", Hex("04 84 ff ff ff ff 61"), "length 4294967295 exceeds"},
      {"multi-octet identifier", Hex("1f 81 01 00"), "multi-octet"},
      {"bytes after the element", Hex("04 01 61 00"), "1 bytes after"},
      {"inner length beyond its parent", Hex("30 05 04 05 61 62 63"), "exceeds the 3 bytes"},
      {"inner element cut", Hex("30 01 04"), "truncated"},
      {"deep inner fault", Nested(10, Hex("02 09 00")), "exceeds"},
  };
  for (const auto& c : cases) {
    auto checked = CheckElement(c.data);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_THAT(checked.error().text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(BerDecode, NestingIsBoundedAtEveryLevel) {
  // The innermost of the 64 sequences is at depth 64 and empty, which is still allowed; one more
  // wrapper gives it a sequence at depth 65.
  EXPECT_TRUE(CheckElement(Nested(kMaxDepth)));
  auto too_deep = CheckElement(Nested(kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().text(), HasSubstr("nesting deeper than 64"));
  // A primitive element one level below the deepest sequence is too deep too.
  EXPECT_FALSE(CheckElement(Nested(kMaxDepth, OctetString("x"))));
  // Far deeper than the limit: refused without exhausting the stack.
  EXPECT_FALSE(CheckElement(Nested(5000)));

  // The reader enforces the same bound while descending.
  std::string data = Nested(kMaxDepth + 1, OctetString("x"));
  Reader reader(data);
  // Starts at 1 because the first reader already stands at depth 1 without an Enter. The count
  // then equals the reader's depth, and the step from 64 to 65 is the one refused.
  int entered = 1;
  for (;;) {
    auto element = reader.Next();
    ASSERT_TRUE(element);
    if (!element->constructed()) break;
    auto inner = reader.Enter(*element);
    if (!inner) {
      EXPECT_THAT(inner.error().text(), HasSubstr("nesting"));
      break;
    }
    // Replacing the reader is possible while descending because the views point into `data`, not
    // into the reader they came from.
    reader = *inner;
    ++entered;
  }
  EXPECT_EQ(entered, kMaxDepth);
}

// Each input is a correctly framed element, so Next must succeed and the refusal must come from
// ParseInteger. 00 01 and ff 80 are 1 and -128 with a needless octet in front.
TEST(BerDecode, IntegersMustBeMinimalAndAtMostEightOctets) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"02 00", "empty integer"},
      {"02 09 01 00 00 00 00 00 00 00 00", "9 octets"},
      {"02 02 00 01", "not minimally"},
      {"02 02 ff 80", "not minimally"},
  };
  for (const auto& c : cases) {
    std::string data = Hex(c.hex);
    Reader reader(data);
    auto element = reader.Next();
    ASSERT_TRUE(element) << c.hex;
    auto value = ParseInteger(*element);
    ASSERT_FALSE(value) << c.hex;
    EXPECT_THAT(value.error().text(), HasSubstr(c.error)) << c.hex;
  }
}

TEST(BerDecode, ReaderRefusesAWrongTagAndEnteringAPrimitive) {
  std::string data = OctetString("x");
  Reader reader(data);
  auto element = reader.Next(kSequence);
  ASSERT_FALSE(element);
  // The message prints identifiers in decimal: 48 is 0x30, a sequence, and 4 an octet string.
  EXPECT_THAT(element.error().text(), HasSubstr("expected identifier 48, found 4"));
  // A fresh reader is needed, since the failed call above has already consumed the only element.
  Reader again(data);
  auto primitive = again.Next();
  ASSERT_TRUE(primitive);
  EXPECT_FALSE(again.Enter(*primitive));
}

TEST(BerFrame, ElementSizeWaitsForTheWholeHeaderAndBoundsTheTotal) {
  // A successful result holding nullopt means that more bytes are needed, which differs from the
  // failures further down that no further input could mend.
  EXPECT_EQ(ElementSize("").value(), std::nullopt);
  EXPECT_EQ(ElementSize(Hex("30")).value(), std::nullopt);
  EXPECT_EQ(ElementSize(Hex("30 82 01")).value(), std::nullopt);
  // The size counts the header as well: 2 + 5 here, 4 + 256 and 6 + 5 in the next two.
  EXPECT_EQ(ElementSize(Hex("30 05")).value(), 7u);
  EXPECT_EQ(ElementSize(Hex("30 82 01 00")).value(), 260u);
  EXPECT_EQ(ElementSize(Hex("30 84 00 00 00 05")).value(), 11u);
  // The limit is checked from the header alone, before any content arrives.
  EXPECT_EQ(ElementSize(Hex("30 83 7f ff fb")).value(), kMaxMessageSize);
  auto oversize = ElementSize(Hex("30 83 7f ff fc"));
  ASSERT_FALSE(oversize);
  EXPECT_THAT(oversize.error().text(), HasSubstr("exceeds the limit of 8388608"));
  EXPECT_FALSE(ElementSize(Hex("30 84 ff ff ff ff")));
  EXPECT_FALSE(ElementSize(Hex("30 80")));
  EXPECT_FALSE(ElementSize(Hex("30 85")));
  // A header of 2 and content of 16 make 18, one over the limit passed in, though the content
  // alone would fit.
  EXPECT_FALSE(ElementSize(Hex("30 10"), 17));
}

}  // namespace
}  // namespace zt::ldap::ber
