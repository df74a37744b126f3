// Filters: what compiles to which bytes, and what is refused.
#include "telemetry/ldap/filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/ldap/ber.hpp"
#include "tests/support/hex_testing.hpp"

namespace zt::ldap {
namespace {

using testing::Hex;
using ::testing::StartsWith;
using testing::ToHex;

// Builds the expected bytes by hand, without the encoder under test. The 4 covers two tag and
// length pairs, so "cn" with "ALL" has length 9. Lengths are written as one byte, which holds only
// while the content stays below 128 bytes.
std::string Equality(std::string_view attribute, std::string_view value) {
  return Hex("a3") + static_cast<char>(4 + attribute.size() + value.size()) + Hex("04") +
         static_cast<char>(attribute.size()) + std::string(attribute) + Hex("04") +
         static_cast<char>(value.size()) + std::string(value);
}

TEST(Filter, CompilesToTheWireForm) {
  struct Case {
    const char* text;
    std::string ber;
  } cases[] = {
      {"(objectClass=SornServer)", Hex("a3 19 04 0b") + "objectClass" + Hex("04 0a") + "SornServer"},
      // Redundant outer parentheses read as the filter inside them.
      {"((objectClass=SornServer))", Hex("a3 19 04 0b") + "objectClass" + Hex("04 0a") + "SornServer"},
      {"(((a=b)))", Hex("a3 06 04 01 61 04 01 62")},
      {"(objectClass=*)", Hex("87 0b") + "objectClass"},
      {"(a=)", Hex("a3 05 04 01 61 04 00")},
      {"(!(a=b))", Hex("a2 08 a3 06 04 01 61 04 01 62")},
      {"(&(a=b)(c=*))", Hex("a0 0b a3 06 04 01 61 04 01 62 87 01 63")},
      {"(|(a=b)(!(c=*)))", Hex("a1 0d a3 06 04 01 61 04 01 62 a2 03 87 01 63")},
      {"(&((a=b)))", Hex("a0 08 a3 06 04 01 61 04 01 62")},
      // RFC 4515 escapes, in either case of hex digit.
      {R"((a=\2a\28\29\5c\00))", Hex("a3 0a 04 01 61 04 05 2a 28 29 5c 00")},
      {R"((cn=A\4c\4C))", Equality("cn", "ALL")},
      {"(telemetry-server-info=CN=tsrv,O=acme)", Equality("telemetry-server-info", "CN=tsrv,O=acme")},
      {"(cn;lang-en=x y)", Equality("cn;lang-en", "x y")},
      {"(2.5.4.3=x)", Equality("2.5.4.3", "x")},
  };
  for (const auto& c : cases) {
    auto compiled = CompileFilter(c.text);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(compiled) << c.text << ": " << compiled.error().text();
    // Compared as hex so that a mismatch prints legibly, NUL bytes included.
    EXPECT_EQ(ToHex(*compiled), ToHex(c.ber)) << c.text;
  }
}

TEST(Filter, ContainerFilterIsAnOrOfFiveEqualities) {
  auto compiled = CompileFilter(
      "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)"
      "(objectClass=Locality)(objectClass=Domain))");
  ASSERT_TRUE(compiled) << compiled.error().text();
  std::string items = Equality("objectClass", "Organization") +
                      Equality("objectClass", "OrganizationalUnit") + Equality("objectClass", "Country") +
                      Equality("objectClass", "Locality") + Equality("objectClass", "Domain");
  // Five items of 17 bytes plus the class name: 85 + 51 = 136. That exceeds 127, so the outer
  // length needs the long form, 81 88, which the table of short filters above never reaches.
  ASSERT_EQ(items.size(), 136u);
  EXPECT_EQ(ToHex(*compiled), ToHex(Hex("a1 81 88") + items));
  // The same check DecodeReply runs on a message before decoding it.
  EXPECT_TRUE(ber::CheckElement(*compiled));
}

// The cases cover unbalanced or missing parentheses, trailing text, wildcards inside a value,
// other match types, bad attribute names, operators with too few or too many operands, and broken
// escapes.
TEST(Filter, RefusesWhatItCannotCompileWithCode201) {
  const char* cases[] = {
      "",
      "objectClass=x",
      "(objectClass=x",
      "(objectClass=x))",
      "(objectClass=x)(a=b)",
      "(a=b*c)",
      "(a=b*)",
      "(a>=1)",
      "(a<=1)",
      "(a~=b)",
      "(a:dn:=b)",
      "(=b)",
      "(a b=c)",
      "(&)",
      "(|)",
      "(!)",
      "(!(a=b)(c=d))",
      "((a=b)(c=d))",
      "(a=(b)",
      R"((a=\zz))",
      R"((a=\2))",
      R"((a=b\))",
      "(a=b",
      "(",
      "()",
  };
  for (const char* text : cases) {
    auto compiled = CompileFilter(text);
    // The dereference in the message is evaluated only when the assertion fails, that is, when
    // there is a value to print.
    ASSERT_FALSE(compiled) << text << " compiled to " << ToHex(*compiled);
    EXPECT_TRUE(compiled.error().IsLdap(201)) << text;
    // Only the prefix is matched, since the rest varies with the offset and the filter text.
    EXPECT_THAT(compiled.error().text(), StartsWith(R"(LDAP Result Code 201 "Filter Compile Error": ldap: )"))
        << text;
  }
}

// Both inputs are balanced and otherwise valid, so depth is the only ground for refusal. One nests
// through "!", the other through redundant parentheses, because each takes its own path back into
// ParseFilter.
TEST(Filter, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "(!";
  deep += "(a=b)";
  for (int i = 0; i < 1000; ++i) deep += ")";
  EXPECT_FALSE(CompileFilter(deep));
  std::string parenthesised = std::string(1000, '(') + "a=b" + std::string(1000, ')');
  EXPECT_FALSE(CompileFilter(parenthesised));
  // Modest nesting must still compile: the innermost item here sits at depth 3, well within the
  // bound of 32.
  EXPECT_TRUE(CompileFilter("(!(!(!(a=b))))"));
}

}  // namespace
}  // namespace zt::ldap
