// What the checks of the log's escaping (its unit tests and its fuzz target)
// read an entry with, written apart from the log's own reading of UTF-8 and
// of its escapes, so that neither checks the code with itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zt::testing {

// Calls visit(cp) for each code point of `text` in turn while it returns
// true. False when `text` is not valid UTF-8 (RFC 3629, section 4: no
// overlong form, no surrogate, nothing above U+10FFFF) or visit said no.
template <class Visit>
bool EachCodePoint(std::string_view text, Visit visit) {
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    char32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (!visit(cp)) return false;
    i += n;
  }
  return true;
}

// The code points of `text` if it is valid UTF-8, else nothing.
inline std::optional<std::u32string> CodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  if (!EachCodePoint(text, [&out](char32_t cp) {
        out += cp;
        return true;
      }))
    return std::nullopt;
  return out;
}

// The bytes an entry's text stands for, its escapes ("\n" and "\xNN" with
// lower-case hex digits) undone; nothing when a backslash starts no escape
// the log writes. Exact for messages without a backslash of their own.
inline std::optional<std::string> Unescaped(std::string_view text) {
  auto hex_value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t escape = std::min(text.find('\\', i), text.size());
    out.append(text.substr(i, escape - i));
    i = escape;
    if (i == text.size()) break;
    if (text.substr(i, 2) == "\\n") {
      out += '\n';
      i += 2;
      continue;
    }
    if (text.substr(i, 2) != "\\x" || i + 4 > text.size()) return std::nullopt;
    const int high = hex_value(text[i + 2]), low = hex_value(text[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 4;
  }
  return out;
}

}  // namespace zt::testing
