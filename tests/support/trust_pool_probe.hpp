// What tests and fuzzers read of a trust pool beyond what the
// program uses: filling one from text, and its counts of certificates added,
// held, parsed on demand and skipped. Production code reaches a pool only
// through LoadTrustFolder and store().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "telemetry/tls/trust_pool.hpp"

namespace zt::testing {

class TrustPoolProbe {
 public:
  // Adds the certificates of `text` as a trust file of the folder would;
  // returns how many were added.
  static size_t AddPem(tls::TrustPool& pool, std::string_view text) {
    return pool.AddPemText(std::string(text));
  }
  // Certificates added, a repeated one counted each time.
  static size_t Added(const tls::TrustPool& pool) { return pool.count_; }
  // Distinct certificates held, a repeated one counted once.
  static size_t Held(const tls::TrustPool& pool) { return pool.held(); }
  // Certificates parsed in full so far.
  static size_t Parsed(const tls::TrustPool& pool) { return pool.parsed(); }
  // Certificates skipped when their full parse failed.
  static size_t Rejected(const tls::TrustPool& pool) { return pool.rejected(); }
};

}  // namespace zt::testing
