// Feeds arbitrary messages to the log's escaping (what every entry of the
// log file and of the terminal mirror goes through). Besides crashes it
// checks what must hold for every message, written from the rule: the
// entry is one line; its text is valid UTF-8 made only of letters, marks,
// numbers, punctuation, symbols (the general categories L, M, N, P and S)
// and the space U+0020; it is at most the cap long; undoing the escapes
// ("\n" and "\xNN") gives back exactly the bytes of the message it kept, and
// the cut marker counts the rest; and a message of such characters alone,
// short enough, comes through unchanged. Backslashes of the message become
// "/" first, since an entry does not tell a backslash it carried from the
// start of an escape.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "require.hpp"
#include "telemetry/base/log.hpp"
#include "telemetry/base/unicode_categories.hpp"

namespace {

using zt::fuzz::Require;

// The code points of `text` if it is valid UTF-8 (RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF), written apart from the log's
// own reading.
std::optional<std::u32string> CodePoints(std::string_view text) {
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    char32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out += cp;
    i += n;
  }
  return out;
}

bool MayShow(char32_t cp) {
  if (cp == ' ') return true;
  const auto ranges = zt::unicode::LetterMarkNumberPunctuationSymbolRanges();
  return std::any_of(ranges.begin(), ranges.end(),
                     [cp](const zt::unicode::Range& r) { return r.first <= cp && cp <= r.last; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes an entry's text stands for, or nothing when a backslash starts
// no escape the log writes.
std::optional<std::string> Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (text.substr(i, 2) == "\\n") {
      out += '\n';
      i += 1;
    } else {
      if (text.substr(i, 2) != "\\x" || i + 4 > text.size()) return std::nullopt;
      const int high = HexValue(text[i + 2]), low = HexValue(text[i + 3]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 3;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string message(reinterpret_cast<const char*>(data), size);
  std::replace(message.begin(), message.end(), '\\', '/');
  const std::string line = zt::log::OneLine(message);

  Require(!line.empty() && line.back() == '\n');
  std::string_view text(line.data(), line.size() - 1);
  Require(text.find('\n') == std::string_view::npos);
  const auto code_points = CodePoints(text);
  Require(code_points.has_value());
  Require(std::all_of(code_points->begin(), code_points->end(), MayShow));

  std::string_view kept = message;
  if (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
  // Whole, or cut with the marker; a message may end in the marker's words
  // itself, so the entry counts as cut only when it does not stand for the
  // whole message.
  size_t left_out = 0;
  constexpr std::string_view kMarkerStart = " [... ", kMarkerEnd = " bytes cut]";
  if (Unescaped(text) != kept) {
    Require(text.ends_with(kMarkerEnd));
    const size_t marker = text.rfind(kMarkerStart);
    Require(marker != std::string_view::npos);
    const std::string count(text.substr(marker + kMarkerStart.size(),
                                        text.size() - kMarkerEnd.size() - marker - kMarkerStart.size()));
    Require(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos);
    left_out = std::stoul(count);
    Require(left_out > 0 && left_out <= kept.size());
    text = text.substr(0, marker);
  }
  Require(text.size() <= zt::log::kMaxEntryText);
  const auto bytes = Unescaped(text);
  Require(bytes.has_value());
  Require(*bytes == kept.substr(0, kept.size() - left_out));

  // Nothing to escape and short enough: the message itself.
  const auto message_code_points = CodePoints(kept);
  if (message_code_points && kept.size() <= zt::log::kMaxEntryText &&
      std::all_of(message_code_points->begin(), message_code_points->end(), MayShow))
    Require(line == std::string(kept) + "\n");
  return 0;
}
