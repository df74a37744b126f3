// Feeds arbitrary bytes to the LDAP codec as the replies of a directory: to
// the BER framing and to the reply decoder, with nothing of the connection
// or of TLS linked in (the connection has a target of its own,
// ldap_conn_fuzzer). Besides crashes, hangs and leaks it checks what must
// hold for any input: a decoded reply is well-formed BER with its fields in
// range and a decoded size that covers what it holds, framing never accepts
// more than the message limit, and every failure has a text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "require.hpp"
#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/messages.hpp"

namespace {

using zt::fuzz::Require;

using namespace zt;

// The bytes a string keeps outside its object.
size_t HeapBytes(const std::string& text) { return text.size() > std::string().capacity() ? text.size() : 0; }

void CheckDecoder(std::string_view data) {
  auto size = ldap::ber::ElementSize(data);
  if (size && *size) Require(**size <= ldap::ber::kMaxMessageSize);
  if (!size) Require(!size.error().text().empty());

  auto reply = ldap::DecodeReply(data);
  if (!reply) {
    Require(!reply.error().text().empty());
    return;
  }
  Require(ldap::ber::CheckElement(data).has_value());
  Require(reply->message_id >= 0 && reply->message_id <= ldap::kMaxMessageId);
  Require(reply->result.code >= 0 && reply->result.code <= 255);
  // What the decoder charged covers at least the bytes it kept on the heap
  // (a short string lives inside its object, which the reply's own size
  // covers), and stays under its limit.
  size_t kept = HeapBytes(reply->result.matched_dn) + HeapBytes(reply->result.diagnostic) +
                HeapBytes(reply->response_name) + HeapBytes(reply->entry.dn);
  for (const auto& attribute : reply->entry.attributes) {
    kept += HeapBytes(attribute.name);
    for (const auto& value : attribute.values) kept += HeapBytes(value);
  }
  Require(reply->decoded_size >= sizeof(ldap::Reply) + kept);
  Require(reply->decoded_size <= ldap::kMaxDecodedReplySize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  CheckDecoder(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
