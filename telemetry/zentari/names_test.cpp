// The conversions of a full name: the DN a registration writes, the DN
// discovery starts from, the components and the bases of the walk.
#include "telemetry/zentari/names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sanitizers.hpp"

namespace zt::zentari {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// --- both DN conversions -------------------------------------------------

struct FullNameCase {
  const char* full_name;
  std::optional<std::string> server_dn;  // what getServerDN makes of it; nullopt: an error
  std::optional<std::string> fdn;        // what GetFdnLdapFormat makes of it; nullopt: an error
};

const FullNameCase kFullNames[] = {
    {".CN=srv1.OU=servers.O=acme.T=ACME.", "CN=srv1,OU=servers,O=acme", "CN=srv1,OU=servers,O=acme"},
    {".CN=srv1.O=acme.T=T1.", "CN=srv1,O=acme", "CN=srv1,O=acme"},
    // An escaped dot: a plain dot in the DN written, kept escaped in the search path.
    {R"(.CN=a\.b.O=acme.T=T1.)", "CN=a.b,O=acme", R"(CN=a\.b,O=acme)"},
    // Backslash runs before a dot: odd escapes it, even separates.
    {R"(.CN=a\\.b.O=x.T=T1.)", R"(CN=a\\,b,O=x)", R"(CN=a\\,b,O=x)"},
    {R"(.CN=a\\\.b.O=x.T=T1.)", R"(CN=a\\.b,O=x)", R"(CN=a\\\.b,O=x)"},
    {R"(.CN=a\\\\.b.O=x.T=T1.)", R"(CN=a\\\\,b,O=x)", R"(CN=a\\\\,b,O=x)"},
    {R"(.CN=a\b.O=x.T=T1.)", R"(CN=a\b,O=x)", R"(CN=a\b,O=x)"},
    // An escaped dot before "T=" is no place to cut.
    {R"(.CN=a\.T=b.O=x.T=T1.)", "CN=a.T=b,O=x", R"(CN=a\.T=b,O=x)"},
    // The tree is not the last component, or holds a dot.
    {".CN=s.T=T1.O=x.", "CN=s", "CN=s,T=T1"},
    {".CN=s.O=x.T=A.B.", "CN=s,O=x", "CN=s,O=x,T=A"},
    {R"(.CN=s.O=x.T=A\.B.)", "CN=s,O=x", "CN=s,O=x"},
    // Without the trailing dot the tree is no component for the splitter.
    {".CN=s.O=x.T=T1", "CN=s,O=x", "CN=s"},
    // The splitter never reads the first character.
    {"CN=s.O=x.T=T1.", "CN=s,O=x", "N=s,O=x"},
    // No tree component: no server DN.
    {".CN=s.O=x.", std::nullopt, "CN=s"},
    {".CN=srv1.", std::nullopt, "CN=srv1"},
    {"no dots", std::nullopt, ""},
    {"", std::nullopt, std::nullopt},
};

TEST(FullNameTest, BothConversions) {
  for (const FullNameCase& c : kFullNames) {
    SCOPED_TRACE(c.full_name);
    auto dn = ServerDNFromFullName(c.full_name);
    if (c.server_dn) {
      ASSERT_TRUE(dn.has_value()) << dn.error().text();
      EXPECT_EQ(*dn, *c.server_dn);
    } else {
      ASSERT_FALSE(dn.has_value()) << *dn;
      EXPECT_THAT(dn.error().text(), StartsWith("server DN not available: "));
    }
    auto fdn = GetFdnLdapFormat(c.full_name);
    if (c.fdn) {
      ASSERT_TRUE(fdn.has_value()) << fdn.error().text();
      EXPECT_EQ(*fdn, *c.fdn);
    } else {
      ASSERT_FALSE(fdn.has_value()) << *fdn;
      EXPECT_EQ(fdn.error().text(), "FDN is empty");
    }
  }
}

// The walk's bases start at the server's DN and drop one piece a level; a
// piece ends at a "," too, for the walk knows no escapes.
TEST(FullNameTest, WalkBasesFromTheServerUp) {
  struct Case {
    const char* full_name;
    std::vector<std::string> bases;
  } cases[] = {
      {".CN=srv1.OU=servers.O=acme.T=ACME.", {"CN=srv1,OU=servers,O=acme", "OU=servers,O=acme", "O=acme"}},
      {R"(.CN=a\,b.O=acme.T=X.)", {R"(CN=a\,b,O=acme)", "b,O=acme", "O=acme"}},
      {".a..b.T.", {"a,,b", ",b", "b"}},
      {".CN=srv1.", {"CN=srv1"}},
      {".", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    auto bases = WalkBases(c.full_name);
    ASSERT_TRUE(bases.has_value()) << bases.error().text();
    std::vector<std::string> got;
    for (size_t level = 0; level < bases->size(); ++level) got.emplace_back((*bases)[level]);
    EXPECT_EQ(got, c.bases);
    EXPECT_EQ((*bases)[0], GetFdnLdapFormat(c.full_name).value_or("(an error)"));
  }
  auto empty = WalkBases("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "FDN is empty");
}

// A configured name of 64 KiB of one-letter levels, 32,768 of them: its
// bases share the one DN's text, so they cost about its size, not the
// gigabyte a copy of each would.
TEST(FullNameTest, TheBasesOfADeepNameCostAboutItsSize) {
  std::string full_name = ".";
  while (full_name.size() < 64 * 1024) full_name += "a.";
  full_name += "T=X.";
  const long idle_kib = zt::testing::PeakRssOfChild([] { return true; });
  size_t longest = 0;
  const long walked_kib = zt::testing::PeakRssOfChild([&] {
    auto bases = WalkBases(full_name);
    if (!bases) return false;
    // Read every base, so that none is left unmade.
    for (size_t level = 0; level < bases->size(); ++level)
      longest = std::max(longest, std::string_view((*bases)[level]).size());
    return bases->size() == 32768 && longest == 64 * 1024 - 1;
  });
  ASSERT_GT(idle_kib, 0);
  ASSERT_GT(walked_kib, 0) << "the walk did not give 32,768 bases";
  EXPECT_LE((walked_kib - idle_kib) / 1024, zt::testing::kSanitizedBuild ? 64 : 8);
}

TEST(FullNameTest, SplitKeepsEmptyComponentsAndDropsOnlyTheLast) {
  EXPECT_THAT(SplitFDN(".CN=srv1.OU=servers.O=acme.T=ACME."), ElementsAre("CN=srv1", "OU=servers", "O=acme"));
  EXPECT_THAT(SplitFDN(R"(.CN=a\.b.O=acme.T=X.)"), ElementsAre(R"(CN=a\.b)", "O=acme"));
  EXPECT_THAT(SplitFDN(".CN=srv1."), ElementsAre("CN=srv1"));
  EXPECT_THAT(SplitFDN(".a..b.T."), ElementsAre("a", "", "b"));
  EXPECT_THAT(SplitFDN(".."), ElementsAre(""));
  EXPECT_THAT(SplitFDN("a text without dots"), IsEmpty());
  EXPECT_THAT(SplitFDN("."), IsEmpty());
}

}  // namespace
}  // namespace zt::zentari
