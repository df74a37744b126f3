// The properties of Unicode that decide what the log and the quoting of
// option values show as itself: the general categories that may pass
// (letters, marks, numbers, punctuation and symbols), the marks apart, and
// the code points that render as nothing (Default_Ignorable_Code_Point).
// The ranges come from the Unicode Character Database through
// scripts/gen-unicode-ranges, which writes unicode_categories.cpp; the
// build reads no database.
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

// Braille pattern U+2800, a symbol that shows as a space.
inline constexpr char32_t kBlankBraillePattern = 0x2800;

// What may reach a log or a terminal as itself: a letter, a mark, a number,
// punctuation, a symbol or the plain space. All else is escaped, whatever it
// is: controls (C0, DEL and C1, which a terminal obeys), format characters
// (bidirectional controls that reorder what is shown around them, zero-width
// and invisible characters, tags), other spaces and separators, surrogates,
// private use and code points not yet assigned. A character no one can see,
// or one a later Unicode may give a meaning, never stands unseen in a line:
// so also what Unicode names default ignorable, which renders as nothing
// though some of it is a letter or a mark (the Hangul fillers, the
// variation selectors, the combining grapheme joiner), and the blank
// Braille pattern. This is the rule for one character; how many marks may
// stack in a row is the log's own.
inline bool ShowsAsItself(char32_t cp) {
  if (cp == ' ') return true;
  if (cp == kBlankBraillePattern) return false;
  return InRanges(LetterMarkNumberPunctuationSymbolRanges(), cp) && !InRanges(DefaultIgnorableRanges(), cp);
}

}  // namespace zt::unicode
