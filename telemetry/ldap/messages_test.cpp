// Requests as bytes, replies decoded and refused, and both round trips.
#include "telemetry/ldap/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/filter.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/hex_testing.hpp"
#include "tests/support/sanitizers.hpp"

namespace zt::ldap {
namespace {

using ::testing::HasSubstr;
using testing::Hex;
using testing::ToHex;

// Checks the client's LDAP encoding and decoding from three sides. Requests are first compared
// with literal octets, so a change in a tag, a length or the field order shows at once. Replies
// are then put together from BER pieces by small builders and given to DecodeReply, which must
// either fill a Reply or fail with an expected text, also when the decoded form outgrows a limit.
// The last group sends requests through the fake directory's decoder and the fake's replies
// through DecodeReply, so both sides must agree on one message.
TEST(EncodeRequest, KnownWireForms) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  } cases[] = {
      // The anonymous bind every LDAP trace starts with.
      {"empty bind", EncodeBindRequest(1, "", ""), Hex("30 0c 02 01 01 60 07 02 01 03 04 00 80 00")},
      {"simple bind", EncodeBindRequest(1, "cn=admin,o=acme", "secret"),
       Hex("30 21 02 01 01 60 1c 02 01 03 04 0f") + "cn=admin,o=acme" + Hex("80 06") + "secret"},
      {"StartTLS", EncodeStartTLSRequest(1), Hex("30 1d 02 01 01 77 18 80 16") + "1.3.6.1.4.1.1466.20037"},
      {"search", EncodeSearchRequest(2, {"o=acme", "(objectClass=SornServer)", {"networkAddress"}}).value(),
       Hex("30 49 02 01 02 63 44 04 06") + "o=acme" +
           // scope base, never deref, no size or time limit, types and values
           Hex("0a 01 00 0a 01 00 02 01 00 02 01 00 01 01 00") + Hex("a3 19 04 0b") + "objectClass" +
           Hex("04 0a") + "SornServer" + Hex("30 10 04 0e") + "networkAddress"},
      {"replace",
       EncodeModifyRequest(3, "o=acme", {{ModifyOp::kReplace, "telemetry-server-info", {"cn=srv1,o=acme"}}}),
       Hex("30 3f 02 01 03 66 3a 04 06") + "o=acme" + Hex("30 30 30 2e 0a 01 02 30 29 04 15") +
           "telemetry-server-info" + Hex("31 10 04 0e") + "cn=srv1,o=acme"},
      {"delete all values",
       EncodeModifyRequest(4, "o=acme", {{ModifyOp::kDelete, "telemetry-server-info", {}}}),
       Hex("30 2f 02 01 04 66 2a 04 06") + "o=acme" + Hex("30 20 30 1e 0a 01 01 30 19 04 15") +
           "telemetry-server-info" + Hex("31 00")},
      {"unbind", EncodeUnbindRequest(5), Hex("30 05 02 01 05 42 00")},
      {"large message ID", EncodeBindRequest(300, "", ""),
       Hex("30 0d 02 02 01 2c 60 07 02 01 03 04 00 80 00")},
  };
  // Both sides are turned into hex text so that a mismatch prints readable octets. The lengths can
  // be checked by hand: the empty bind holds 3 octets of message ID, 2 of operation header and 7
  // of body, so its outer length is 0c. Message ID 300 is 01 2c, one octet more, which makes it
  // 0d.
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.encoded), ToHex(c.expected)) << c.name;
}

TEST(EncodeRequest, SearchWithABadFilterIsAFilterCompileError) {
  // The filter lacks its closing parenthesis. The failure must come back as an error of the
  // encoder, with no request bytes produced.
  auto encoded = EncodeSearchRequest(1, {"o=acme", "(objectClass=x", {"a"}});
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().IsLdap(201));
}

TEST(EncodeRequest, LongValuesGetLongFormLengths) {
  // Two sizes exercise different length forms: 200 no longer fits the short form, which ends at
  // 127, and 70000 is more than two length octets can hold (65535).
  std::string dn(200, 'd');
  std::string encoded = EncodeModifyRequest(7, dn, {{ModifyOp::kReplace, "a", {std::string(70000, 'v')}}});
  EXPECT_TRUE(ber::CheckElement(encoded));
  // 83 is the long-form marker 80 plus 3, the number of length octets that follow. Only the outer
  // header is compared here; CheckElement above covers the elements inside.
  EXPECT_EQ(ToHex(encoded.substr(0, 2)), "30 83");
}

// Builders for replies, written out so that each test shows the structure.
std::string ResultBody(int code, std::string_view matched, std::string_view diagnostic) {
  // These are the three fields that open every LDAPResult, in their fixed order. They come without
  // an enclosing tag, so a test can pick the operation's tag and append optional fields such as a
  // referral or a response name.
  return ber::Enumerated(code) + ber::OctetString(matched) + ber::OctetString(diagnostic);
}
// Wraps an operation that is already encoded, along with any controls appended to it. The ID is 64
// bits wide so that tests can also write IDs the decoder must refuse, such as 2147483648. An empty
// `op` gives a message with nothing after its ID.
std::string Msg(int64_t id, std::string_view op) {
  return ber::Tlv(ber::kSequence, ber::Integer(id) + std::string(op));
}

// The tags are 0x60 (application class, constructed) plus the operation number, so 0x61, 0x65 and
// 0x67 must come back as operations 1, 5 and 7.
TEST(DecodeReply, ResultShapedReplies) {
  // The classic successful bind response.
  auto bind = DecodeReply(Hex("30 0c 02 01 01 61 07 0a 01 00 04 00 04 00"));
  ASSERT_TRUE(bind) << bind.error().text();
  EXPECT_EQ(bind->message_id, 1);
  EXPECT_EQ(bind->op, kBindResponse);
  EXPECT_EQ(bind->result.code, 0);

  auto refused =
      DecodeReply(Msg(2, ber::Tlv(0x61, ResultBody(49, "", "80090308: AcceptSecurityContext error"))));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result.code, 49);
  EXPECT_EQ(refused->result.diagnostic, "80090308: AcceptSecurityContext error");

  // The 0xa3 element after the diagnostic is where a referral goes. It must not make the decoder
  // fail, nor disturb the three fields before it.
  auto done = DecodeReply(Msg(5, ber::Tlv(0x65, ResultBody(32, "o=acme", "no such object") +
                                                    ber::Tlv(0xa3, ber::OctetString("ldap://elsewhere/")))));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->op, kSearchResultDone);
  EXPECT_EQ(done->result.code, 32);
  EXPECT_EQ(done->result.matched_dn, "o=acme");

  // This ID equals kMaxMessageId, the largest one accepted; the next higher value is among the
  // refused messages below.
  auto modify = DecodeReply(Msg(2147483647, ber::Tlv(0x67, ResultBody(17, "", "undefined attribute type"))));
  ASSERT_TRUE(modify);
  EXPECT_EQ(modify->message_id, 2147483647);
  EXPECT_EQ(modify->op, kModifyResponse);
  EXPECT_EQ(modify->result.code, 17);

  // Every length in four octets, as some servers write them.
  auto wide = DecodeReply(Hex("30 84 00 00 00 10 02 01 01 61 84 00 00 00 07 0a 01 00 04 00 04 00"));
  // 84 announces four length octets. The outer length 00 00 00 10 is 16: 3 octets of message ID, 6
  // of operation header and 7 of result. BER allows such leading zeros, so a decoder that insisted
  // on the shortest form would fail here.
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->op, kBindResponse);
}

TEST(DecodeReply, ExtendedResponsesAndTheNoticeOfDisconnection) {
  // 0x78 is 0x60 plus 24, the extended response, and 0x8a is context tag 10, which carries the
  // response name behind the three result fields.
  auto start_tls =
      DecodeReply(Msg(1, ber::Tlv(0x78, ResultBody(0, "", "") + ber::OctetString(kStartTLSOid, 0x8a))));
  ASSERT_TRUE(start_tls);
  EXPECT_EQ(start_tls->op, kExtendedResponse);
  EXPECT_EQ(start_tls->response_name, kStartTLSOid);
  EXPECT_FALSE(IsNoticeOfDisconnection(*start_tls));

  // The body is shared by two messages below that differ only in their message ID, which shows
  // that the name alone does not make a notice.
  std::string notice_body =
      ResultBody(52, "", "server shutting down") + ber::OctetString(kNoticeOfDisconnectionOid, 0x8a);
  auto notice = DecodeReply(Msg(0, ber::Tlv(0x78, notice_body)));
  ASSERT_TRUE(notice);
  EXPECT_TRUE(IsNoticeOfDisconnection(*notice));
  EXPECT_EQ(notice->result.code, 52);
  // The same notice under a real message ID is an ordinary extended response.
  EXPECT_FALSE(IsNoticeOfDisconnection(DecodeReply(Msg(3, ber::Tlv(0x78, notice_body))).value()));
}

TEST(DecodeReply, SearchEntriesKeepOrderAndBytes) {
  // The length is given because construction from a plain literal would stop at the first NUL. The
  // escape \000 takes exactly three octal digits, so the 3 after it is an ordinary character: 1,
  // NUL, 3, #, 16 characters of URL and a final NUL make 21.
  std::string value_with_nuls("1\0003#ldap://host1:389\0", 21);
  // The first attribute has two values, to show that their order is kept. The second has an empty
  // set and must still appear in the entry, with no values, rather than be dropped.
  std::string attributes =
      ber::Tlv(ber::kSequence,
               ber::OctetString("networkAddress") +
                   ber::Tlv(ber::kSet, ber::OctetString(value_with_nuls) + ber::OctetString("9#x"))) +
      ber::Tlv(ber::kSequence, ber::OctetString("cn") + ber::Tlv(ber::kSet, ""));
  auto entry = DecodeReply(
      Msg(2, ber::Tlv(0x64, ber::OctetString("cn=tsrv,o=acme") + ber::Tlv(ber::kSequence, attributes))));
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->op, kSearchResultEntry);
  EXPECT_EQ(entry->entry.dn, "cn=tsrv,o=acme");
  // A wrong count has to end the test here, since the lines below index the vector.
  ASSERT_EQ(entry->entry.attributes.size(), 2u);
  EXPECT_EQ(entry->entry.attributes[0].name, "networkAddress");
  EXPECT_THAT(entry->entry.attributes[0].values, ::testing::ElementsAre(value_with_nuls, "9#x"));
  EXPECT_EQ(entry->entry.attributes[1].name, "cn");
  EXPECT_TRUE(entry->entry.attributes[1].values.empty());
}

TEST(DecodeReply, OtherOperationsAndControlsPassThrough) {
  auto reference = DecodeReply(Msg(2, ber::Tlv(0x73, ber::OctetString("ldap://other/o=acme"))));
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->op, kSearchResultReference);
  // 0x42 has the constructed bit (0x20) clear. That is accepted for an operation known by its
  // number alone, whereas a result-shaped reply with a primitive tag, 0x41, is refused below.
  auto unknown = DecodeReply(Msg(9, ber::Tlv(0x42, "")));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->op, 2);
  // Controls are a [0] element that follows the operation inside the same message, so they are
  // appended to the operation and not to its body.
  std::string controls =
      ber::Tlv(0xa0, ber::Tlv(ber::kSequence, ber::OctetString("1.2.3") + ber::Boolean(true)));
  auto with_controls = DecodeReply(Msg(1, ber::Tlv(0x61, ResultBody(0, "", "")) + controls));
  ASSERT_TRUE(with_controls) << with_controls.error().text();
  EXPECT_EQ(with_controls->result.code, 0);
}

// Builds from the inside out, each round wrapping what exists so far: Deep(1) is 30 00 and Deep(2)
// is 30 02 30 00. The elements are well formed, so only their depth can be the reason for a
// refusal.
std::string Deep(int levels) {
  std::string inner;
  for (int i = 0; i < levels; ++i) inner = ber::Tlv(ber::kSequence, inner);
  return inner;
}

TEST(DecodeReply, RefusesMalformedMessages) {
  // A valid operation, so that the cases using it fail for the fault they add around it and not
  // for the operation itself.
  std::string ok_bind = ber::Tlv(0x61, ResultBody(0, "", ""));
  struct Case {
    const char* name;
    std::string data;
    // A part of the expected error text. Identifiers appear there in decimal: 48 is a sequence
    // (0x30), 49 a set (0x31), 2 an integer, 4 an octet string and 10 an enumerated.
    const char* error;
  } cases[] = {
      {"empty", "", "truncated"},
      {"not a sequence", ber::Tlv(ber::kSet, ber::Integer(1) + ok_bind), "expected identifier 48"},
      {"no message ID", ber::Tlv(ber::kSequence, ok_bind), "expected identifier 2"},
      {"negative message ID", Msg(-1, ok_bind), "out of range"},
      {"message ID too large", Msg(2147483648, ok_bind), "out of range"},
      {"no operation", Msg(1, ""), "truncated"},
      {"operation not an application tag", Msg(1, ber::OctetString("x")), "not an application"},
      {"primitive result", Msg(1, ber::Tlv(0x41, "")), "not constructed"},
      {"result code as integer",
       Msg(1, ber::Tlv(0x61, ber::Integer(0) + ber::OctetString("") + ber::OctetString(""))),
       "expected identifier 10"},
      {"result code out of range", Msg(1, ber::Tlv(0x61, ResultBody(256, "", ""))), "result code 256"},
      {"negative result code", Msg(1, ber::Tlv(0x61, ResultBody(-1, "", ""))), "result code -1"},
      {"missing diagnostic", Msg(1, ber::Tlv(0x61, ber::Enumerated(0) + ber::OctetString(""))), "truncated"},
      {"truncated", Hex("30 0c 02 01 01 61 07 0a 01 00 04 00 04"), "exceeds"},
      {"bytes after the message", Hex("30 0c 02 01 01 61 07 0a 01 00 04 00 04 00 00"), "after the element"},
      {"inner length past its parent", Hex("30 0c 02 01 01 61 07 0a 01 00 04 09 04 00"), "exceeds"},
      {"entry values not a set",
       Msg(2, ber::Tlv(0x64, ber::OctetString("cn=x") +
                                 ber::Tlv(ber::kSequence,
                                          ber::Tlv(ber::kSequence,
                                                   ber::OctetString("a") + ber::Tlv(ber::kSequence, ""))))),
       "expected identifier 49"},
      {"entry with a stray element",
       Msg(2,
           ber::Tlv(0x64, ber::OctetString("cn=x") + ber::Tlv(ber::kSequence, "") + ber::OctetString("y"))),
       "after entry"},
      {"entry value not a string",
       Msg(2,
           ber::Tlv(0x64, ber::OctetString("cn=x") +
                              ber::Tlv(ber::kSequence,
                                       ber::Tlv(ber::kSequence, ber::OctetString("a") +
                                                                    ber::Tlv(ber::kSet, ber::Integer(1)))))),
       "expected identifier 4"},
      {"controls nested too deep", Msg(1, ok_bind + ber::Tlv(0xa0, Deep(70))), "nesting"},
  };
  for (const auto& c : cases) {
    auto reply = DecodeReply(c.data);
    // A message that is wrongly accepted ends the test, because there would be no error to read on
    // the next line. A wrong text is only recorded, and the remaining cases still run.
    ASSERT_FALSE(reply) << c.name;
    EXPECT_THAT(reply.error().text(), HasSubstr(c.error)) << c.name;
  }
}

// --- What a reply costs once decoded ---

// An entry of `count` values, each `value` (the list written out once).
std::string EntryOf(size_t count, std::string_view value = "", size_t attributes = 1) {
  std::string values;
  // Encoded once and then repeated; with the reserve below, the list of two million values is
  // built without regrowing the string.
  const std::string one = ber::OctetString(value);
  values.reserve(count * one.size());
  for (size_t i = 0; i < count; ++i) values += one;
  // Each attribute has the same name and values, so `attributes` multiplies the whole list. With a
  // count of 0 the set is empty and an attribute takes just 7 octets on the wire.
  std::string attribute = ber::Tlv(ber::kSequence, ber::OctetString("a") + ber::Tlv(ber::kSet, values));
  std::string list;
  for (size_t i = 0; i < attributes; ++i) list += attribute;
  return Msg(2, ber::Tlv(0x64, ber::OctetString("cn=x") + ber::Tlv(ber::kSequence, list)));
}

// mallinfo2 reports on glibc's allocator, which the sanitizers replace: the
// heap figures exist only in a plain build, so only a plain build has this
// test (the sanitized suite runs every other case).
#if !ZT_SANITIZED_BUILD
// The heap in use, as glibc's allocator counts it.
size_t HeapInUse() {
  // Large blocks are mapped separately and counted in hblkhd, not in uordblks. Without the sum, a
  // big value or vector buffer could go unnoticed.
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Holds the decoder's own charge against the allocator's figures, from both sides: too low a
// charge would let a reply use more memory than its limit, too high a one would refuse harmless
// replies.
TEST(DecodeReply, ChargesAtLeastWhatTheReplyHoldsOnTheHeap) {
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"bind result with a long diagnostic",
       Msg(1, ber::Tlv(0x61, ResultBody(49, "o=acme", std::string(3000, 'd'))))},
      {"values of every length around the in-place limit",
       zt::testing::EntryMessage(2, std::string(40, 'n'),
                                 {{"networkAddress",
                                   {"", "9#x", std::string(15, 'v'), std::string(16, 'v'),
                                    std::string(100, 'v'), std::string(5000, 'v')}}})},
      {"a thousand empty values", EntryOf(1000)},
      {"a thousand values of 17 bytes", EntryOf(1000, std::string(17, 'v'))},
      {"three hundred attributes of one value", EntryOf(1, "9#x", 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read after the message and the trace text exist, so that the difference taken below covers
    // what the decoded reply holds and not the test's own strings.
    size_t before = HeapInUse();
    auto reply = DecodeReply(c.message);
    size_t held = HeapInUse() - before;
    ASSERT_TRUE(reply) << reply.error().text();
    // The Reply itself is charged as well; here it lives on the stack.
    EXPECT_LE(held + sizeof(Reply), reply->decoded_size);
    // Generous, yet not absurdly so.
    EXPECT_LE(reply->decoded_size, 2 * held + sizeof(Reply) + 64);
  }
}
#endif  // !ZT_SANITIZED_BUILD

// The limit is on decoded size, not wire size. With 32-byte string objects, as in 64-bit
// libstdc++, two million empty values need 64,000,000 bytes, far above 16,777,216. Half a million
// values of 14 bytes need 16,000,000 and fit, as text that short stays inside the object.
TEST(DecodeReply, RefusesWhatWouldDecodeBeyondItsLimit) {
  constexpr size_t kLimit = kMaxDecodedReplySize;
  struct Case {
    const char* name;
    std::string message;
    size_t limit;
    bool accepted;
  } cases[] = {
      // Four megabytes on the wire, two million string objects once decoded.
      {"two million empty values", EntryOf(2'000'000), kLimit, false},
      {"a million attributes without values", EntryOf(0, "", 1'000'000), kLimit, false},
      {"one value as long as a message may be", EntryOf(1, std::string(ber::kMaxMessageSize - 64, 'v')),
       kLimit, true},
      {"half a million values of 14 bytes", EntryOf(500'000, std::string(14, 'v')), kLimit, true},
      {"a diagnostic under a small limit", Msg(1, ber::Tlv(0x61, ResultBody(1, "", std::string(1000, 'd')))),
       1000, false},
      {"the same diagnostic under a larger one",
       Msg(1, ber::Tlv(0x61, ResultBody(1, "", std::string(1000, 'd')))), 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that no case is larger than a message may be, so a refusal can only be about the
    // decoded size.
    ASSERT_LE(c.message.size(), ber::kMaxMessageSize);
    auto reply = DecodeReply(c.message, c.limit);
    if (c.accepted) {
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_LE(reply->decoded_size, c.limit);
      // A lower bound as well, so that a decoder which forgot to charge for the contents would not
      // pass merely by staying under the limit.
      EXPECT_GE(reply->decoded_size, c.message.size() / 2);
      continue;
    }
    ASSERT_FALSE(reply);
    // The refusal must carry code 4, and the text must name the limit the caller passed, not the
    // default one.
    EXPECT_TRUE(reply.error().IsLdap(4));
    EXPECT_EQ(reply.error().text(),
              R"(LDAP Result Code 4 "Size Limit Exceeded": ldap: reply decodes to more than )" +
                  std::to_string(c.limit) + " bytes");
  }
}

}  // namespace
}  // namespace zt::ldap

namespace zt::ldap {
namespace {

// The fake directory decodes what the client encodes, field by field.
TEST(RoundTrip, RequestsDecodeToWhatWasEncoded) {
  // The password contains a NUL and is built with its length, so the test notices if either side
  // treats it as a C string and cuts it to one character.
  auto bind = zt::testing::DecodeRequest(EncodeBindRequest(5, "cn=admin,o=acme", std::string("p\0w", 3)));
  ASSERT_TRUE(bind) << bind.error().text();
  EXPECT_EQ(bind->message_id, 5);
  EXPECT_EQ(bind->op, kBindRequest);
  EXPECT_EQ(bind->version, 3);
  EXPECT_EQ(bind->dn, "cn=admin,o=acme");
  EXPECT_EQ(bind->password, std::string("p\0w", 3));

  SearchRequest search{"ou=servers,o=acme",
                       "(|(objectClass=Organization)(objectClass=Domain))",
                       {"telemetry-server-info", "cn"}};
  auto searched = zt::testing::DecodeRequest(EncodeSearchRequest(6, search).value());
  ASSERT_TRUE(searched) << searched.error().text();
  EXPECT_EQ(searched->op, kSearchRequest);
  EXPECT_EQ(searched->dn, search.base);
  EXPECT_EQ(searched->scope, 0);
  EXPECT_EQ(searched->deref_aliases, 0);
  EXPECT_EQ(searched->size_limit, 0);
  EXPECT_EQ(searched->time_limit, 0);
  EXPECT_FALSE(searched->types_only);
  // Compares with CompileFilter's own output, so this shows that the filter is embedded unchanged,
  // not that it is compiled correctly. The literal octets of a simple filter are pinned in
  // KnownWireForms.
  EXPECT_EQ(searched->filter, CompileFilter(search.filter).value());
  EXPECT_EQ(searched->attributes, search.attributes);

  // Covers one value, none and several in a single request, so that a value assigned to the wrong
  // change or a lost empty set would show.
  std::vector<Change> changes{{ModifyOp::kReplace, "telemetry-server-info", {"cn=srv1,o=acme"}},
                              {ModifyOp::kDelete, "description", {}},
                              {ModifyOp::kReplace, "cn", {"a", "b"}}};
  auto modified = zt::testing::DecodeRequest(EncodeModifyRequest(7, "o=acme", changes));
  ASSERT_TRUE(modified) << modified.error().text();
  EXPECT_EQ(modified->op, kModifyRequest);
  EXPECT_EQ(modified->dn, "o=acme");
  ASSERT_EQ(modified->changes.size(), changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(modified->changes[i].op, changes[i].op);
    EXPECT_EQ(modified->changes[i].attribute, changes[i].attribute);
    EXPECT_EQ(modified->changes[i].values, changes[i].values);
  }

  auto start_tls = zt::testing::DecodeRequest(EncodeStartTLSRequest(8));
  ASSERT_TRUE(start_tls);
  EXPECT_EQ(start_tls->op, kExtendedRequest);
  EXPECT_EQ(start_tls->oid, kStartTLSOid);
}

TEST(RoundTrip, RepliesDecodeToWhatWasEncoded) {
  // The same result goes out under four operation numbers, since they share one body layout and
  // differ in the tag.
  for (int op : {kBindResponse, kSearchResultDone, kModifyResponse, kExtendedResponse}) {
    auto reply = DecodeReply(zt::testing::ResultMessage(42, op, 53, "unwilling", "o=acme"));
    ASSERT_TRUE(reply) << op << ": " << reply.error().text();
    EXPECT_EQ(reply->message_id, 42);
    EXPECT_EQ(reply->op, op);
    EXPECT_EQ(reply->result.code, 53);
    EXPECT_EQ(reply->result.diagnostic, "unwilling");
    EXPECT_EQ(reply->result.matched_dn, "o=acme");
  }
  // The value of 300 octets needs a long-form length (82 01 2c), as do the elements that enclose
  // it, while the short values beside it keep the one-octet form.
  std::vector<Attribute> attributes{{"networkAddress", {"13#ldap://10.1.2.3:389", std::string(300, 'x')}},
                                    {"cn", {"tsrv"}}};
  auto entry = DecodeReply(zt::testing::EntryMessage(3, "cn=tsrv,o=acme", attributes));
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->entry.dn, "cn=tsrv,o=acme");
  ASSERT_EQ(entry->entry.attributes.size(), 2u);
  for (size_t i = 0; i < attributes.size(); ++i) {
    EXPECT_EQ(entry->entry.attributes[i].name, attributes[i].name);
    EXPECT_EQ(entry->entry.attributes[i].values, attributes[i].values);
  }
  EXPECT_TRUE(IsNoticeOfDisconnection(DecodeReply(zt::testing::NoticeOfDisconnection()).value()));
}

}  // namespace
}  // namespace zt::ldap
