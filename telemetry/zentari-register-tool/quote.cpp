// Quoting of option values for error messages: a code point is shown as
// itself by the log's rule for one character (base's ShowsAsItself), all
// else escaped, hex in lower case.
#include "telemetry/zentari-register-tool/quote.hpp"

#include <cstdint>

#include "telemetry/base/unicode_categories.hpp"
#include "telemetry/base/utf8.hpp"

namespace zt::cli {
namespace {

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
    } else if (unicode::ShowsAsItself(cp)) {
      // Marks are shown however many stand in a row: the value is one the
      // invoker typed, quoted once in one line, not a stream of entries
      // whose senders the log cannot trust.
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
