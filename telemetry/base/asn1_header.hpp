// The identifier and length octets that open an ASN.1 element in BER or DER
// (X.690, 8.1.2 and 8.1.3): read in one place for the LDAP codec and the
// certificate walk of tls, each of which keeps its own rule on what it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::asn1 {

struct Header {
  uint8_t tag = 0;
  size_t header_size = 0;   // identifier and length octets
  size_t content_size = 0;  // as the length octets say; not checked against what follows
  // The length in its shortest form (DER): the short form below 128, else
  // no leading zero octet and no long form for what the short one holds.
  bool shortest_length = true;
};

// Reads the header at the start of `data`, with a long-form length of at
// most `max_length_octets` octets. Nothing while `data` ends before the
// header does. Errors: "multi-octet identifiers are not supported",
// "indefinite length", "length of N octets".
Result<std::optional<Header>> ReadHeader(std::string_view data, size_t max_length_octets);

}  // namespace zt::asn1
