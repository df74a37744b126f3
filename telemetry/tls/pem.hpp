// PEM text (RFC 7468, with the RFC 1421 header lines that older tools write)
// into blocks of label, header lines and DER bytes. Knows no certificates.
#pragma once

#include <functional>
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

// The first well-formed block, if any.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

// A block of DecodePemBlocksInPlace: views into the text it was decoded in.
struct PemBlockInPlace {
  std::string_view label;
  bool has_headers = false;
  std::string_view der;
};

// Every well-formed block in `text`, in order (text outside blocks and
// malformed blocks are passed over), each handed to `each` with its
// DER written over the start of its own base64 body: the DER of a whole
// bundle then needs no memory besides the text's, and stays valid as long as
// the text. The text is no longer PEM afterwards.
void DecodePemBlocksInPlace(std::string& text, const std::function<void(const PemBlockInPlace&)>& each);

}  // namespace zt::tls
