// The log: stamps, the escaping and cut of an entry, the mirror, and what
// opening the file refuses.
#include "telemetry/base/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "telemetry/base/unicode_categories.hpp"
#include "telemetry/base/utf8.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/log_oracle.hpp"
#include "tests/support/temp_dir.hpp"

namespace zt {
namespace {

using ::testing::ElementsAre;
using zt::testing::CodePoints;
using zt::testing::Unescaped;

TEST(LogFormat, StampAndExactlyOneLineFeed) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  struct Case {
    const char* message;
    const char* entry;
  } cases[] = {
      {"hello", "2026/01/05 07:08:09 hello\n"},
      {"Missing parameters\n", "2026/01/05 07:08:09 Missing parameters\n"},
      {"", "2026/01/05 07:08:09 \n"},
      {"two\n\n", "2026/01/05 07:08:09 two\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::FormatEntry(t, c.message), c.entry) << c.message;
}

// Every entry is one line: control characters in a message are escaped,
// except one line feed at its very end; the program's own texts pass as they
// are, byte for byte.
TEST(LogOneLine, EscapesControlCharactersAndKeepsOwnTexts) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"plain", "hello", "hello\n"},
      {"empty", "", "\n"},
      {"final line feed kept as the end", "Missing parameters\n", "Missing parameters\n"},
      {"line feed inside", "a\nb", "a\\nb\n"},
      {"line feed inside and at the end", "a\nb\n", "a\\nb\n"},
      {"only the last of two final line feeds ends it", "two\n\n", "two\\n\n"},
      {"carriage return", "cr\r\n", "cr\\x0d\n"},
      {"tab", "a\tb", "a\\x09b\n"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred\n"},
      {"delete", "a\x7f", "a\\x7f\n"},
      {"NUL and 0x1f", std::string("a\0b\x1f", 4), "a\\x00b\\x1f\n"},
      {"backslashes stay", R"(CN=a\,b,O=x\\y \x41)", "CN=a\\,b,O=x\\\\y \\x41\n"},
      {"valid UTF-8 stays", "Schl\xc3\xbcssel ung\xc3\xbcltig: caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "Schl\xc3\xbcssel ung\xc3\xbcltig: caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\n"},
      {"a forged entry stays in its line", "err: \n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000",
       "err: \\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000\n"},
      {"own text: an error that ends in a line feed",
       "Telemetry server error Updated entry networkAddress not found\n",
       "Telemetry server error Updated entry networkAddress not found\n"},
      {"own text: the retry line",
       "Failed to update entry:O=acme, retry after 5 sec, err:LDAP Result Code 17 \"Undefined Attribute Type\": "
       "telemetry-server-info: attribute type undefined\n",
       "Failed to update entry:O=acme, retry after 5 sec, err:LDAP Result Code 17 \"Undefined Attribute Type\": "
       "telemetry-server-info: attribute type undefined\n"},
      {"own text: two spaces before the DN", "zentari server  CN=srv1,OU=servers,O=acme",
       "zentari server  CN=srv1,OU=servers,O=acme\n"},
      {"own text: the usage line",
       "zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>",
       "zentari-registration-tool -add -u <admin context> -p <admin password> -c <context>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

// Characters that would steer a terminal or reorder what it shows, and bytes
// that are not UTF-8, become "\xNN" byte by byte; their printable neighbours
// stay as they are.
TEST(LogOneLine, EscapesC1BidiControlsAndBrokenUtf8ByteByByte) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      // C1, U+0080..U+009F, and the characters on either side of it.
      {"U+007E stays, U+00A0 is a space other than U+0020", "~\xc2\xa0", "~\\xc2\\xa0\n"},
      {"U+0080", "\xc2\x80", "\\xc2\\x80\n"},
      {"U+009F", "\xc2\x9f", "\\xc2\\x9f\n"},
      {"CSI as one character",
       "\xc2\x9b"
       "31mred",
       "\\xc2\\x9b31mred\n"},
      {"OSC ended by ST",
       "\xc2\x9d"
       "0;owned\xc2\x9c",
       "\\xc2\\x9d0;owned\\xc2\\x9c\n"},
      {"NEL",
       "a\xc2\x85"
       "b",
       "a\\xc2\\x85b\n"},
      {"ESC sequence beside C1",
       "\x1b[2J\xc2\x9b"
       "H",
       "\\x1b[2J\\xc2\\x9bH\n"},
      // The bidirectional controls, and their printable neighbours.
      {"LRE, PDF, RLO",
       "\xe2\x80\xaa"
       "a\xe2\x80\xac"
       "b\xe2\x80\xae"
       "c",
       "\\xe2\\x80\\xaaa\\xe2\\x80\\xacb\\xe2\\x80\\xaec\n"},
      {"LRI, RLI, FSI, PDI", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9\n"},
      {"ALM, LRM, RLM", "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f\n"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9\n"},
      {"U+202F, a space, U+2065, unassigned, and U+206A, a format character",
       "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\\xe2\\x80\\xaf\\xe2\\x81\\xa5\\xe2\\x81\\xaa\n"},
      // Bytes that are not UTF-8.
      {"bytes that never occur", "\xff\xfe", "\\xff\\xfe\n"},
      {"overlong slash, two bytes", "\xc0\xaf", "\\xc0\\xaf\n"},
      {"overlong slash, three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf\n"},
      {"overlong slash, four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf\n"},
      {"overlong NEL", "\xe0\x82\x85", "\\xe0\\x82\\x85\n"},
      {"surrogate U+D800", "\xed\xa0\x80", "\\xed\\xa0\\x80\n"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80\n"},
      {"U+10FFFF, a code point never assigned", "\xf4\x8f\xbf\xbf", "\\xf4\\x8f\\xbf\\xbf\n"},
      {"lead byte F5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80\n"},
      {"cut short at the end", "x\xe6\x97", "x\\xe6\\x97\n"},
      {"cut short before ASCII", "\xe6\x97z", "\\xe6\\x97z\n"},
      {"cut short before a character", "\xc3\xc3\xbc", "\\xc3\xc3\xbc\n"},
      {"stray continuation bytes",
       "a\x80"
       "b\xbf",
       "a\\x80b\\xbf\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

// What may pass is named by category, not listed by what may not: every
// character no one sees, or one not assigned yet, is escaped like a control,
// and letters, marks, numbers, punctuation and symbols of any script stay.
TEST(LogOneLine, EscapesEveryCharacterButLettersMarksNumbersPunctuationSymbolsAndTheSpace) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"zero-width space U+200B",
       "a\xe2\x80\x8b"
       "b",
       "a\\xe2\\x80\\x8bb\n"},
      {"byte order mark U+FEFF",
       "\xef\xbb\xbf"
       "CN=a",
       "\\xef\\xbb\\xbfCN=a\n"},
      {"word joiner U+2060",
       "a\xe2\x81\xa0"
       "b",
       "a\\xe2\\x81\\xa0b\n"},
      {"zero-width joiner U+200D",
       "a\xe2\x80\x8d"
       "b",
       "a\\xe2\\x80\\x8db\n"},
      {"soft hyphen U+00AD",
       "srv\xc2\xad"
       "1",
       "srv\\xc2\\xad1\n"},
      {"language tag U+E0001, tag letters U+E0065 U+E006E, cancel tag U+E007F",
       "\xf3\xa0\x80\x81\xf3\xa0\x81\xa5\xf3\xa0\x81\xae\xf3\xa0\x81\xbf",
       "\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\xa5\\xf3\\xa0\\x81\\xae\\xf3\\xa0\\x81\\xbf\n"},
      {"interlinear annotation anchor, separator, terminator U+FFF9..U+FFFB",
       "\xef\xbf\xb9"
       "a\xef\xbf\xba"
       "b\xef\xbf\xbb",
       "\\xef\\xbf\\xb9a\\xef\\xbf\\xbab\\xef\\xbf\\xbb\n"},
      {"private use U+E000 and U+F0000", "\xee\x80\x80\xf3\xb0\x80\x80",
       "\\xee\\x80\\x80\\xf3\\xb0\\x80\\x80\n"},
      {"unassigned U+0378 and noncharacter U+FFFF", "\xcd\xb8\xef\xbf\xbf", "\\xcd\\xb8\\xef\\xbf\\xbf\n"},
      {"ideographic space U+3000 and ogham space mark U+1680",
       "a\xe3\x80\x80"
       "b\xe1\x9a\x80",
       "a\\xe3\\x80\\x80b\\xe1\\x9a\\x80\n"},
      {"Mongolian vowel separator U+180E", "a\xe1\xa0\x8e", "a\\xe1\\xa0\\x8e\n"},
      {"a mark stays with its letter: e and U+0301", "Rene\xcc\x81", "Rene\xcc\x81\n"},
      {"numbers: Arabic-Indic three U+0663, Roman twelve U+216B", "\xd9\xa3\xe2\x85\xab",
       "\xd9\xa3\xe2\x85\xab\n"},
      {"punctuation and symbols: guillemets, euro sign, check mark",
       "\xc2\xab\xe2\x82\xac\xe2\x9c\x93\xc2\xbb", "\xc2\xab\xe2\x82\xac\xe2\x9c\x93\xc2\xbb\n"},
      {"a letter of plane 2 and a mark of plane 1, U+1D165", "\xf0\xa0\x80\x80\xf0\x9d\x85\xa5",
       "\xf0\xa0\x80\x80\xf0\x9d\x85\xa5\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

// What renders as nothing escapes although its category would pass: the
// default ignorable letters and marks, and the blank Braille pattern, which
// is a symbol. "CN=admin" and a Hangul filler would read as "CN=admin ".
TEST(LogOneLine, EscapesLettersMarksAndSymbolsThatRenderBlank) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"Hangul filler U+3164 after a name", "CN=admin\xe3\x85\xa4", "CN=admin\\xe3\\x85\\xa4\n"},
      {"Hangul choseong and jungseong fillers U+115F, U+1160", "a\xe1\x85\x9f\xe1\x85\xa0",
       "a\\xe1\\x85\\x9f\\xe1\\x85\\xa0\n"},
      {"halfwidth Hangul filler U+FFA0", "a\xef\xbe\xa0", "a\\xef\\xbe\\xa0\n"},
      {"combining grapheme joiner U+034F", "a\xcd\x8f", "a\\xcd\\x8f\n"},
      {"variation selector 16 U+FE0F after a heart", "\xe2\x9d\xa4\xef\xb8\x8f",
       "\xe2\x9d\xa4\\xef\\xb8\\x8f\n"},
      {"Khmer inherent vowel U+17B4", "a\xe1\x9e\xb4", "a\\xe1\\x9e\\xb4\n"},
      {"variation selector 256 U+E01EF", "a\xf3\xa0\x87\xaf", "a\\xf3\\xa0\\x87\\xaf\n"},
      {"blank Braille pattern U+2800, not its neighbour U+2801", "\xe2\xa0\x80\xe2\xa0\x81",
       "\\xe2\\xa0\\x80\xe2\xa0\x81\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

// Marks stack on the character before them: of a run, kMaxMarksInRow stay
// and the rest is escaped; anything else between two runs starts a new one.
TEST(LogOneLine, EscapesMarksPastThirtyInARow) {
  auto acutes = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\xcc\x81";
    return out;
  };
  auto escaped_acutes = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\\xcc\\x81";
    return out;
  };
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"thirty stay", "a" + acutes(30), "a" + acutes(30) + "\n"},
      {"of forty, the last ten escape", "a" + acutes(40), "a" + acutes(30) + escaped_acutes(10) + "\n"},
      {"a letter starts a new run", "a" + acutes(30) + "b" + acutes(30),
       "a" + acutes(30) + "b" + acutes(30) + "\n"},
      {"marks of any kind count together: grave U+0300 and Devanagari sign U+0903",
       "a" + acutes(29) + "\xcc\x80\xe0\xa4\x83", "a" + acutes(29) + "\xcc\x80\\xe0\\xa4\\x83\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

// For a terminal of another character set every byte above 0x7E escapes,
// those of letters too: there the second byte of U+011B is CSI, that of
// U+011D OSC and that of U+0110 DCS.
TEST(LogOneLine, ForAnAsciiReaderEveryByteAboveTildeEscapes) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"ASCII stays", "CN=srv1,O=acme ~", "CN=srv1,O=acme ~\n"},
      {"letters whose second byte is a C1 control",
       "x\xc4\x9d"
       "0;TITLE\xc4\x9c \xc4\x9b"
       "2J\xc4\x90",
       "x\\xc4\\x9d0;TITLE\\xc4\\x9c \\xc4\\x9b2J\\xc4\\x90\n"},
      {"a word of German", "Schl\xc3\xbcssel", "Schl\\xc3\\xbcssel\n"},
      {"DEL and a control, as ever", "\x7f\x1b", "\\x7f\\x1b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message, log::Charset::kAscii), c.line) << c.name;
}

// UnicodeData.txt and DerivedCoreProperties.txt of Debian's unicode-data
// package: the database the tables of unicode_categories.cpp were made
// from, read here on its own terms.
constexpr char kUnicodeData[] = "/usr/share/unicode/UnicodeData.txt";
constexpr char kDerivedCoreProperties[] = "/usr/share/unicode/DerivedCoreProperties.txt";
constexpr char32_t kCodePoints = 0x110000;

// What the database says of each code point, as far as the log asks.
struct Database {
  std::vector<bool> lmnps;      // a letter, mark, number, punctuation or symbol
  std::vector<bool> mark;       // a mark
  std::vector<bool> ignorable;  // Default_Ignorable_Code_Point

  // What an entry may show as itself: the space, and the categories above
  // but for what renders as nothing (the ignorable ones, and U+2800, the
  // blank Braille pattern).
  bool Shown(char32_t cp) const { return cp == ' ' || (lmnps[cp] && !ignorable[cp] && cp != 0x2800); }
};

// The fields of a line of the database, split at ";" and trimmed, its
// comment left out.
std::vector<std::string> Fields(std::string line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string> fields;
  std::stringstream split(line);
  for (std::string field; std::getline(split, field, ';');) {
    const size_t first = field.find_first_not_of(' '), last = field.find_last_not_of(' ');
    fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
  }
  return fields;
}

// The database's tables, all empty when a file cannot be read. In
// UnicodeData.txt a line "<..., First>" and the next "<..., Last>" stand for
// every code point between them; DerivedCoreProperties.txt gives a property
// for "FIRST..LAST" or for one code point.
const Database& ByDatabase() {
  static const Database table = [] {
    Database db;
    std::ifstream data(kUnicodeData), properties(kDerivedCoreProperties);
    if (!data || !properties) return db;
    db.lmnps.assign(kCodePoints, false);
    db.mark.assign(kCodePoints, false);
    db.ignorable.assign(kCodePoints, false);
    char32_t block_start = 0;
    for (std::string line; std::getline(data, line);) {
      const std::vector<std::string> fields = Fields(line);
      if (fields.size() < 3 || fields[2].empty()) continue;
      const auto cp = static_cast<char32_t>(std::stoul(fields[0], nullptr, 16));
      if (fields[1].ends_with(", First>")) {
        block_start = cp;
        continue;
      }
      const char32_t from = fields[1].ends_with(", Last>") ? block_start : cp;
      const bool shown = std::string_view("LMNPS").find(fields[2][0]) != std::string_view::npos;
      for (char32_t c = from; c <= cp && c < kCodePoints; ++c) {
        db.lmnps[c] = shown;
        db.mark[c] = fields[2][0] == 'M';
      }
    }
    for (std::string line; std::getline(properties, line);) {
      const std::vector<std::string> fields = Fields(line);
      if (fields.size() < 2 || fields[1] != "Default_Ignorable_Code_Point") continue;
      const size_t dots = fields[0].find("..");
      const auto first = static_cast<char32_t>(std::stoul(fields[0].substr(0, dots), nullptr, 16));
      const auto last = dots == std::string::npos
                            ? first
                            : static_cast<char32_t>(std::stoul(fields[0].substr(dots + 2), nullptr, 16));
      for (char32_t c = first; c <= last && c < kCodePoints; ++c) db.ignorable[c] = true;
    }
    return db;
  }();
  return table;
}

// The database must be there: without it the checks below cannot run, which
// fails a run under CI and skips one elsewhere.
#define REQUIRE_UNICODE_DATABASE()                                                                   \
  do {                                                                                               \
    if (ByDatabase().lmnps.empty()) {                                                                \
      const char* ci = std::getenv("CI");                                                            \
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "cannot read " << kUnicodeData; \
      GTEST_SKIP() << "cannot read " << kUnicodeData << " (scripts/setup installs unicode-data)";    \
    }                                                                                                \
  } while (false)

// The four bytes at most of `cp` in UTF-8; for a surrogate the three bytes
// it would take, which are no UTF-8.
std::string Utf8Of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// Every code point from U+0000 to U+10FFFF, held against the database files
// themselves: it passes as itself exactly when the database calls it a
// letter, mark, number, punctuation or symbol and not default ignorable, and
// it is not U+2800, or it is the space U+0020; else each of its bytes is
// escaped (a line feed as "\n"). A newer database than the table's fails
// here: scripts/gen-unicode-ranges makes the table again.
TEST(LogOneLine,
     EveryCodePointPassesExactlyWhenTheDatabaseNamesItAVisibleLetterMarkNumberPunctuationOrSymbol) {
  REQUIRE_UNICODE_DATABASE();
  const Database& db = ByDatabase();
  SCOPED_TRACE(std::string("the table is of Unicode ") + unicode::kVersion);
  size_t shown = 0, wrong = 0;
  for (char32_t cp = 0; cp < kCodePoints && wrong < 20; ++cp) {
    const std::string bytes = Utf8Of(cp);
    std::string expected;
    if (db.Shown(cp)) {
      expected = bytes;
      ++shown;
    } else if (cp == '\n') {
      expected = "\\n";
    } else {
      for (unsigned char b : bytes) {
        expected += "\\x";
        AppendHex(expected, b, 2);
      }
    }
    // A neighbour on either side, so that a line feed is not the last byte.
    const std::string line = log::OneLine("<" + bytes + ">");
    if (line != "<" + expected + ">\n") {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << ": "
                    << ::testing::PrintToString(line);
    }
  }
  EXPECT_EQ(wrong, 0u);
  // The database was read whole, its blocks of ideographs too: Unicode 15.0
  // has 148,997 such code points.
  EXPECT_GT(shown, 140000u);
}

// Whatever bytes a diagnostic holds, its entry is valid UTF-8 of letters,
// marks, numbers, punctuation, symbols and the space U+0020 as the database
// names them, ended by one line feed, never longer than the cap, and it
// stands for exactly the bytes of the message it kept, the marker counting
// the rest. Messages are drawn from a fixed seed, so every run checks the
// same ones.
TEST(LogOneLine, AnyMessageGivesOneLineOfLettersMarksNumbersPunctuationAndSymbols) {
  REQUIRE_UNICODE_DATABASE();
  const Database& db = ByDatabase();
  std::string twenty_marks;
  for (int i = 0; i < 20; ++i) twenty_marks += "\xcc\x81";
  const std::vector<std::string> fragments = {
      "Invalid Credentials",
      "Schl\xc3\xbcssel",
      "\xe6\x97\xa5\xe6\x9c\xac",
      "\xf0\x9f\x98\x80",
      "\n",
      "\r",
      "\x1b[2J",
      "\x1b]0;t\x07",
      "\xc2\x9b",
      "\xc2\x9d",
      "\xc2\x85",
      "\xc2\xa0",
      "\xe2\x80\xae",
      "\xe2\x81\xa6",
      "\xe2\x80\xa8",
      "\xd8\x9c",
      "\xe2\x80\x8b",
      "\xef\xbb\xbf",
      "\xc2\xad",
      "\xf3\xa0\x80\x81",
      "\xef\xbf\xb9",
      "\xee\x80\x80",
      "\xcd\xb8",
      "e\xcc\x81",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xe6\x97",
      "\xf0\x9f\x98",
      "\x80",
      "\xbf",
      "\xff",
      std::string(1, '\0'),
      "\xe3\x85\xa4",
      "\xef\xb8\x8f",
      "\xe2\xa0\x80",
      twenty_marks,
  };
  // A fixed seed, so that a failing string comes back on every run.
  std::mt19937 random(20260105);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  size_t cut = 0;
  for (int round = 0; round < 20000; ++round) {
    // Every hundredth message is long enough to be cut.
    const size_t pieces = round % 100 == 0 ? 3000 : random() % 40;
    std::string message;
    for (size_t p = 0; p < pieces; ++p) {
      if (random() % 2 == 0) {
        char c = static_cast<char>(random() % 256);
        message += c == '\\' ? '/' : c;
      } else {
        message += fragments[random() % fragments.size()];
      }
    }
    const std::string line = log::OneLine(message);
    SCOPED_TRACE(::testing::PrintToString(message));
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    std::string_view text(line.data(), line.size() - 1);
    const std::optional<std::u32string> code_points = CodePoints(text);
    ASSERT_TRUE(code_points) << "not UTF-8: " << ::testing::PrintToString(line);
    size_t marks_in_row = 0;
    for (char32_t cp : *code_points) {
      ASSERT_TRUE(db.Shown(cp)) << "U+" << std::hex << static_cast<uint32_t>(cp) << " in "
                                << ::testing::PrintToString(line);
      marks_in_row = db.mark[cp] ? marks_in_row + 1 : 0;
      ASSERT_LE(marks_in_row, log::kMaxMarksInRow) << ::testing::PrintToString(line);
    }

    std::string_view original = message;
    if (!original.empty() && original.back() == '\n') original.remove_suffix(1);
    size_t left_out = 0;
    if (text.ends_with(" bytes cut]")) {
      const size_t marker = text.rfind(" [... ");
      ASSERT_NE(marker, std::string_view::npos);
      left_out = std::stoul(std::string(text.substr(marker + 6)));
      text = text.substr(0, marker);
      ++cut;
    }
    ASSERT_LE(text.size(), log::kMaxEntryText);
    ASSERT_LE(left_out, original.size());
    EXPECT_EQ(Unescaped(text), original.substr(0, original.size() - left_out));
  }
  EXPECT_GE(cut, 200u);  // the long ones were cut, so the cut was checked too
}

// Past kMaxEntryText bytes of entry text the rest is left out and counted;
// the cut never splits an escape or a UTF-8 character.
TEST(LogOneLine, LongMessagesAreCutWithAMarker) {
  const size_t cap = log::kMaxEntryText;
  const std::string full(cap, 'x');
  const std::string eight_mib(size_t{8} << 20, '\n');
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"exactly the cap", full, full + "\n"},
      {"the cap and a final line feed", full + "\n", full + "\n"},
      {"one byte over", full + "y", full + " [... 1 bytes cut]\n"},
      {"one byte over, and a final line feed", full + "y\n", full + " [... 1 bytes cut]\n"},
      {"8 MiB of line feeds", eight_mib + "end",
       [&] {
         std::string kept;
         for (size_t i = 0; i < cap / 2; ++i) kept += "\\n";
         return kept + " [... " + std::to_string(eight_mib.size() + 3 - cap / 2) + " bytes cut]\n";
       }()},
      {"an escape is not split", full.substr(1) + "\x01" + "zz", full.substr(1) + " [... 3 bytes cut]\n"},
      {"a character is not split", full.substr(1) + "\xc3\xa9" + "z",
       full.substr(1) + " [... 3 bytes cut]\n"},
      {"an escaped character fits whole", full.substr(8) + "\xc2\x9b", full.substr(8) + "\\xc2\\x9b\n"},
      {"an escaped character is not split", full.substr(7) + "\xc2\x9b",
       full.substr(7) + " [... 2 bytes cut]\n"},
      {"broken bytes are cut one by one", full.substr(5) + "\xff\xfe",
       full.substr(5) + "\\xff [... 1 bytes cut]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::OneLine(c.message), c.line) << c.name;
}

TEST(Log, WritesStampedEntriesToTheRedirectedFile) {
  testing::LogCapture capture;
  log::Write("first");
  log::Write("second\n");
  EXPECT_THAT(capture.Lines(), ElementsAre("first", "second"));
}

TEST(Log, EntriesAreEscapedInTheFile) {
  testing::LogCapture capture;
  log::Write("Bind failed, err: no\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000\n");
  log::Write("Missing parameters\n");
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Bind failed, err: no\\n2026/01/01 00:00:00 Telemetry server 6.6.6.6:19000",
                          "Missing parameters"));
}

// What a pipe holds so far (the test writes far less than its capacity).
std::string Drain(int fd) {
  std::string data;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

// The mirror (standard error on a terminal) gets each entry as the log gets
// it, escapes and all, without the stamp; Show reaches the mirror alone; Close ends both.
TEST(Log, MirrorGetsEntriesWithoutStampsAndShowGoesNowhereElse) {
  int mirror[2];
  ASSERT_EQ(::pipe2(mirror, O_NONBLOCK), 0);
  {
    testing::LogCapture capture;
    EXPECT_EQ(log::MirrorTo(mirror[1]), -1);
    log::Write("first");
    log::Write("second\n");
    log::Write(
        "forged\n2026/01/01 00:00:00 x\xc2\x9b"
        "2J\xe2\x80\xae");
    log::Show("for the terminal\r");
    EXPECT_EQ(
        Drain(mirror[0]),
        "first\nsecond\nforged\\n2026/01/01 00:00:00 x\\xc2\\x9b2J\\xe2\\x80\\xae\nfor the terminal\\x0d\n");
    EXPECT_THAT(capture.Lines(),
                ElementsAre("first", "second", "forged\\n2026/01/01 00:00:00 x\\xc2\\x9b2J\\xe2\\x80\\xae"));

    EXPECT_EQ(log::MirrorTo(-1), mirror[1]);
    log::Write("unmirrored");
    log::Show("unseen");
    EXPECT_EQ(Drain(mirror[0]), "");
    EXPECT_THAT(capture.Lines(),
                ElementsAre("first", "second", "forged\\n2026/01/01 00:00:00 x\\xc2\\x9b2J\\xe2\\x80\\xae",
                            "unmirrored"));

    log::MirrorTo(mirror[1]);
    log::Close();
    log::Write("after close");
    EXPECT_EQ(Drain(mirror[0]), "");
  }
  ::close(mirror[0]);
  ::close(mirror[1]);
}

// A mirror in ASCII (a terminal whose locale is not UTF-8) gets every byte
// above 0x7E escaped, in entries and in what Show tells; the log file keeps
// the entry in UTF-8.
TEST(Log, AnAsciiMirrorGetsEveryByteAboveTildeEscapedAndTheFileUtf8) {
  int mirror[2];
  ASSERT_EQ(::pipe2(mirror, O_NONBLOCK), 0);
  {
    testing::LogCapture capture;
    log::MirrorTo(mirror[1], log::Charset::kAscii);
    log::Write("Schl\xc3\xbcssel \xc4\x9b");
    log::Show("caf\xc3\xa9");
    EXPECT_EQ(Drain(mirror[0]), "Schl\\xc3\\xbcssel \\xc4\\x9b\ncaf\\xc3\\xa9\n");
    EXPECT_THAT(capture.Lines(), ElementsAre("Schl\xc3\xbcssel \xc4\x9b"));
    log::Close();
  }
  ::close(mirror[0]);
  ::close(mirror[1]);
}

class LogFile : public ::testing::Test {
 protected:
  void TearDown() override { log::Close(); }
  testing::TempDir folder_;
  const std::string dir_ = folder_.path();
};

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An existing log is appended to and keeps its mode, but for the write bits
// of its group and of others, which a run as root takes away: whoever holds
// them could forge or erase root's entries. Who could read it still can.
TEST_F(LogFile, AnExistingFileIsAppendedToAndAsRootWritableByItsOwnerAlone) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode, as_root;
  } cases[] = {
      {0600, 0600}, {0640, 0640}, {0604, 0604}, {0666, 0644},
      {0664, 0644}, {0620, 0600}, {0602, 0600}, {0622, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
    std::string path = dir_ + "/x" + std::to_string(c.mode) + ".log";
    std::ofstream(path) << "old line\n";
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_TRUE(log::Open(path));
    log::Write("new");
    log::Close();
    EXPECT_THAT(Contents(path), ::testing::MatchesRegex("old line\n[0-9/]+ [0-9:]+ new\n"));
    EXPECT_EQ(ModeOf(path), root ? c.as_root : c.mode);
  }
}

// Whatever the umask, even none, a log the program makes is written by its
// owner alone.
TEST_F(LogFile, CreatedWithTheFixedModeWhateverTheUmask) {
  for (mode_t mask : {0000, 0002, 0022, 0077}) {
    std::string path = dir_ + "/fresh" + std::to_string(mask) + ".log";
    mode_t old = ::umask(mask);
    auto opened = log::Open(path);
    ::umask(old);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(ModeOf(path), 0644u) << "umask " << std::oct << mask;
  }
}

// Only a regular file of one name is a log: a symbolic link at the path is
// not followed (its target is neither created nor written), a hard link to
// another file does not make that file the log, and a folder or a FIFO is
// refused, each with the reason the command prints.
TEST_F(LogFile, RefusesAnythingButARegularFile) {
  const std::string path = dir_ + "/x.log";
  const std::string target = dir_ + "/target";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a link to a file",
       [&] {
         std::ofstream(target) << "precious\n";
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       "too many levels of symbolic links"},
      {"a dangling link", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); },
       "too many levels of symbolic links"},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directory(target);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       },
       "too many levels of symbolic links"},
      {"a hard link to a file",
       [&] {
         std::ofstream(target) << "precious\n";
         ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
       },
       "has more than one link"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, "is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(target);
    c.make();
    const bool had_target = std::filesystem::exists(target);
    const bool file_target = std::filesystem::is_regular_file(target);
    const std::string before = file_target ? Contents(target) : "";
    auto opened = log::Open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "open " + path + ": " + c.reason);
    log::Write("entry");
    EXPECT_EQ(std::filesystem::exists(target), had_target);
    if (file_target) {
      EXPECT_EQ(Contents(target), before);
    }
  }
}

// A run as root appends only to a file of root's; a run as another user to
// any regular file it may open, its own included. The file's user decides,
// not its group: one of root's group is still another user's.
TEST_F(LogFile, AsRootAFileAnotherUserOwnsIsRefused) {
  constexpr uid_t kOtherUser = 65534;
  constexpr gid_t kOtherGroup = 65534, kRootGroup = 0;
  const bool root = ::geteuid() == 0;
  for (gid_t group : {kOtherGroup, kRootGroup}) {
    SCOPED_TRACE(::testing::Message() << "group " << group);
    const std::string path = dir_ + "/x" + std::to_string(group) + ".log";
    std::ofstream(path) << "someone's\n";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), kOtherUser, group), 0);
    }
    auto opened = log::Open(path);
    if (root) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), "open " + path + ": not owned by root");
      log::Write("entry");
      EXPECT_EQ(Contents(path), "someone's\n");
      EXPECT_EQ(ModeOf(path), 0644u);
    } else {
      EXPECT_TRUE(opened) << opened.error().text();
    }
    log::Close();
  }
}

// Only the last name of the path must not be a link: a folder on the way may
// be one, as /var/opt is on some hosts.
TEST_F(LogFile, ALinkAmongTheFoldersIsFollowed) {
  std::filesystem::create_directory(dir_ + "/real");
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/via").c_str()), 0);
  auto opened = log::Open(dir_ + "/via/x.log");
  ASSERT_TRUE(opened) << opened.error().text();
  log::Write("through the link");
  log::Close();
  EXPECT_THAT(Contents(dir_ + "/real/x.log"), ::testing::MatchesRegex("[0-9/]+ [0-9:]+ through the link\n"));
}

TEST_F(LogFile, MissingFolderIsNotCreated) {
  std::string path = dir_ + "/missing/x.log";
  auto opened = log::Open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

// Whether `line` is one whole entry of a writer below, as the pattern
// "[0-9/]+ [0-9:]+ w[0-3] PAYLOAD" says; compared plainly, since a regular
// expression spends seconds on each of thousands of such lines.
bool IsOneWritersEntry(std::string_view line, std::string_view payload) {
  for (std::string_view stamp_part : {"0123456789/", "0123456789:"}) {
    const size_t end = line.find_first_not_of(stamp_part);
    if (end == 0 || end == std::string_view::npos || line[end] != ' ') return false;
    line.remove_prefix(end + 1);
  }
  return line.size() == 3 + payload.size() && line[0] == 'w' && line[1] >= '0' && line[1] <= '3' &&
         line[2] == ' ' && line.substr(3) == payload;
}

TEST_F(LogFile, ConcurrentWritersNeverSplitALine) {
  std::string path = dir_ + "/c.log";
  constexpr int kWriters = 4, kEntries = 2000;
  const std::string payload(700, 'x');
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!log::Open(path)) ::_exit(3);
      std::string entry = "w" + std::to_string(w);
      entry += ' ';
      entry += payload;
      for (int i = 0; i < kEntries; ++i) log::Write(entry);
      ::_exit(0);
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    int status = 0;
    ::wait(&status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(IsOneWritersEntry(line, payload)) << line;
    ++count;
  }
  EXPECT_EQ(count, kWriters * kEntries);
}

}  // namespace
}  // namespace zt
