// Reading the identifier and length octets of an ASN.1 element.
#include "telemetry/base/asn1_header.hpp"

#include <string>

namespace zt::asn1 {
namespace {

// Set in the first length octet when its low seven bits count the length octets that follow; when
// clear, those bits are the length itself.
constexpr uint8_t kLongFormBit = 0x80;
// The tag number that announces further identifier octets.
constexpr uint8_t kHighTagNumber = 0x1f;

}  // namespace

Result<std::optional<Header>> ReadHeader(std::string_view data, size_t max_length_octets) {
  if (data.empty()) return std::nullopt;
  Header h;
  h.tag = static_cast<uint8_t>(data[0]);
  if ((h.tag & kHighTagNumber) == kHighTagNumber) return Fail("multi-octet identifiers are not supported");
  if (data.size() < 2) return std::nullopt;
  const auto first = static_cast<uint8_t>(data[1]);
  if ((first & kLongFormBit) == 0) {
    h.header_size = 2;
    h.content_size = first;
    return h;
  }
  const size_t octets = first & ~kLongFormBit;
  if (octets == 0) return Fail("indefinite length");
  // Refused as soon as the count is known, before the octets have arrived, so a caller does not
  // wait for more input in vain.
  if (octets > max_length_octets) return Fail("length of " + std::to_string(octets) + " octets");
  if (data.size() < 2 + octets) return std::nullopt;
  size_t length = 0;
  // Most significant octet first: 01 00 gives 1, then 256. The limit checked above bounds the
  // shifts, so it must not exceed sizeof(size_t) or high bits are lost.
  for (size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<uint8_t>(data[2 + i]);
  h.header_size = 2 + octets;
  h.content_size = length;
  // 81 05 fails the second test (5 is below 128), and 82 00 80 fails the first.
  h.shortest_length = static_cast<uint8_t>(data[2]) != 0 && length >= kLongFormBit;
  return h;
}

}  // namespace zt::asn1
