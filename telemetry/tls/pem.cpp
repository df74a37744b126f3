// PEM decoding. A block runs from a "-----BEGIN LABEL-----" line that starts
// a line to the matching "-----END LABEL-----" line. Between them come
// optional RFC 1421 header lines ("Proc-Type: 4,ENCRYPTED"), which end at the
// first line without a colon (normally the blank line), and the base64 body.
// A block that looks like one but is malformed (no END line, another label in
// it, a bad body) is passed over and the search goes on after its BEGIN line.
#include "telemetry/tls/pem.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zt::tls {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line feed, carriage return and trailing blanks, and
// the text after the line feed.
struct Line {
  std::string_view text;
  std::string_view rest;
};

Line NextLine(std::string_view data) {
  size_t feed = data.find('\n');
  std::string_view text = data.substr(0, feed);
  std::string_view rest = feed == std::string_view::npos ? std::string_view{} : data.substr(feed + 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return {text, rest};
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr int kNotBase64 = -1;
constexpr int kBlank = -2;  // skipped wherever it stands

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kNotBase64;
  for (char blank : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(blank)] = kBlank;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kBase64Values = MakeBase64Table();

// Standard base64 with padding; line breaks, spaces and tabs anywhere are
// ignored. Padding may stand only at the very end. One pass that decodes
// into place and checks the padding's places at the end, rather than a copy
// without the blanks first: a bundle of many roots is mostly base64, and
// decoding it is a large part of what loading a root costs.
std::optional<std::string> DecodeBase64(std::string_view body) {
  std::string out(body.size() / 4 * 3 + 3, '\0');
  char* next = out.data();
  size_t symbols = 0, padding = 0, first_padding = 0;
  uint32_t bits = 0;
  for (char c : body) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse,cert-str34-c): the table's sentinels are negative
    int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v == kBlank) continue;
    if (v == kNotBase64) {
      if (c != '=') return std::nullopt;
      if (padding++ == 0) first_padding = symbols;
      v = 0;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++symbols % 4 == 0) {
      *next++ = static_cast<char>(bits >> 16);
      *next++ = static_cast<char>(bits >> 8);
      *next++ = static_cast<char>(bits);
      bits = 0;
    }
  }
  if (symbols % 4 != 0 || padding > 2 || (padding > 0 && first_padding != symbols - padding))
    return std::nullopt;
  out.resize(static_cast<size_t>(next - out.data()) - padding);
  return out;
}

// Finds the "\n-----END " markers of one text for the blocks decoded in it,
// front to back. Every search for a block's END starts at or after the start
// of the one before, so a marker found once answers each later search that
// starts before it, and "no marker" answers every later one. Without this a
// file of BEGIN lines that never end took quadratic time: a 1 MB trust file
// half a minute, one of the 64 MiB that are read, days.
class EndMarkers {
 public:
  // The offset in `rest`, a suffix of the text, of its first marker; npos
  // when it has none.
  size_t FindIn(std::string_view rest) {
    const char* from = rest.data();
    bool known = searched_from_ != nullptr && from >= searched_from_ && (found_ == nullptr || from <= found_);
    if (!known) {
      size_t at = rest.find(kEndLine);
      searched_from_ = from;
      found_ = at == std::string_view::npos ? nullptr : from + at;
    }
    return found_ == nullptr ? std::string_view::npos : static_cast<size_t>(found_ - from);
  }

 private:
  static constexpr std::string_view kEndLine = "\n-----END ";
  const char* searched_from_ = nullptr;
  const char* found_ = nullptr;  // the first marker at or after searched_from_; none if null
};

// Where the next BEGIN marker that starts a line begins, or npos.
size_t FindBegin(std::string_view text) {
  if (text.starts_with(kBeginMarker)) return 0;
  size_t at = text.find("\n-----BEGIN ");
  return at == std::string_view::npos ? at : at + 1;
}

// A block found in the text, its body not decoded yet.
struct FoundBlock {
  std::string_view label;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // the base64 text
  // Where the search goes on if the body is no base64: after the BEGIN line
  // or the last header line.
  std::string_view resume_if_bad_body;
};

// Finds the block whose BEGIN marker starts `text`. On failure `resume` is
// where the search for the next block goes on.
std::optional<FoundBlock> FindBlockAt(std::string_view text, std::string_view& resume, EndMarkers& ends) {
  Line type_line = NextLine(text.substr(kBeginMarker.size()));
  std::string_view rest = type_line.rest;
  resume = rest;
  if (!type_line.text.ends_with(kDashes)) return std::nullopt;
  FoundBlock block;
  block.label = type_line.text.substr(0, type_line.text.size() - kDashes.size());

  for (;;) {
    if (rest.empty()) return std::nullopt;
    Line line = NextLine(rest);
    size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(TrimBlanks(line.text.substr(0, colon)),
                               TrimBlanks(line.text.substr(colon + 1)));
    rest = line.rest;
    resume = rest;
  }

  // The END line may follow at once only when there were no header lines.
  size_t body_end;
  size_t trailer_at;
  if (block.headers.empty() && rest.starts_with(kEndMarker)) {
    body_end = 0;
    trailer_at = kEndMarker.size();
  } else {
    body_end = ends.FindIn(rest);
    if (body_end == std::string_view::npos) return std::nullopt;
    trailer_at = body_end + 1 + kEndMarker.size();
  }
  std::string_view trailer = rest.substr(trailer_at);
  if (!trailer.starts_with(block.label) || !trailer.substr(block.label.size()).starts_with(kDashes))
    return std::nullopt;
  Line end_line = NextLine(trailer.substr(block.label.size() + kDashes.size()));
  if (!end_line.text.empty()) return std::nullopt;
  block.body = rest.substr(0, body_end);
  block.resume_if_bad_body = resume;
  resume = end_line.rest;
  return block;
}

// The next well-formed block in `text`, its body decoded into `der`;
// advances `text` past it.
std::optional<FoundBlock> NextBlock(std::string_view& text, EndMarkers& ends, std::string& der) {
  for (;;) {
    size_t begin = FindBegin(text);
    if (begin == std::string_view::npos) {
      text = {};
      return std::nullopt;
    }
    std::string_view at = text.substr(begin);
    std::string_view resume;
    std::optional<FoundBlock> block = FindBlockAt(at, resume, ends);
    if (block) {
      if (std::optional<std::string> decoded = DecodeBase64(block->body)) {
        der = std::move(*decoded);
        text = resume;
        return block;
      }
      resume = block->resume_if_bad_body;
    }
    text = resume;
  }
}

PemBlock Owned(FoundBlock&& found, std::string&& der) {
  return PemBlock{std::string(found.label), std::move(found.headers), std::move(der)};
}

}  // namespace

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  EndMarkers ends;
  std::string der;
  std::optional<FoundBlock> block = NextBlock(text, ends, der);
  if (!block) return std::nullopt;
  return Owned(std::move(*block), std::move(der));
}

void DecodePemBlocksInPlace(std::string& text, const std::function<void(const PemBlockInPlace&)>& each) {
  std::string_view rest = text;
  EndMarkers ends;
  std::string der;
  while (std::optional<FoundBlock> block = NextBlock(rest, ends, der)) {
    // The DER is shorter than its base64, so it fits where the body stood;
    // everything the search has yet to read lies after the body.
    char* body = text.data() + (block->body.data() - text.data());
    std::copy(der.begin(), der.end(), body);
    each(PemBlockInPlace{block->label, !block->headers.empty(), std::string_view(body, der.size())});
  }
}

}  // namespace zt::tls
