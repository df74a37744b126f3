// Hex helpers for the LDAP layer's tests: wire bytes are written and shown
// as "30 0c 02 01 01", which reads like the encodings in the RFCs.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zt::ldap::testing {

// "30 0c 02" -> the bytes; spaces and line breaks are ignored.
inline std::string Hex(std::string_view text) {
  auto nibble = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  std::string bytes;
  int pending = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    if (pending < 0) {
      pending = nibble(c);
    } else {
      bytes += static_cast<char>(pending * 16 + nibble(c));
      pending = -1;
    }
  }
  return bytes;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0xf];
  }
  return text;
}

}  // namespace zt::ldap::testing
