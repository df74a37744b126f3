// BER (X.690) as LDAP uses it: definite lengths, single-octet identifiers.
// Encoding builds whole byte strings by concatenation (LDAP requests here are
// a few hundred bytes). Decoding never copies and never allocates from a
// length it has not checked against the bytes that remain; it refuses
// indefinite lengths, lengths of more than four octets, messages above
// kMaxMessageSize and nesting beyond kMaxDepth, because malformed replies are
// the classic way to crash or exhaust a BER decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::ldap::ber {

// Largest LDAP message read; a reply announcing more is refused before any
// of its contents is read.
inline constexpr size_t kMaxMessageSize = 8 * 1024 * 1024;
// Deepest nesting accepted (the outermost element is at depth 1). LDAP
// replies nest five or six levels; anything near this is hostile.
inline constexpr int kMaxDepth = 64;
// Long-form lengths of up to four octets (some servers always use four).
inline constexpr size_t kMaxLengthOctets = 4;

// Identifier octets.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kEnumerated = 0x0a;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kConstructedBit = 0x20;
inline constexpr uint8_t kClassMask = 0xc0;
inline constexpr uint8_t kApplicationClass = 0x40;
inline constexpr uint8_t kContextClass = 0x80;
inline constexpr uint8_t kTagNumberMask = 0x1f;

constexpr uint8_t Application(int number, bool constructed) {
  return static_cast<uint8_t>(kApplicationClass | (constructed ? kConstructedBit : 0) | number);
}
constexpr uint8_t Context(int number, bool constructed) {
  return static_cast<uint8_t>(kContextClass | (constructed ? kConstructedBit : 0) | number);
}

// --- Encoding ---

// One element: identifier, minimal definite length, content.
std::string Tlv(uint8_t tag, std::string_view content);
// The identifier and length of an element whose content is `content_size`
// bytes, for a caller that writes the content itself.
std::string TlvHeader(uint8_t tag, size_t content_size);
std::string Integer(int64_t value, uint8_t tag = kInteger);
std::string Enumerated(int64_t value);
std::string Boolean(bool value, uint8_t tag = kBoolean);
std::string OctetString(std::string_view value, uint8_t tag = kOctetString);

// --- Decoding ---

struct Element {
  uint8_t tag = 0;
  std::string_view content;
  // The whole element, identifier and length included.
  std::string_view raw;

  bool constructed() const { return (tag & kConstructedBit) != 0; }
};

// Reads the elements that follow each other in a byte range, for instance
// the content of a constructed element. Views only; the bytes must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view data) : Reader(data, 0) {}

  bool empty() const { return rest_.empty(); }
  // Depth of the elements this reader returns.
  int depth() const { return depth_ + 1; }

  Result<Element> Next();
  // The next element, which must carry exactly `tag`.
  Result<Element> Next(uint8_t tag);
  // A reader over the content of `element` (a constructed element read by
  // this reader), one level deeper; refused beyond kMaxDepth.
  Result<Reader> Enter(const Element& element) const;

 private:
  Reader(std::string_view data, int depth) : rest_(data), depth_(depth) {}

  std::string_view rest_;
  int depth_;
};

// A two's-complement INTEGER or ENUMERATED of one to eight octets, minimally
// encoded.
Result<int64_t> ParseInteger(const Element& element);

// Whether `data` is exactly one element whose constructed elements, at every
// level down to kMaxDepth, hold nothing but well-formed elements.
Status CheckElement(std::string_view data);

// The size of the element that `prefix` begins, once its identifier and
// length octets are all there; nullopt while more are needed. An element
// larger than `max_size` is an error.
Result<std::optional<size_t>> ElementSize(std::string_view prefix, size_t max_size = kMaxMessageSize);

}  // namespace zt::ldap::ber
