// Quoting of option values for error messages: escapes chosen by the
// printability of each code point, hex in lower case.
#include "telemetry/zentari-register-tool/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "telemetry/base/utf8.hpp"

namespace zt::cli {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

struct Range {
  char32_t first, last;
};

// Printability without a full Unicode database: a code point is printable
// unless it is a control (C0, DEL, C1), a space other than U+0020, a format
// character (soft hyphen, zero-width and direction marks, line and paragraph
// separators, the byte order mark, ...), a surrogate, private use, a
// noncharacter, or in one of the large unassigned stretches listed here.
// Small unassigned gaps inside the scripts count as printable; that is the
// approximation, and it only decides whether such a character is shown
// as itself or as an escape. On every assigned code point it agrees with the
// log's generated ranges (base/unicode_categories.*) and the space; a test
// holds every code point those ranges let pass to be printable here too.
constexpr std::array kNotPrintable = {
    Range{0x0000, 0x001F},   Range{0x007F, 0x00A0},   Range{0x00AD, 0x00AD},    Range{0x0600, 0x0605},
    Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},    Range{0x0890, 0x0891},
    Range{0x08E2, 0x08E2},   Range{0x1680, 0x1680},   Range{0x180E, 0x180E},    Range{0x2000, 0x200F},
    Range{0x2028, 0x202F},   Range{0x205F, 0x206F},   Range{0x3000, 0x3000},    Range{0xD800, 0xF8FF},
    Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF0, 0xFFFB},    Range{0x110BD, 0x110BD},
    Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},  Range{0x1D173, 0x1D17A},
    Range{0x2FA20, 0x2FFFF}, Range{0x323B0, 0xE00FF}, Range{0xE01F0, 0x10FFFF},
};

bool InRange(char32_t lo, char32_t cp, char32_t hi) { return lo <= cp && cp <= hi; }

void AppendPrefixedHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  out += prefix;
  AppendHex(out, value, digits);
}

void AppendEscaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F)
    AppendPrefixedHex(out, "\\x", cp, 2);
  else if (cp < 0x10000)
    AppendPrefixedHex(out, "\\u", cp, 4);
  else
    AppendPrefixedHex(out, "\\U", cp, 8);
}

// Whether a Unicode scalar value counts as printable.
bool IsPrintableCodePoint(char32_t cp) {
  if (cp > kMaxCodePoint) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  return std::none_of(kNotPrintable.begin(), kNotPrintable.end(),
                      [cp](const Range& r) { return InRange(r.first, cp, r.last); });
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    char32_t cp = 0;
    size_t used = DecodeUtf8(text, cp);
    if (used == 0) {
      AppendPrefixedHex(out, "\\x", static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintableCodePoint(cp)) {
      out.append(text.substr(0, used));
    } else {
      AppendEscaped(out, cp);
    }
    text.remove_prefix(used);
  }
  out += '"';
  return out;
}

}  // namespace zt::cli
