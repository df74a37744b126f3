// The BER codec: encoding whole elements, and a reader that checks every
// length and the nesting before it hands out a view.
#include "telemetry/ldap/ber.hpp"

#include <limits>

#include "telemetry/base/asn1_header.hpp"

namespace zt::ldap::ber {
namespace {

// Encoding works from the inside out: content is finished first, because its size goes into the
// header in front of it, and the typed encoders all end in Tlv. Decoding starts at ReadHeader;
// Reader::Next holds the announced length against the bytes left, then cuts views and advances
// past the element. CheckElement walks a whole tree this way by recursion, while a caller with a
// Reader descends through Enter, and both apply kMaxDepth. ElementSize needs the header alone, so
// it can frame a message whose content has not arrived.
constexpr uint8_t kLongFormBit = 0x80;
constexpr size_t kMaxIntegerOctets = 8;

std::string LengthOctets(size_t length) {
  if (length < kLongFormBit) return std::string(1, static_cast<char>(length));
  std::string octets;
  // Octets come off the low end and go in front, which leaves them most significant first without
  // leading zeros: 300 yields 2c, then 01 before it, and the count in front makes 82 01 2c.
  for (size_t rest = length; rest != 0; rest >>= 8)
    octets.insert(octets.begin(), static_cast<char>(rest & 0xff));
  octets.insert(octets.begin(), static_cast<char>(kLongFormBit | octets.size()));
  return octets;
}

using Header = asn1::Header;

// Reads identifier and length octets at the start of `data`. Returns nullopt
// when `data` ends before they do; the content is not looked at. LDAP takes
// lengths in any definite form: some servers always send four octets.
Result<std::optional<Header>> ReadHeader(std::string_view data) {
  auto header = asn1::ReadHeader(data, kMaxLengthOctets);
  if (!header) return Fail("ber: " + header.error().text());
  return header;
}

std::string TooDeep() { return "ber: nesting deeper than " + std::to_string(kMaxDepth); }

// `content` holds the elements found at `depth`.
Status CheckContents(std::string_view content, int depth) {
  // Tested before anything is read, so recursion ends at depth 65 however deep the input nests. An
  // empty element at the limit passes, as nothing lies below it.
  if (!content.empty() && depth > kMaxDepth) return Fail(TooDeep());
  Reader reader(content);
  while (!reader.empty()) {
    auto element = reader.Next();
    if (!element) return Fail(element.error());
    if (!element->constructed()) continue;
    auto inner = CheckContents(element->content, depth + 1);
    if (!inner) return Fail(inner.error());
  }
  return {};
}

}  // namespace

std::string TlvHeader(uint8_t tag, size_t content_size) {
  std::string out(1, static_cast<char>(tag));
  out += LengthOctets(content_size);
  return out;
}

std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out = TlvHeader(tag, content.size());
  out += content;
  return out;
}

std::string Integer(int64_t value, uint8_t tag) {
  std::string octets;
  // Emit low octets until the rest is pure sign extension of the last one.
  for (;;) {
    auto low = static_cast<uint8_t>(value & 0xff);
    octets.insert(octets.begin(), static_cast<char>(low));
    value >>= 8;  // arithmetic shift keeps the sign
    bool sign_bit = (low & 0x80) != 0;
    // The sign bit must agree with what is left, or the value would read back with the other sign:
    // 128 emits 80, leaving 0 with the bit set, so a 00 follows in front; -129 emits 7f, leaving
    // -1 with the bit clear, so ff follows.
    if ((value == 0 && !sign_bit) || (value == -1 && sign_bit)) break;
  }
  return Tlv(tag, octets);
}

std::string Enumerated(int64_t value) { return Integer(value, kEnumerated); }

std::string Boolean(bool value, uint8_t tag) { return Tlv(tag, std::string(1, value ? '\xff' : '\x00')); }

std::string OctetString(std::string_view value, uint8_t tag) { return Tlv(tag, value); }

Result<Element> Reader::Next() {
  auto header = ReadHeader(rest_);
  if (!header) return Fail(header.error());
  // The outer result carries a malformed header, the empty optional one that is cut short. A
  // Reader already has all its bytes, so both are errors here, whereas ElementSize passes the
  // second on as "not yet". Reading from an empty reader ends here too.
  if (!*header) return Fail("ber: truncated element header");
  const Header& h = **header;
  size_t available = rest_.size() - h.header_size;
  if (h.content_size > available)
    return Fail("ber: length " + std::to_string(h.content_size) + " exceeds the " +
                std::to_string(available) + " bytes that remain");
  Element element;
  element.tag = h.tag;
  element.content = rest_.substr(h.header_size, h.content_size);
  element.raw = rest_.substr(0, h.header_size + h.content_size);
  // Reached only on success, so a failed read leaves the position where it was.
  rest_.remove_prefix(element.raw.size());
  return element;
}

Result<Element> Reader::Next(uint8_t tag) {
  auto element = Next();
  if (!element) return Fail(element.error());
  // The element is consumed by now: after a mismatch the reader stands behind it, and another call
  // reads its successor.
  if (element->tag != tag)
    return Fail("ber: expected identifier " + std::to_string(tag) + ", found " +
                std::to_string(element->tag));
  return element;
}

Result<Reader> Reader::Enter(const Element& element) const {
  if (!element.constructed()) return Fail("ber: primitive element has no elements inside");
  if (!element.content.empty() && depth() + 1 > kMaxDepth) return Fail(TooDeep());
  return Reader(element.content, depth_ + 1);
}

Result<int64_t> ParseInteger(const Element& element) {
  std::string_view c = element.content;
  if (c.empty()) return Fail("ber: empty integer");
  if (c.size() > kMaxIntegerOctets) return Fail("ber: integer of " + std::to_string(c.size()) + " octets");
  if (c.size() > 1) {
    auto first = static_cast<uint8_t>(c[0]);
    auto second = static_cast<uint8_t>(c[1]);
    // The first octet is redundant when it only repeats the sign of the second: 00 01 is refused,
    // but 00 80 needs its 00 to mean 128 rather than -128.
    if ((first == 0x00 && (second & 0x80) == 0) || (first == 0xff && (second & 0x80) != 0))
      return Fail("ber: integer not minimally encoded");
  }
  // Sign-extend from the first octet, then shift the rest in as unsigned.
  uint64_t value = (static_cast<uint8_t>(c[0]) & 0x80) ? std::numeric_limits<uint64_t>::max() : 0;
  // With fewer than eight octets the fill stays in the high bits, so ff 7f becomes -129; with
  // eight it is shifted out entirely.
  for (char octet : c) value = (value << 8) | static_cast<uint8_t>(octet);
  return static_cast<int64_t>(value);
}

Status CheckElement(std::string_view data) {
  Reader reader(data);
  auto element = reader.Next();
  if (!element) return Fail(element.error());
  if (!reader.empty())
    return Fail("ber: " + std::to_string(data.size() - element->raw.size()) + " bytes after the element");
  if (!element->constructed()) return {};
  // The outermost element is at depth 1, so its contents start at 2.
  return CheckContents(element->content, 2);
}

Result<std::optional<size_t>> ElementSize(std::string_view prefix, size_t max_size) {
  auto header = ReadHeader(prefix);
  if (!header) return Fail(header.error());
  if (!*header) return std::nullopt;
  const Header& h = **header;
  size_t total = h.header_size + h.content_size;
  if (total > max_size)
    return Fail("ber: message of " + std::to_string(total) + " bytes exceeds the limit of " +
                std::to_string(max_size));
  return total;
}

}  // namespace zt::ldap::ber
