// The reader of the local directory configuration: which lines set the three
// values, how a line ends, the line-length limit, and the three failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "telemetry/zentari/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace zt::zentari {
namespace {

// This prefix and the next are followed directly by the cause, so a case appends only that, such
// as "line too long". The text for missing values is complete and carries no cause.
constexpr char kOpenError[] = "Failed to get server FDN from trel.conf, file open error = ";
constexpr char kReadError[] = "Failed to get server FDN from trel.conf, error while reading file = ";
constexpr char kMissingValue[] =
    "Failed to get server FDN from trel.conf, unable to find server-name, "
    "server-context, and tree-name (one or more)";

// Ends in a line feed, so a case can append further lines without running into the tree's value.
constexpr char kAllThree[] =
    "trel.server-name=srv1\ntrel.server-context=OU=servers.O=acme\nbase.tree-name=ACME\n";
constexpr char kAllThreeFullName[] = ".CN=srv1.OU=servers.O=acme.T=ACME.";

// What stands at the path when the reader is called: a file holding the case's content, nothing at
// all, or a folder of that name.
enum class Source { kFile, kMissing, kDirectory };

// An empty error marks a case that must succeed, and only then are the two names compared. Rows
// that expect a failure leave both names empty.
struct ConfigCase {
  const char* title;
  std::string content;
  std::string name;       // expected on success
  std::string full_name;  // expected on success
  std::string error;      // expected error; "{path}" stands for the file's path
  Source source = Source::kFile;
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.title; }

// The default fill holds no key and no "=", so such a line tests the length limit without changing
// a value.
std::string Line(size_t bytes, char fill = 'x') { return std::string(bytes, fill); }

// The name is the piece between the first and second "=", while context and tree run from the
// first "=" to the line's end. So "x=1 trel.server-name=srv1" yields "1 trel.server-name". The
// limit cases sit on both sides of 65,535 bytes, not counting the line feed: "trel.server-name="
// takes 17, leaving 65,535 - 17 for the longest name. A carriage return counts, so 65,534 bytes
// plus CR pass and 65,535 plus CR fail.
const ConfigCase kCases[] = {
    {"plain file", kAllThree, "srv1", kAllThreeFullName, ""},
    {"key anywhere in the line", "cfg.trel.server-name=SRV1\ntrel.server-context=O=acme\nbase.tree-name=T1\n",
     "SRV1", ".CN=SRV1.O=acme.T=T1.", ""},
    {"name is the second piece only", "trel.server-name=a=b\ntrel.server-context=O=acme\nbase.tree-name=T1\n",
     "a", ".CN=a.O=acme.T=T1.", ""},
    {"context and tree are everything after the first =",
     "trel.server-name=s\ntrel.server-context=O=acme=x\nbase.tree-name=T=1\n", "s", ".CN=s.O=acme=x.T=T=1.",
     ""},
    {"a key without = changes nothing",
     "trel.server-name=s\ntrel.server-context=O=acme\nbase.tree-name=T1\n"
     "trel.server-name\ntrel.server-context\nbase.tree-name\n",
     "s", ".CN=s.O=acme.T=T1.", ""},
    {"spaces are kept", "trel.server-name = s \ntrel.server-context= O=acme\nbase.tree-name=T1 \n", " s ",
     ".CN= s . O=acme.T=T1 .", ""},
    {"CRLF line ends, also on an unterminated last line",
     "trel.server-name=s\r\ntrel.server-context=O=acme\r\nbase.tree-name=T1\r", "s", ".CN=s.O=acme.T=T1.",
     ""},
    {"only one CR is removed", "trel.server-name=s\r\r\ntrel.server-context=O=acme\nbase.tree-name=T1\n",
     "s\r", ".CN=s\r.O=acme.T=T1.", ""},
    {"no line feed at the end", "trel.server-name=s\ntrel.server-context=O=acme\nbase.tree-name=T1", "s",
     ".CN=s.O=acme.T=T1.", ""},
    {"a later line overwrites", std::string(kAllThree) + "trel.server-name=srv2\nbase.tree-name=T2\n", "srv2",
     ".CN=srv2.OU=servers.O=acme.T=T2.", ""},
    {"comment syntax is not recognised", std::string(kAllThree) + "# trel.server-name=old\n", "old",
     ".CN=old.OU=servers.O=acme.T=ACME.", ""},
    {"text before the key counts for the name",
     "x=1 trel.server-name=srv1\ntrel.server-context=O=a\nbase.tree-name=T\n", "1 trel.server-name",
     ".CN=1 trel.server-name.O=a.T=T.", ""},
    {"text before the key counts for the context",
     "trel.server-name=s\nx=1 trel.server-context=O=acme\nbase.tree-name=T\n", "s",
     ".CN=s.1 trel.server-context=O=acme.T=T.", ""},
    {"the three tests are independent of each other",
     "trel.server-name=base.tree-name=T9\ntrel.server-context=O=acme\n", "base.tree-name",
     ".CN=base.tree-name.O=acme.T=base.tree-name=T9.", ""},
    {"an empty second context empties it again", std::string(kAllThree) + "trel.server-context=\n", "", "",
     kMissingValue},
    {"empty file", "", "", "", kMissingValue},
    {"tree missing", "trel.server-name=s\ntrel.server-context=O=acme\n", "", "", kMissingValue},
    {"a 65,535-byte line and LF is read",
     "trel.server-context=O=acme\nbase.tree-name=T\ntrel.server-name=" + Line(65'535 - 17, 'n') + "\n",
     Line(65'535 - 17, 'n'), ".CN=" + Line(65'535 - 17, 'n') + ".O=acme.T=T.", ""},
    {"a 65,535-byte line ending in CR LF is read", std::string(kAllThree) + Line(65'534) + "\r\n", "srv1",
     kAllThreeFullName, ""},
    {"a 65,536-byte line fails even after all values", std::string(kAllThree) + Line(65'536) + "\n", "", "",
     std::string(kReadError) + "line too long"},
    {"the CR counts toward the limit", std::string(kAllThree) + Line(65'535) + "\r\n", "", "",
     std::string(kReadError) + "line too long"},
    {"a 65,536-byte unterminated last line fails", std::string(kAllThree) + Line(65'536), "", "",
     std::string(kReadError) + "line too long"},
    {"a long line before the values fails as well", Line(200'000) + "\n" + kAllThree, "", "",
     std::string(kReadError) + "line too long"},
    {"missing file", "", "", "", std::string(kOpenError) + "open {path}: no such file or directory",
     Source::kMissing},
    {"a folder opens but cannot be read", "", "", "", std::string(kReadError) + "read {path}: is a directory",
     Source::kDirectory},
};

// Iterating the folder takes a descriptor itself, which is counted too. Since each call adds the
// same one, two results can be compared, but a single one is not the exact number. It relies on
// Linux's /proc.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ConfigReaderTest : public ::testing::TestWithParam<ConfigCase> {
 protected:
  // Returns the path for every source. For a missing file nothing is created, so opening the path
  // has to fail.
  std::string Prepare(const ConfigCase& c) {
    std::string path = dir_ + "/trel.conf";
    if (c.source == Source::kDirectory) std::filesystem::create_directory(path);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it and before descriptors are counted.
    if (c.source == Source::kFile) std::ofstream(path, std::ios::binary) << c.content;
    return path;
  }

  // Must stay declared before the path below, because members are initialised in declaration order
  // and the path is taken from this folder.
  zt::testing::TempDir folder_;
  const std::string dir_ = folder_.path();
};

TEST_P(ConfigReaderTest, ReadsNameAndFullNameOrFails) {
  const ConfigCase& c = GetParam();
  std::string path = Prepare(c);
  // Counted after the preparation, so that only the reader can change the number.
  size_t open_before = OpenDescriptors();

  auto got = GetServerCxtFrom(path);

  // Checked ahead of the branch, so it covers successes and failures alike, including a read that
  // stops early at a line that is too long.
  EXPECT_EQ(OpenDescriptors(), open_before) << "the file stays open";
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->full_name, c.full_name);
  } else {
    ASSERT_FALSE(got.has_value()) << got->full_name;
    std::string want = c.error;
    // The folder differs from run to run, so the table cannot spell out the path. The 6 is the
    // length of "{path}"; only its first occurrence is replaced, and an error without it is
    // compared unchanged.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(got.error().text(), want);
    EXPECT_EQ(got.error().kind, Error::Kind::kPlain);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique. Two titles that differ only in punctuation would therefore clash: "a=b" and "a b" both
// become "a_b".
INSTANTIATE_TEST_SUITE_P(Cases, ConfigReaderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           std::string name;
                           for (const char* p = info.param.title; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace zt::zentari
