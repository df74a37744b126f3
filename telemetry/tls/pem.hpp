// PEM text (RFC 7468, with the RFC 1421 header lines that older tools write)
// into blocks of label, header lines and DER bytes. Knows no certificates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zt::tls {

struct PemBlock {
  std::string label;                                         // e.g. "CERTIFICATE"
  std::vector<std::pair<std::string, std::string>> headers;  // "Proc-Type: 4,ENCRYPTED" lines
  std::string der;                                           // the decoded body
};

// Every well-formed block in `text`, in order; text outside blocks and
// malformed blocks are passed over.
std::vector<PemBlock> DecodePemBlocks(std::string_view text);

// The first well-formed block, if any.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

}  // namespace zt::tls
