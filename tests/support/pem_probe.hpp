// What tests and fuzzers read of the PEM decoder beyond what the program
// uses: every block of a text decoded into values of their own, to hold the
// decoding in place (which the trust pool uses) to. Production code decodes
// through DecodeFirstPemBlock and DecodePemBlocksInPlace.
#pragma once

#include <string_view>
#include <vector>

#include "telemetry/tls/pem.hpp"

namespace zt::testing {

class PemProbe {
 public:
  // Every well-formed block of `text`, in order.
  static std::vector<tls::PemBlock> DecodeAll(std::string_view text) {
    return tls::OwnedPemBlocks::Decode(text);
  }
};

}  // namespace zt::testing
