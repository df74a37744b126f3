// LDAP messages (RFC 4511): the requests this client sends, built as bytes,
// and the replies it reads, decoded from one complete message. Knows nothing
// of connections; conn.cpp pairs requests with replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/base/error.hpp"

namespace zt::ldap {

struct Attribute {
  std::string name;
  std::vector<std::string> values;
};

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;
};

// A base-object search: aliases never dereferenced, no size or time limit,
// types and values, no controls.
struct SearchRequest {
  std::string base;
  std::string filter;
  std::vector<std::string> attributes;
};

// The operations of a modify the directory package makes, with their
// protocol values (add, 0, is one it never needs).
enum class ModifyOp { kDelete = 1, kReplace = 2 };

struct Change {
  ModifyOp op;
  std::string attribute;
  std::vector<std::string> values;
};

// Protocol operation numbers, the low bits of each [APPLICATION n] tag.
enum ProtocolOp : int {
  kBindRequest = 0,
  kBindResponse = 1,
  kUnbindRequest = 2,
  kSearchRequest = 3,
  kSearchResultEntry = 4,
  kSearchResultDone = 5,
  kModifyRequest = 6,
  kModifyResponse = 7,
  kAddResponse = 9,
  kDelResponse = 11,
  kModifyDNResponse = 13,
  kCompareResponse = 15,
  kSearchResultReference = 19,
  kExtendedRequest = 23,
  kExtendedResponse = 24,
};

inline constexpr std::string_view kStartTLSOid = "1.3.6.1.4.1.1466.20037";
inline constexpr std::string_view kNoticeOfDisconnectionOid = "1.3.6.1.4.1.1466.20036";
// Message ID 0 is reserved for unsolicited notifications.
inline constexpr int kUnsolicitedMessageId = 0;
inline constexpr int64_t kMaxMessageId = 2147483647;

std::string EncodeBindRequest(int message_id, std::string_view dn, std::string_view password);
// Fails with the filter's compile error (code 201).
Result<std::string> EncodeSearchRequest(int message_id, const SearchRequest& request);
std::string EncodeModifyRequest(int message_id, std::string_view dn, const std::vector<Change>& changes);
std::string EncodeStartTLSRequest(int message_id);
// [APPLICATION 2] NULL: the end of the session; the server sends no reply.
std::string EncodeUnbindRequest(int message_id);

// What a reply may cost once decoded, unless the caller sets its own limit:
// twice the largest message, so that any message of sane values fits, while
// one of millions of tiny values, which would become millions of string
// objects, is refused before it is built.
inline constexpr size_t kMaxDecodedReplySize = 16 * 1024 * 1024;

struct LdapResult {
  int code = 0;
  std::string matched_dn;
  std::string diagnostic;
};

// One reply as far as this client cares: result-shaped replies carry
// `result` (and, for extended responses, `response_name`), entries carry
// `entry`; any other operation is recognised by its number alone.
struct Reply {
  int message_id = 0;
  int op = 0;
  LdapResult result;
  std::string response_name;
  Entry entry;
  // What this reply holds in memory, as the decoder charged it: the Reply
  // itself, each string's bytes plus its object (and, once it leaves the
  // object, the allocator's overhead), each attribute's object, each
  // vector's buffer. Never less than the memory really used.
  size_t decoded_size = 0;
};

// Decodes exactly one LDAPMessage. The whole message is first checked as
// BER (lengths, nesting) before any field is read. Each list of values or
// attributes is counted and charged before it is allocated, and decoding
// stops once the charges pass `max_decoded_size`: that failure is an LDAP
// error with code 4, "Size Limit Exceeded". Other errors are plain texts
// naming the first fault.
Result<Reply> DecodeReply(std::string_view message, size_t max_decoded_size = kMaxDecodedReplySize);

bool IsResultOp(int op);
bool IsNoticeOfDisconnection(const Reply& reply);

}  // namespace zt::ldap
