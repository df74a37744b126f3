// Feeds arbitrary bytes to the LDAP connection as the byte stream of a
// directory, whole and trickled in: pipelined searches, a search, a modify,
// a bind and a StartTLS in turn, over a stream in memory handed to the
// connection as the program's dials hand theirs. Besides crashes, hangs and
// leaks it checks that every failure has a text. The codec under it has a
// target of its own (ldap_reply_fuzzer).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "require.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/net/stream.hpp"

namespace {

using zt::fuzz::Require;

using namespace zt;

// The server side of a connection: hands out the input in chunks of the
// given size, then end of stream; requests written to it go nowhere. It has
// no connection to hand over, so a StartTLS that gets this far fails there.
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
  bool HasUnreadBytes() const override { return !data_.empty(); }
  Result<Fd> TakeConnection() override { return Fail("replayed bytes have no connection"); }

 private:
  std::string_view data_;
  size_t chunk_;
};

template <typename T>
void RequireText(const Result<T>& result) {
  if (!result) Require(!result.error().text().empty());
}

// Over `channel`: encrypted, so that the bind goes out; plain, so that the
// StartTLS does.
void CheckConnection(std::string_view data, size_t chunk, ldap::Channel channel) {
  auto conn = ldap::ConnOver(std::make_unique<ReplayStream>(data, chunk), channel);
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
  RequireText(conn->StartTLS(tls::Settings{nullptr, "srv1"}));
  RequireText(conn->Close());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  // The same bytes whole and trickled in, so framing across reads is covered.
  for (ldap::Channel channel : {ldap::Channel::kEncrypted, ldap::Channel::kPlain}) {
    CheckConnection(data, SIZE_MAX, channel);
    CheckConnection(data, 1 + (size % 7), channel);
  }
  return 0;
}
