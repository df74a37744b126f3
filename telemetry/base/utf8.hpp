// Reading UTF-8 strictly, one character at a time, and writing bytes and
// code points as hex: what the log's escaping and the option quoting share.
// Neither decides here what to escape; each keeps its own rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zt {

// Hex digits as every escape of the program writes them: lower case.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// The length of the UTF-8 sequence at the start of `text`, with its code
// point in `cp`; 0 when the first byte does not start a valid one: a stray
// continuation byte, a lead byte that never occurs (C0, C1, F5..FF), an
// overlong form, a surrogate, a code point above U+10FFFF, or a sequence cut
// short (RFC 3629). `text` must not be empty.
size_t DecodeUtf8(std::string_view text, char32_t& cp);

// Appends `value` as `digits` hex digits, the most significant first.
void AppendHex(std::string& out, uint32_t value, int digits);

}  // namespace zt
