// The general categories of Unicode the log lets pass as themselves:
// letters, marks, numbers, punctuation and symbols. The ranges come from the
// Unicode Character Database through scripts/gen-unicode-ranges, which
// writes unicode_categories.cpp; the build reads no database.
#pragma once

#include <span>

namespace zt::unicode {

struct Range {
  char32_t first, last;
};

// The version of the database the ranges were made from, as "15.0.0".
extern const char kVersion[];

// Every code point of the general categories L*, M*, N*, P* and S*, in
// ascending ranges; adjacent code points share a range.
std::span<const Range> LetterMarkNumberPunctuationSymbolRanges();

}  // namespace zt::unicode
