// The properties of Unicode the log's escaping reads: the general categories
// it lets pass as themselves (letters, marks, numbers, punctuation and
// symbols), the marks apart, and the code points that render as nothing
// (Default_Ignorable_Code_Point). The ranges come from the Unicode Character
// Database through scripts/gen-unicode-ranges, which writes
// unicode_categories.cpp; the build reads no database.
#pragma once

#include <algorithm>
#include <iterator>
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

// Every code point of the general categories Mn, Mc and Me, likewise.
std::span<const Range> MarkRanges();

// Every code point with the property Default_Ignorable_Code_Point
// (DerivedCoreProperties.txt), likewise.
std::span<const Range> DefaultIgnorableRanges();

// Whether `cp` lies in one of `ranges`, ascending as above.
inline bool InRanges(std::span<const Range> ranges, char32_t cp) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                [](char32_t c, const Range& r) { return c < r.first; });
  return after != ranges.begin() && cp <= std::prev(after)->last;
}

}  // namespace zt::unicode
