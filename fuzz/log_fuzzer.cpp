// Feeds arbitrary messages to the log's escaping (what every entry of the
// log file and of the terminal mirror goes through). Besides crashes it
// checks what must hold for every message, written from the rule: the
// entry is one line; its text is valid UTF-8 made only of letters, marks,
// numbers, punctuation, symbols (the general categories L, M, N, P and S)
// that are not default ignorable nor U+2800, and the space U+0020, with no
// more than the limit of marks in a row; it is at most the cap long; undoing the escapes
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
#include <vector>

#include "require.hpp"
#include "telemetry/base/log.hpp"
#include "telemetry/base/unicode_categories.hpp"
#include "tests/support/log_oracle.hpp"

namespace {

using zt::fuzz::Require;
using zt::testing::EachCodePoint;
using zt::testing::Unescaped;

// What the log may write of each code point as it is, from a table made
// once from the generated ranges: looked up in them per character, the check
// cost the target nine tenths of its time. kShown: as itself; kMark: as
// itself, and it counts toward a run of marks.
enum : unsigned char { kEscaped = 0, kShown = 1, kMark = 2 };

const std::vector<unsigned char>& Table() {
  static const std::vector<unsigned char> table = [] {
    std::vector<unsigned char> t(0x110000, kEscaped);
    for (const zt::unicode::Range& r : zt::unicode::LetterMarkNumberPunctuationSymbolRanges())
      for (char32_t c = r.first; c <= r.last; ++c) t[c] = kShown;
    for (const zt::unicode::Range& r : zt::unicode::MarkRanges())
      for (char32_t c = r.first; c <= r.last; ++c) t[c] = kMark;
    for (const zt::unicode::Range& r : zt::unicode::DefaultIgnorableRanges())
      for (char32_t c = r.first; c <= r.last; ++c) t[c] = kEscaped;
    t[0x2800] = kEscaped;
    t[' '] = kShown;
    return t;
  }();
  return table;
}

bool MayShow(char32_t cp) { return cp < 0x110000 && Table()[cp] != kEscaped; }

// Whether `text`, valid UTF-8, holds only what the log may show, with no
// more than the limit of marks in a row.
bool ShowsWhole(std::string_view text) {
  size_t marks_in_row = 0;
  return EachCodePoint(text, [&marks_in_row](char32_t cp) {
    if (!MayShow(cp)) return false;
    marks_in_row = Table()[cp] == kMark ? marks_in_row + 1 : 0;
    return marks_in_row <= zt::log::kMaxMarksInRow;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string message(reinterpret_cast<const char*>(data), size);
  std::replace(message.begin(), message.end(), '\\', '/');
  const std::string line = zt::log::OneLine(message);

  Require(!line.empty() && line.back() == '\n');
  std::string_view text(line.data(), line.size() - 1);
  Require(text.find('\n') == std::string_view::npos);
  Require(ShowsWhole(text));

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
    const auto bytes = Unescaped(text);
    Require(bytes.has_value());
    Require(*bytes == kept.substr(0, kept.size() - left_out));
  }
  Require(text.size() <= zt::log::kMaxEntryText);

  // Nothing to escape and short enough: the message itself. Read the other
  // way round, an entry that differs from its message had something to
  // escape or to cut.
  if (left_out > 0 || text != kept) Require(kept.size() > zt::log::kMaxEntryText || !ShowsWhole(kept));
  return 0;
}
