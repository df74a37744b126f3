// A small LDAP v3 client: simple bind, base-object search, modify,
// StartTLS, unbind. Searches may be sent several at once and awaited later;
// everything else waits for its reply. Every network step has a time limit.
// Failures are LDAP errors ("LDAP Result Code %d %q: %s") or the two plain
// client failures. Knows byte streams, never file paths.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/base/error.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/net/stream.hpp"
#include "telemetry/tls/client.hpp"

namespace zt::ldap {

// Time limits of one connection. The shipped program uses the defaults;
// tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{60'000};    // TCP connect, name resolution included
  std::chrono::milliseconds handshake{60'000};  // TLS handshake
  std::chrono::milliseconds response{60'000};   // wait for each LDAP response
  // A connect still under way this long is told to the owner (`connecting`
  // of Dial and DialTLS): a person may be waiting on it.
  std::chrono::milliseconds slow_connect{2'000};
};

// What a connection tells its owner besides the answers to its requests: a
// message from the server that answers no request ("Received unexpected
// message 7, false"), a reply of the wrong kind to a modify ("Unexpected
// Response: 1"), a failure to close the socket when asked to close. The
// client writes no log of its own; the owner decides where these go.
using NoticeFn = std::function<void(std::string_view text)>;

// The interface the directory package speaks through; the connection made
// by Dial and DialTLS is its one implementation here.
class Conn {
 public:
  virtual ~Conn() = default;

  // Sends the StartTLS extended request and, when the server agrees, runs the
  // TLS handshake on the same socket.
  // Bytes that arrive with the server's agreement, before the handshake,
  // were sent in the clear and could come from anyone on the path: the
  // upgrade fails and the connection is closed.
  virtual Status StartTLS(const tls::Settings& settings) = 0;
  // A simple bind; refused before anything is sent when the password is
  // empty or the connection is not encrypted: a simple bind carries the
  // password as it is. Waits for its
  // reply before anything else can be sent: no request goes out while a bind
  // is outstanding.
  virtual Status Bind(std::string_view user_dn, std::string_view password) = 0;
  // The entries of a successful search, in the order received; references
  // are ignored; the final result code decides. SendSearch and WaitSearch
  // in one.
  virtual Result<std::vector<Entry>> Search(const SearchRequest& request) = 0;

  // Sends a search without waiting for its answer and returns its message
  // ID. Its response time limit runs from now. The searches sent this way go
  // out together, in one write, when the first reply is awaited.
  virtual Result<int> SendSearch(const SearchRequest& request) = 0;
  // The answer to the search sent as `id`, as Search gives it. Replies that
  // arrive meanwhile for other outstanding requests are kept for them.
  virtual Result<std::vector<Entry>> WaitSearch(int id) = 0;
  // The caller will not wait for `id`: what came for it is freed, and what
  // still comes is dropped without a log line, for it answers a request made
  // here. Nothing is sent: the session's end tells the server.
  virtual void Discard(int id) = 0;

  virtual Status Modify(std::string_view dn, const std::vector<Change>& changes) = 0;
  // Ends the session: on a connection still in good order an unbind request
  // first (no reply comes; written within a short limit, never waited on),
  // then the close. Every outstanding request is over. The connections made
  // below do the same when destroyed.
  virtual Status Close() = 0;
};

// What a stream handed to ConnOver carries: bytes in the clear, or a channel
// that is encrypted and whose peer was verified.
enum class Channel { kPlain, kEncrypted };

// Speaks LDAP over `stream`, which it owns, taking the stream for what
// `channel` says it is: a simple bind goes out only over an encrypted
// channel, and StartTLS only over a plain one, whose connection it then
// upgrades. Dial and DialTLS make their streams and hand them over here;
// any other byte stream serves as well.
std::unique_ptr<Conn> ConnOver(std::unique_ptr<net::Stream> stream, Channel channel,
                               const Limits& limits = {}, NoticeFn notice = {});

// Connects over TCP to `address` ("host:port", "[v6]:port"; an empty host is
// the local machine) and speaks LDAP in the clear until StartTLS.
// `connecting`, if given, is called once with the address when the connect
// has taken limits.slow_connect and is still under way.
Result<std::unique_ptr<Conn>> Dial(std::string_view address, const Limits& limits = {}, NoticeFn notice = {},
                                   const NoticeFn& connecting = {});

// Connects and runs the TLS handshake before the first LDAP byte;
// `connecting` as for Dial.
Result<std::unique_ptr<Conn>> DialTLS(std::string_view address, const tls::Settings& settings,
                                      const Limits& limits = {}, NoticeFn notice = {},
                                      const NoticeFn& connecting = {});

}  // namespace zt::ldap
