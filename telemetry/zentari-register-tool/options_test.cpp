// The option reader's unit tests: a table of argument vectors and what each
// reads as, the usage listing, and the scrubbing of every -p value.
#include "telemetry/zentari-register-tool/options.hpp"

#include <gtest/gtest.h>

#include "telemetry/zentari-register-tool/quote.hpp"
#include "tests/support/cli_fakes.hpp"

namespace zt::cli {
namespace {

using Outcome = ParseResult::Outcome;
using testing::ArgVector;
using testing::CommandRunner;
using testing::kProgram;

const std::string kUsage =
    "Usage of /usr/sbin/zentari-register-tool:\n"
    "  -c string\n"
    "    \tContext to configure telemetry\n"
    "  -deregister\n"
    "    \tSet to true to deregister telemetry server from the KVX server.\n"
    "  -p string\n"
    "    \tSpecify the ldap password of the user that has zentari tree write rights\n"
    "  -register\n"
    "    \tSet to true to add telemetry server info in zentari\n"
    "  -s string\n"
    "    \tValue of Server\n"
    "  -search\n"
    "    \tSet to true to get the telemetry server\n"
    "  -u string\n"
    "    \tSpecify the ldap distinguished name(dn) of the user that has zentari tree write rights\n";

Options With(const std::function<void(Options&)>& set) {
  Options o;
  set(o);
  return o;
}

const Options kNone;
const Options kRegister = With([](Options& o) { o.register_mode = true; });

struct OptionCase {
  std::string name;
  std::vector<std::string> args;
  Outcome outcome;
  Options options;    // for kOk
  std::string error;  // for kError: the line before the usage listing
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// Every rule of option reading. Rows that end in help or an error also run
// the whole command, which must write the message and the listing to
// standard error, nothing else anywhere, and end with status 2.
const OptionCase kOptionCases[] = {
    // Values.
    {"NoArguments", {}, Outcome::kOk, kNone, ""},
    {"TextFromNextArgument",
     {"-c", "O=acme"},
     Outcome::kOk,
     With([](Options& o) { o.context = "O=acme"; }),
     ""},
    {"TextAfterFirstEquals", {"-c=O=acme"}, Outcome::kOk, With([](Options& o) { o.context = "O=acme"; }), ""},
    {"TwoDashes",
     {"--u=cn=admin", "--c", "o=x"},
     Outcome::kOk,
     With([](Options& o) {
       o.admin_dn = "cn=admin";
       o.context = "o=x";
     }),
     ""},
    {"TextValueStartingWithDash",
     {"-p", "-register", "-s", "--"},
     Outcome::kOk,
     With([](Options& o) {
       o.admin_password = "-register";
       o.server = "--";
     }),
     ""},
    {"EmptyTextValues", {"-c", "", "-u="}, Outcome::kOk, kNone, ""},
    {"LastValueWins",
     {"-c", "a", "--c=b", "-register", "-register=false"},
     Outcome::kOk,
     With([](Options& o) { o.context = "b"; }),
     ""},
    {"AllSwitches",
     {"-register", "--search", "-deregister"},
     Outcome::kOk,
     With([](Options& o) { o.register_mode = o.search_mode = o.deregister_mode = true; }),
     ""},
    {"SwitchTrueSpellings",
     {"-register=1", "-search=t", "-deregister=T"},
     Outcome::kOk,
     With([](Options& o) { o.register_mode = o.search_mode = o.deregister_mode = true; }),
     ""},
    {"SwitchTrueWords",
     {"-register=true", "-search=TRUE", "-deregister=True"},
     Outcome::kOk,
     With([](Options& o) { o.register_mode = o.search_mode = o.deregister_mode = true; }),
     ""},
    {"SwitchFalseSpellings",
     {"-register", "-register=0", "-search", "-search=f", "-deregister", "-deregister=F"},
     Outcome::kOk,
     kNone,
     ""},
    {"SwitchFalseWords",
     {"-register", "-register=false", "-search", "-search=FALSE", "-deregister", "-deregister=False"},
     Outcome::kOk,
     kNone,
     ""},
    // Where reading stops.
    {"StopsAtPlainArgument", {"-register", "x", "-search"}, Outcome::kOk, kRegister, ""},
    {"SwitchTakesNoSeparateValue", {"-register", "false", "-search"}, Outcome::kOk, kRegister, ""},
    {"StopsAtEmptyArgument", {"-register", "", "-search"}, Outcome::kOk, kRegister, ""},
    {"StopsAtLoneDash", {"-register", "-", "-search"}, Outcome::kOk, kRegister, ""},
    {"StopsAfterDoubleDash", {"-register", "--", "-search"}, Outcome::kOk, kRegister, ""},
    {"NothingReadAfterStop", {"x", "-bogus", "-h"}, Outcome::kOk, kNone, ""},
    // Help.
    {"HelpShort", {"-h"}, Outcome::kHelp, kNone, ""},
    {"HelpLong", {"-help"}, Outcome::kHelp, kNone, ""},
    {"HelpTwoDashes", {"--h"}, Outcome::kHelp, kNone, ""},
    {"HelpLongTwoDashes", {"--help"}, Outcome::kHelp, kNone, ""},
    {"HelpWithValue", {"-help=1"}, Outcome::kHelp, kNone, ""},
    {"HelpAfterOptions", {"-register", "-c", "x", "-h", "-bogus"}, Outcome::kHelp, kNone, ""},
    // The version: like help, wherever reading reaches it; not in the listing.
    {"Version", {"-version"}, Outcome::kVersion, kNone, ""},
    {"VersionTwoDashes", {"--version"}, Outcome::kVersion, kNone, ""},
    {"VersionWithValue", {"-version=1"}, Outcome::kVersion, kNone, ""},
    {"VersionAfterOptions", {"-register", "-c", "x", "--version", "-bogus"}, Outcome::kVersion, kNone, ""},
    {"VersionAsTextValue",
     {"-c", "-version"},
     Outcome::kOk,
     With([](Options& o) { o.context = "-version"; }),
     ""},
    {"VersionNotReadAfterStop", {"--", "-version"}, Outcome::kOk, kNone, ""},
    {"VersionIsCaseSensitive",
     {"-Version"},
     Outcome::kError,
     kNone,
     "flag provided but not defined: -Version"},
    {"ErrorBeforeVersion",
     {"-bogus", "-version"},
     Outcome::kError,
     kNone,
     "flag provided but not defined: -bogus"},
    // Errors.
    {"Undefined", {"-x"}, Outcome::kError, kNone, "flag provided but not defined: -x"},
    {"UndefinedWithoutValuePart",
     {"--add=yes=no"},
     Outcome::kError,
     kNone,
     "flag provided but not defined: -add"},
    {"UndefinedIsCaseSensitive", {"-C", "x"}, Outcome::kError, kNone, "flag provided but not defined: -C"},
    {"ErrorBeforeHelp", {"-bogus", "-h"}, Outcome::kError, kNone, "flag provided but not defined: -bogus"},
    {"TextAtEnd", {"-register", "-c"}, Outcome::kError, kNone, "flag needs an argument: -c"},
    {"TextAtEndTwoDashes", {"--p"}, Outcome::kError, kNone, "flag needs an argument: -p"},
    {"BadSwitchValue",
     {"-register=yes"},
     Outcome::kError,
     kNone,
     "invalid boolean value \"yes\" for -register: parse error"},
    {"EmptySwitchValue",
     {"--search="},
     Outcome::kError,
     kNone,
     "invalid boolean value \"\" for -search: parse error"},
    {"SwitchValueQuoted",
     {"-deregister=a\"b\\\n\xff"},
     Outcome::kError,
     kNone,
     "invalid boolean value \"a\\\"b\\\\\\n\\xff\" for -deregister: parse error"},
    {"ThreeDashes", {"---c", "x"}, Outcome::kError, kNone, "bad flag syntax: ---c"},
    {"NameStartsWithEquals", {"-=x"}, Outcome::kError, kNone, "bad flag syntax: -=x"},
    {"NameStartsWithEqualsTwoDashes", {"-register", "--=x"}, Outcome::kError, kNone, "bad flag syntax: --=x"},
};

class OptionRules : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionRules, ReadsAsSpecified) {
  const OptionCase& tc = GetParam();
  std::vector<std::string> args = tc.args;
  args.insert(args.begin(), kProgram);
  ArgVector argv(args);

  ParseResult parsed = ParseOptions(std::span<char* const>(argv.argv() + 1, tc.args.size()));
  ASSERT_EQ(parsed.outcome, tc.outcome) << parsed.error;
  if (tc.outcome == Outcome::kOk) {
    EXPECT_EQ(parsed.options, tc.options);
    return;
  }
  if (tc.outcome == Outcome::kError) {
    EXPECT_EQ(parsed.error, tc.error);
  }

  CommandRunner runner;  // strict fakes: no directory or service call is allowed
  if (tc.outcome == Outcome::kVersion) {
    // Answered before the log is opened, so that any user may ask.
    runner.log_path = (runner.dir() / "no-such-folder" / "telemetry-zentari.log").string();
    EXPECT_EQ(runner.RunArgv(argv), 0);
    EXPECT_EQ(runner.out.str(), "zentari-register-tool 9.8.7\n");
    EXPECT_EQ(runner.err.str(), "");
    return;
  }
  EXPECT_EQ(runner.RunArgv(argv), 2);
  std::string expected_err = tc.outcome == Outcome::kError ? tc.error + "\n" + kUsage : kUsage;
  EXPECT_EQ(runner.err.str(), expected_err);
  EXPECT_EQ(runner.out.str(), "");
  EXPECT_TRUE(runner.LogLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, OptionRules, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return info.param.name; });

TEST(UsageListing, NamesTheProgramAsInvoked) {
  EXPECT_EQ(UsageListing(kProgram), kUsage);
  EXPECT_TRUE(UsageListing("./zrt").starts_with("Usage of ./zrt:\n  -c string\n"));
}

TEST(PasswordScrub, OverwritesEveryPasswordValueInPlace) {
  ArgVector argv({"-u", "cn=admin", "-p=first", "--p", "second", "-c", "-p=notapassword", "-p"});
  std::span<char* const> args(argv.argv(), 7);
  ParseResult parsed = ParseOptions(args);
  ASSERT_EQ(parsed.outcome, Outcome::kOk);
  ScrubBytes(PasswordBytesAnywhere(args));

  EXPECT_EQ(parsed.options.admin_password, "second");  // copied before the scrub
  EXPECT_EQ(parsed.options.context, "-p=notapassword");
  std::vector<std::string> after;
  for (size_t i = 0; i < 8; ++i) after.push_back(argv.at(i));
  // A "-p=" read as the value of -c is scrubbed too: it may be a password
  // typed in the wrong place. The "-p" outside the span is left alone.
  EXPECT_EQ(after, (std::vector<std::string>{"-u", "cn=admin", "-p=xxxxx", "--p", "xxxxxx", "-c",
                                             "-p=xxxxxxxxxxxx", "-p"}));
}

TEST(PasswordScrub, ScrubsValuesReadBeforeAnError) {
  ArgVector argv({"-p", "secret", "-bogus"});
  std::span<char* const> args(argv.argv(), 3);
  ParseResult parsed = ParseOptions(args);
  ASSERT_EQ(parsed.outcome, Outcome::kError);
  ScrubBytes(PasswordBytesAnywhere(args));
  EXPECT_EQ(argv.at(1), "xxxxxx");
}

struct AnywhereCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> after;  // the arguments once scrubbed
};

void PrintTo(const AnywhereCase& c, std::ostream* os) { *os << c.name; }

// A -p is scrubbed wherever it stands, whatever reading made of it.
const AnywhereCase kAnywhereCases[] = {
    {"AfterPlainArgument", {"-register", "x", "-p", "secret"}, {"-register", "x", "-p", "xxxxxx"}},
    {"AfterPlainArgumentWithEquals", {"x", "--p=secret", "-p=", "--p"}, {"x", "--p=xxxxxx", "-p=", "--p"}},
    {"AfterDoubleDash", {"--", "--p", "secret"}, {"--", "--p", "xxxxxx"}},
    {"AfterAnError", {"-bogus", "-p", "secret"}, {"-bogus", "-p", "xxxxxx"}},
    // "-p" is the value of -c here; the argument after it is scrubbed all the same.
    {"AsValueOfAnotherOption", {"-c", "-p", "secret"}, {"-c", "-p", "xxxxxx"}},
    {"WithEqualsAsValueOfAnotherOption", {"-u", "--p=secret"}, {"-u", "--p=xxxxxx"}},
    {"RepeatedDash", {"-p", "-p", "secret"}, {"-p", "xx", "xxxxxx"}},
    {"ReadAsUsual", {"-p", "secret", "-c", "o=x"}, {"-p", "xxxxxx", "-c", "o=x"}},
    // A password typed without its space: the reader refuses the option,
    // and what runs on after "-p" is scrubbed; the next argument is not.
    {"GluedToTheOption",
     {"-psecret", "a", "--psecret", "-pw=x", "-p"},
     {"-pxxxxxx", "a", "--pxxxxxx", "-pxxx", "-p"}},
    {"NotThePasswordOption",
     {"-P", "b", "p", "c", "---p", "d", "-p"},
     {"-P", "b", "p", "c", "---p", "d", "-p"}},
};

class PasswordAnywhere : public ::testing::TestWithParam<AnywhereCase> {};

TEST_P(PasswordAnywhere, IsScrubbed) {
  const AnywhereCase& tc = GetParam();
  ArgVector argv(tc.args);
  ScrubBytes(PasswordBytesAnywhere(std::span<char* const>(argv.argv(), tc.args.size())));
  std::vector<std::string> after;
  for (size_t i = 0; i < tc.args.size(); ++i) after.push_back(argv.at(i));
  EXPECT_EQ(after, tc.after);
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordAnywhere, ::testing::ValuesIn(kAnywhereCases),
                         [](const auto& info) { return info.param.name; });

// Whatever the reader takes as the password, read again after the scrub,
// is nothing but the scrub's own bytes: no value it took was left out.
TEST(PasswordAnywhere, CoversEveryValueTheReaderTook) {
  for (const OptionCase& tc : kOptionCases) {
    ArgVector argv(tc.args);
    std::span<char* const> args(argv.argv(), tc.args.size());
    const std::string before = ParseOptions(args).options.admin_password;
    ScrubBytes(PasswordBytesAnywhere(args));
    const std::string after = ParseOptions(args).options.admin_password;
    EXPECT_EQ(after.size(), before.size()) << tc.name;
    EXPECT_EQ(after.find_first_not_of('x'), std::string::npos) << tc.name << ": " << after;
  }
}

struct QuoteCase {
  std::string input;
  std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.quoted; }

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, EscapesWhatIsNotPrintable) { EXPECT_EQ(QuoteText(GetParam().input), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    ::testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"yes please", R"("yes please")"},
        QuoteCase{"a\"b\\c'", R"("a\"b\\c'")"}, QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        QuoteCase{"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd",
                  "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
        QuoteCase{"\xff\xfe", R"("\xff\xfe")"},                  // bytes that never occur in UTF-8
        QuoteCase{"\xc3(", R"("\xc3(")"},                        // sequence cut short
        QuoteCase{"\xe6\x97", R"("\xe6\x97")"},                  // cut at the end of the text
        QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        QuoteCase{"\xc2\x85\xc2\xa0\xc2\xad",
                  R"("\u0085\u00a0\u00ad")"},  // C1 control, no-break space, soft hyphen
        QuoteCase{"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf", R"("\u200b\u2028\u2029\ufeff")"},
        QuoteCase{"\xee\x80\x80\xef\xbf\xbf", R"("\ue000\uffff")"},  // private use, noncharacter
        QuoteCase{"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
        // Letters, marks and a symbol that render blank: the Hangul fillers,
        // the combining grapheme joiner, variation selectors, a Khmer vowel
        // and the blank Braille pattern.
        QuoteCase{"\xe3\x85\xa4\xe1\x85\x9f\xe1\x85\xa0\xef\xbe\xa0", R"("\u3164\u115f\u1160\uffa0")"},
        QuoteCase{"a\xcd\x8f\xef\xb8\x8f\xe1\x9e\xb4\xe2\xa0\x80\xf3\xa0\x84\x80",
                  R"("a\u034f\ufe0f\u17b4\u2800\U000e0100")"},
        // Unassigned code points amid the Greek and the Osmanya letters.
        QuoteCase{"\xcd\xb8\xf0\x90\x92\x9e", R"("\u0378\U0001049e")"}));

}  // namespace
}  // namespace zt::cli
