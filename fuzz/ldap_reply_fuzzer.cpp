// Feeds arbitrary bytes to the LDAP client as the replies of a directory:
// first to the BER framing and the reply decoder directly, then as the byte
// stream of a connection that runs pipelined searches, a search, a modify, a
// bind and a StartTLS in turn. Besides crashes, hangs and leaks it checks
// what must hold for any input: a decoded reply is well-formed BER with its
// fields in range and a decoded size that covers what it holds, framing
// never accepts more than the message limit, and every failure has a text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "require.hpp"
#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/net/stream.hpp"
#include "tests/support/conn_probe.hpp"

namespace {

using zt::fuzz::Require;

using namespace zt;

// The server side of a connection: hands out the input in chunks of the
// given size, then end of stream; requests written to it go nowhere.
class ReplayStream : public net::Stream {
 public:
  ReplayStream(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}

  Result<size_t> ReadSome(char* buf, size_t n, net::Deadline) override {
    size_t count = std::min({n, chunk_, data_.size()});
    std::memcpy(buf, data_.data(), count);
    data_.remove_prefix(count);
    return count;
  }
  Status WriteAll(std::string_view, net::Deadline) override { return {}; }
  Status Close() override { return {}; }
  int fd() const override { return -1; }

 private:
  std::string_view data_;
  size_t chunk_;
};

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

template <typename T>
void RequireText(const Result<T>& result) {
  if (!result) Require(!result.error().text().empty());
}

void CheckConnection(std::string_view data, size_t chunk) {
  auto conn = zt::testing::ConnProbe::OverStream(std::make_unique<ReplayStream>(data, chunk), {},
                                                 zt::testing::ConnProbe::PlainBind::kAllowed);
  // Three searches in flight: one given up, two awaited in reverse order,
  // so that replies are held, dropped and routed by ID.
  const ldap::SearchRequest search{"o=acme", "((objectClass=SornServer))", {"networkAddress"}};
  auto first = conn->SendSearch(search);
  auto second = conn->SendSearch(search);
  auto third = conn->SendSearch(search);
  if (first) conn->Discard(*first);
  if (third) RequireText(conn->WaitSearch(*third));
  if (second) RequireText(conn->WaitSearch(*second));
  RequireText(conn->Search(search));
  RequireText(
      conn->Modify("o=acme", {{ldap::ModifyOp::kReplace, "telemetry-server-info", {"cn=srv1,o=acme"}}}));
  RequireText(conn->Bind("cn=admin,o=acme", "secret"));
  auto pool = std::shared_ptr<const tls::TrustPool>();
  RequireText(conn->StartTLS(tls::Settings{pool, "srv1"}));
  RequireText(conn->Close());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  CheckDecoder(data);
  // The same bytes whole and trickled in, so framing across reads is covered.
  CheckConnection(data, SIZE_MAX);
  CheckConnection(data, 1 + (size % 7));
  return 0;
}
