// An LDAP server for tests, on 127.0.0.1 with ephemeral ports: a plain
// listener that also serves StartTLS, and, when given a TLS identity, a
// listener that speaks TLS from the first byte. Every request is decoded,
// recorded in the order received and handed to a script, which answers
// through the Session: results, entries, raw bytes, a slow drip, a close,
// or nothing at all. Without a script every request succeeds (and StartTLS
// upgrades when there is an identity). A message that does not decode as a
// request (a TLS hello sent to the plain port, say) makes it hang up.
// Each connection is served on a thread of its own, so a script that
// answers several connections at once must be thread-safe.
//
//   FakeDirectory directory([](const LdapRequest& r, FakeDirectory::Session& s) {
//     if (r.op == ldap::kModifyRequest) return s.Reply(17, "attribute type undefined");
//     FakeDirectory::Answer(r, s);
//   });
//   auto conn = ldap::Dial(directory.address());
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/base/error.hpp"
#include "telemetry/base/fd.hpp"
#include "telemetry/ldap/conn.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/net/stream.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::testing {

struct LdapRequest {
  int connection = 0;       // 1 for the first connection accepted, 2 for the next...
  bool encrypted = false;   // arrived over TLS (direct or after StartTLS)
  std::string server_name;  // the name the client sent by SNI, when encrypted
  int message_id = 0;
  int op = 0;            // protocol tag number, e.g. ldap::kBindRequest
  std::string dn;        // bind name, search base or modified entry
  std::string password;  // simple bind password
  int version = 0;       // bind version
  int scope = -1;        // search parameters
  int deref_aliases = -1;
  int64_t size_limit = -1;
  int64_t time_limit = -1;
  bool types_only = false;
  std::string filter;  // the search filter as BER
  std::vector<std::string> attributes;
  std::vector<ldap::Change> changes;
  std::string oid;  // extended request name
  std::string raw;  // the whole message as received
};

// Decodes one request message as the client sends them.
Result<LdapRequest> DecodeRequest(std::string_view message);

// Replies, for scripts (and tests) that send bytes by hand.
std::string ResultMessage(int message_id, int op, int code, std::string_view diagnostic = "",
                          std::string_view matched_dn = "");
std::string EntryMessage(int message_id, std::string_view dn, const std::vector<ldap::Attribute>& attributes);
std::string ReferenceMessage(int message_id, std::string_view url);
// The unsolicited notice (message ID 0) a server sends before it hangs up.
std::string NoticeOfDisconnection(int code = 52, std::string_view diagnostic = "server shutting down");

class FakeDirectory {
 public:
  // One connection, seen from the script answering one of its requests.
  class Session {
   public:
    // The result of the request being answered, in the reply type that
    // matches it (bind response for a bind, search done for a search...).
    void Reply(int code, std::string_view diagnostic = "", std::string_view matched_dn = "");
    // A search result entry for the request being answered.
    void Entry(std::string_view dn, const std::vector<ldap::Attribute>& attributes);
    void Send(std::string_view bytes);
    // Sends one byte a second (stops early when the directory shuts down).
    void Drip(std::string_view bytes);
    // Hangs up once the script returns.
    void Close() { closing_ = true; }
    // Whether the session is ending: Close was called, or a send failed
    // because the client went away. A script that streams without end stops
    // when this turns true.
    bool closed() const { return closing_; }
    // Answers a StartTLS request with success and runs the server handshake;
    // without an identity it refuses with code 52 instead.
    Status StartTLS();

   private:
    friend class FakeDirectory;
    Session(FakeDirectory& owner, int connection, Fd socket);
    Status Upgrade();

    FakeDirectory& owner_;
    int connection_;
    // The accepted socket, open for the whole session so that shutting it
    // down always reaches this connection; streams run over copies of it.
    Fd socket_;
    std::unique_ptr<net::Stream> stream_;
    bool encrypted_ = false;
    std::string server_name_;
    const LdapRequest* current_ = nullptr;
    bool closing_ = false;
  };

  using Script = std::function<void(const LdapRequest&, Session&)>;

  // `identity`: the certificate (and key) for TLS; without it there is no
  // TLS listener and StartTLS is refused.
  explicit FakeDirectory(Script script = nullptr, std::optional<KeyPair> identity = std::nullopt);
  ~FakeDirectory();
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  // The default answer: success of the matching kind; StartTLS upgrades.
  static void Answer(const LdapRequest& request, Session& session);

  void SetScript(Script script);
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string tls_address() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  std::vector<LdapRequest> requests() const;
  int connections() const;
  // Waits up to `limit` for the session of connection `connection` (1 for
  // the first) to end, the client having hung up or the script closed it;
  // every request it carried is then in requests(). False on timeout.
  bool AwaitSessionEnd(int connection, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void AcceptLoop(int listener, bool tls);
  void Serve(int connection, Fd socket, bool tls);
  void RunSession(Session& session);
  Script CurrentScript() const;
  // Sleeps up to `duration`; false when the directory is shutting down.
  bool Pause(std::chrono::milliseconds duration);

  std::optional<KeyPair> identity_;
  Fd listener_;
  Fd tls_listener_;
  Fd stop_read_;
  Fd stop_write_;
  int port_ = 0;
  int tls_port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<LdapRequest> requests_;
  std::vector<std::pair<int, int>> live_sockets_;  // connection, fd
  std::vector<int> ended_;                         // connections whose session is over
  std::condition_variable ended_cv_;
  int connections_ = 0;
  std::vector<std::thread> sessions_;
  std::vector<std::thread> listeners_;
};

}  // namespace zt::testing
