// The LDAP connection: requests and replies over loopback and over streams
// in memory, the caps and time limits, broken replies and streams, dialling,
// and StartTLS and TLS against the fake directory and servers made by hand.
#include "telemetry/ldap/conn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "telemetry/base/fd.hpp"
#include "telemetry/base/log.hpp"
#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/net/tcp.hpp"
#include "telemetry/tls/handles.hpp"
#include "telemetry/tls/trust_pool.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/hex_testing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_certs.hpp"
#include "tests/support/tls_server.hpp"

namespace zt::ldap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zt::testing::FakeDirectory;
using zt::testing::LdapRequest;
using zt::testing::LogCapture;
using Session = FakeDirectory::Session;
using namespace std::chrono_literals;

// Given to the tests that mean to run into a time limit: the response limit, the connect limit or
// the handshake limit. It is a fiftieth of kHangBound, so a slow machine does not turn an expected
// timeout into a failure.
constexpr std::chrono::milliseconds kShortLimit{200};
// Generous bound for operations cut off by kShortLimit: only a hang fails it.
constexpr auto kHangBound = 10s;

// Tests that send this request expect it to reach the directory and succeed, so the doubled
// parentheses around the filter have to be accepted by the encoder. The fields are, in order, the
// base, the filter and the requested attributes.
const SearchRequest kServerSearch{"cn=tsrv,o=acme", "((objectClass=SornServer))", {"networkAddress"}};

// The directory package logs what a connection tells it; so do these tests,
// to read it back with a LogCapture.
const NoticeFn kToLog = [](std::string_view text) { log::Write(text); };

// The mechanics of requests and replies are tested over loopback in the
// clear, binds included: the socket's stream is handed over as an encrypted
// channel, which lifts only the refusal of a plain bind (tested on its own).
// StartTLS wants the plain channel that Dial makes.
std::unique_ptr<Conn> MustDial(const std::string& address, const Limits& limits = {},
                               Channel channel = Channel::kEncrypted) {
  // The connect deadline is a point in time, fixed here from the limit. A failed connect is
  // recorded with EXPECT, because ASSERT can only be used in a function returning void; the helper
  // then returns null, and each caller has to check for that before using the connection.
  auto socket = net::DialTCP(address, net::Clock::now() + limits.connect);
  EXPECT_TRUE(socket) << socket.error().text();
  if (!socket) return nullptr;
  // The stream takes over the socket and the connection takes over the stream, so closing the
  // connection ends everything. Notices go to the log, which is where the tests with a LogCapture
  // look for them.
  return ConnOver(net::NewSocketStream(std::move(*socket)), channel, limits, kToLog);
}

// --- Requests and results over a plain connection ---

TEST(Conn, BindSucceedsAndSendsTheCredentials) {
  // Without a script the directory gives its standard answers. It is declared before the
  // connection here and in the tests below, so the connection is destroyed first and its closing
  // unbind still finds a server.
  FakeDirectory directory;
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].op, kBindRequest);
  EXPECT_EQ(requests[0].version, 3);
  EXPECT_EQ(requests[0].dn, "cn=admin,o=acme");
  EXPECT_EQ(requests[0].password, "secret");
  // The channel label passed by MustDial changes what the client permits, not what travels: the
  // socket carries plain bytes, and the directory sees them as such.
  EXPECT_FALSE(requests[0].encrypted);
}

// The error text is put together from three parts: the number sent by the server, the client's own
// name for that number in quotes, and the server's diagnostic after the colon. The number stays
// available on its own through IsLdap, so callers need not parse the text.
TEST(Conn, RefusedBindCarriesCodeNameAndDiagnostic) {
  FakeDirectory directory([](const LdapRequest&, Session& s) { s.Reply(49, "invalid password"); });
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  auto bound = conn->Bind("cn=admin,o=acme", "wrong");
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().IsLdap(49));
  EXPECT_EQ(bound.error().text(), R"(LDAP Result Code 49 "Invalid Credentials": invalid password)");
}

// The refusal is made by the client, so the error is of the plain kind and has no LDAP result
// code. The directory must end up with a single request, the second bind.
TEST(Conn, EmptyPasswordIsRefusedWithoutSendingAnything) {
  FakeDirectory directory;
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  auto bound = conn->Bind("cn=admin,o=acme", "");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, Error::Kind::kPlain);
  EXPECT_EQ(bound.error().text(), "ldap: empty password not allowed by the client");
  // A later request still goes out as message 1: nothing was consumed.
  ASSERT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message_id, 1);
}

// Compares whole messages byte by byte, message IDs included, so the four requests must go out in
// this order on a fresh connection to carry the IDs 1 to 4. Both sides are turned into hex first,
// which keeps a mismatch readable.
TEST(Conn, RequestsOnTheWireAreExactlyTheProtocolEncoding) {
  using testing::Hex;
  using testing::ToHex;
  FakeDirectory directory;
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
  ASSERT_TRUE(conn->Search({"o=acme", "(objectClass=SornServer)", {"networkAddress"}}));
  ASSERT_TRUE(conn->Modify("o=acme", {{ModifyOp::kReplace, "telemetry-server-info", {"cn=srv1,o=acme"}}}));
  ASSERT_TRUE(conn->Modify("o=acme", {{ModifyOp::kDelete, "telemetry-server-info", {}}}));
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Each length byte counts what follows it, so changing a name means recomputing every length
  // around it. In the bind, the version takes 3 bytes, the DN 2 + 15 and the password 2 + 6,
  // together 28 or 0x1c; with the 3 bytes of the message ID and the 2 of the operation header the
  // outer length is 33 or 0x21. The last message ends in an empty value set (31 00), which in a
  // delete means the whole attribute.
  std::string expected[] = {
      Hex("30 21 02 01 01 60 1c 02 01 03 04 0f") + "cn=admin,o=acme" + Hex("80 06") + "secret",
      Hex("30 49 02 01 02 63 44 04 06") + "o=acme" + Hex("0a 01 00 0a 01 00 02 01 00 02 01 00 01 01 00") +
          Hex("a3 19 04 0b") + "objectClass" + Hex("04 0a") + "SornServer" + Hex("30 10 04 0e") +
          "networkAddress",
      Hex("30 3f 02 01 03 66 3a 04 06") + "o=acme" + Hex("30 30 30 2e 0a 01 02 30 29 04 15") +
          "telemetry-server-info" + Hex("31 10 04 0e") + "cn=srv1,o=acme",
      Hex("30 2f 02 01 04 66 2a 04 06") + "o=acme" + Hex("30 20 30 1e 0a 01 01 30 19 04 15") +
          "telemetry-server-info" + Hex("31 00"),
  };
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ToHex(requests[i].raw), ToHex(expected[i])) << "request " << i + 1;
}

TEST(Conn, SearchReturnsEntriesInOrderAndIgnoresReferences) {
  FakeDirectory directory([](const LdapRequest& r, Session& s) {
    if (r.op != kSearchRequest) return FakeDirectory::Answer(r, s);
    // The first value contains NUL bytes, so its length has to be given: 17 counts the NUL after
    // the 1 and the one at the end, and without it the string would stop after one byte. The octal
    // escape takes at most three digits, so the 3 behind \000 is a character of its own.
    s.Entry("cn=tsrv,o=acme", {{"networkAddress", {std::string("1\0003#ldap://h:389\0", 17), "9#x"}}});
    // Sent between the two entries, so a client that took a reference for an entry, or for the end
    // of the search, would return the wrong number of entries.
    s.Send(zt::testing::ReferenceMessage(r.message_id, "ldap://elsewhere/o=acme"));
    s.Entry("cn=other,o=acme", {});
    s.Reply(0);
  });
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  auto entries = conn->Search(kServerSearch);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].dn, "cn=tsrv,o=acme");
  ASSERT_EQ((*entries)[0].attributes.size(), 1u);
  EXPECT_EQ((*entries)[0].attributes[0].name, "networkAddress");
  EXPECT_THAT((*entries)[0].attributes[0].values,
              ElementsAre(std::string("1\0003#ldap://h:389\0", 17), "9#x"));
  EXPECT_EQ((*entries)[1].dn, "cn=other,o=acme");
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dn, "cn=tsrv,o=acme");
  // Scope 0 is the base object alone and alias mode 0 follows no aliases. Zero in the two limits
  // asks the server for none, so the bounds on a search are the client's own.
  EXPECT_EQ(requests[0].scope, 0);
  EXPECT_EQ(requests[0].deref_aliases, 0);
  EXPECT_EQ(requests[0].size_limit, 0);
  EXPECT_EQ(requests[0].time_limit, 0);
  EXPECT_FALSE(requests[0].types_only);
  EXPECT_THAT(requests[0].attributes, ElementsAre("networkAddress"));
}

// The entry arrives intact before the failing result, yet the caller gets only the error: a Result
// holds either entries or an error, so partial answers are dropped. The last argument of the reply
// does not appear in the expected text; the diagnostic does.
TEST(Conn, SearchFailsWithItsFinalCodeEvenAfterEntries) {
  FakeDirectory directory([](const LdapRequest& r, Session& s) {
    s.Entry(r.dn, {{"telemetry-server-info", {"cn=tsrv,o=acme"}}});
    s.Reply(32, "no such object", "o=acme");
  });
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  auto entries = conn->Search(kServerSearch);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().text(), R"(LDAP Result Code 32 "No Such Object": no such object)");
}

TEST(Conn, SearchWithABadFilterSendsNothing) {
  FakeDirectory directory;
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  // The asterisk makes this a substring match, which the client's filter encoder rejects. The code
  // 201 is therefore produced locally, and the bind that follows still gets message ID 1, which
  // shows that encoding comes before an ID is used up.
  auto entries = conn->Search({"o=acme", "(objectClass=Sorn*)", {"cn"}});
  ASSERT_FALSE(entries);
  EXPECT_TRUE(entries.error().IsLdap(201));
  ASSERT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
  ASSERT_EQ(directory.requests().size(), 1u);
  EXPECT_EQ(directory.requests()[0].message_id, 1);
}

TEST(Conn, ModifyReportsEachResultOnTheSameConnection) {
  // The directory answers 17 while the schema has not replicated yet.
  std::atomic<int> modifies = 0;
  // The script runs while the test thread is blocked inside Modify, so the counter they share is
  // atomic. The first two modifies count to 1 and 2 and are answered with 17; the third counts to
  // 3 and succeeds.
  FakeDirectory directory([&](const LdapRequest& r, Session& s) {
    if (r.op != kModifyRequest) return FakeDirectory::Answer(r, s);
    if (++modifies <= 2) return s.Reply(17, "telemetry-server-info: attribute type undefined");
    s.Reply(0);
  });
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  std::vector<Change> change{{ModifyOp::kReplace, "telemetry-server-info", {"cn=srv1,o=acme"}}};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto modified = conn->Modify("o=acme", change);
    ASSERT_FALSE(modified);
    EXPECT_TRUE(modified.error().IsLdap(17));
    EXPECT_EQ(
        modified.error().text(),
        R"(LDAP Result Code 17 "Undefined Attribute Type": telemetry-server-info: attribute type undefined)");
  }
  EXPECT_TRUE(conn->Modify("o=acme", change));
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.connection, 1);
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].op, ModifyOp::kReplace);
    EXPECT_EQ(r.changes[0].attribute, "telemetry-server-info");
    EXPECT_THAT(r.changes[0].values, ElementsAre("cn=srv1,o=acme"));
  }
  // A refused request uses up its message ID like any other. The IDs 1, 2, 3 on connection 1 also
  // show that the client neither reconnected nor repeated a request by itself.
  EXPECT_THAT(std::vector<int>({requests[0].message_id, requests[1].message_id, requests[2].message_id}),
              ElementsAre(1, 2, 3));
}

// The reply has the right message ID but the wrong operation, so it is matched to the modify and
// then rejected: its success code 0 must not count. The 1 in the notice is the operation number of
// a bind response, and the caller sees the client's own code 205.
TEST(Conn, ModifyAnsweredByAnotherKindOfReplyIsLoggedAndFails) {
  LogCapture log;
  FakeDirectory directory([](const LdapRequest& r, Session& s) {
    s.Send(zt::testing::ResultMessage(r.message_id, kBindResponse, 0));
  });
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  auto modified = conn->Modify("o=acme", {{ModifyOp::kDelete, "telemetry-server-info", {}}});
  ASSERT_FALSE(modified);
  EXPECT_TRUE(modified.error().IsLdap(205));
  EXPECT_THAT(log.Lines(), ElementsAre("Unexpected Response: 1"));
}

// --- Messages that answer no request ---

TEST(Conn, MessageWithAnUnknownIdIsLoggedAndTheRealReplyAccepted) {
  LogCapture log;
  // The bind is message 1, so the stray one gets the ID 1 + 6 = 7, the number in the expected
  // notice. It is a bind response with a failing code on purpose: if the client matched replies by
  // kind instead of by ID, this bind would fail with 49.
  FakeDirectory directory([](const LdapRequest& r, Session& s) {
    s.Send(zt::testing::ResultMessage(r.message_id + 6, kBindResponse, 49, "not for you"));
    s.Reply(0);
  });
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
  EXPECT_THAT(log.Lines(), ElementsAre("Received unexpected message 7, false"));
}

TEST(Conn, NoticeOfDisconnectionClosesTheConnection) {
  LogCapture log;
  FakeDirectory directory(
      [](const LdapRequest&, Session& s) { s.Send(zt::testing::NoticeOfDisconnection()); });
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  // Message ID 0 belongs to no request; the server uses it for messages it sends of its own
  // accord. The waiting bind fails with "response channel closed", while a request made afterwards
  // gets "connection closed" without being sent, so the directory has still seen one request at
  // the end.
  auto bound = conn->Bind("cn=admin,o=acme", "secret");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), R"(LDAP Result Code 200 "Network Error": ldap: response channel closed)");
  EXPECT_THAT(log.Lines(), ElementsAre("Received unexpected message 0, true"));
  auto again = conn->Search(kServerSearch);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
  EXPECT_EQ(directory.requests().size(), 1u);
}

// --- Several requests in flight ---

TEST(Pipelining, EachSearchGetsItsOwnRepliesWhateverTheirOrder) {
  // One entry per search, named after its base, and the final result.
  enum Kind { kEntry, kDone };
  // One reply of the script. The search number is an index into the requests in the order the
  // directory received them, which is the order of the SendSearch calls, and not a message ID.
  struct Step {
    int search;  // 0 or 1: which of the two searches it answers
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<Step> replies;
    bool await_second_first;
  } cases[] = {
      {"in order", {{0, kEntry}, {0, kDone}, {1, kEntry}, {1, kDone}}, false},
      {"reversed", {{1, kEntry}, {1, kDone}, {0, kEntry}, {0, kDone}}, false},
      {"interleaved", {{1, kEntry}, {0, kEntry}, {0, kDone}, {1, kDone}}, false},
      {"reversed, awaited second first", {{1, kEntry}, {1, kDone}, {0, kEntry}, {0, kDone}}, true},
      {"in order, awaited second first", {{0, kEntry}, {0, kDone}, {1, kEntry}, {1, kDone}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The directory answers nothing until both searches are in.
    std::vector<LdapRequest> searches;
    // The request list is declared before the directory, so it outlives the script that refers to
    // it. The first search is only stored; when the second arrives, both IDs are known and all
    // replies are sent in the order the case lays down.
    FakeDirectory directory([&](const LdapRequest& r, Session& s) {
      if (r.op != kSearchRequest) return FakeDirectory::Answer(r, s);
      searches.push_back(r);
      if (searches.size() < 2) return;
      for (const Step& step : c.replies) {
        const LdapRequest& answered = searches[step.search];
        s.Send(step.kind == kEntry ? zt::testing::EntryMessage(answered.message_id, answered.dn,
                                                               {{"networkAddress", {answered.dn}}})
                                   : zt::testing::ResultMessage(answered.message_id, kSearchResultDone, 0));
      }
    });
    // A reply lost or given to the wrong search would leave WaitSearch hanging until the response
    // limit, so the limit is cut from the default 60 seconds to 5.
    auto conn = MustDial(directory.address(), {.response = 5s});
    ASSERT_TRUE(conn);
    auto first = conn->SendSearch({"cn=first,o=acme", "(objectClass=SornServer)", {"networkAddress"}});
    auto second = conn->SendSearch({"cn=second,o=acme", "(objectClass=SornServer)", {"networkAddress"}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, *first + 1);
    // Answers are kept by message ID, so the checks below are the same whichever search was
    // awaited first. When the awaited search is answered second, the other one's replies must have
    // been kept by the connection until its own WaitSearch.
    std::map<int, Result<std::vector<Entry>>> answers;
    for (int id : c.await_second_first ? std::vector{*second, *first} : std::vector{*first, *second})
      answers.emplace(id, conn->WaitSearch(id));
    for (auto [id, base] : {std::pair{*first, "cn=first,o=acme"}, std::pair{*second, "cn=second,o=acme"}}) {
      const auto& entries = answers.at(id);
      ASSERT_TRUE(entries) << base << ": " << entries.error().text();
      ASSERT_EQ(entries->size(), 1u) << base;
      EXPECT_EQ((*entries)[0].dn, base);
      EXPECT_THAT((*entries)[0].attributes[0].values, ElementsAre(base));
    }
    // No reply may be reported as a stranger: both IDs are outstanding, even while only one of
    // them is being awaited.
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

TEST(Pipelining, EachRequestsTimeLimitRunsFromItsOwnSend) {
  // The directory never answers the search of o=never.
  FakeDirectory directory([](const LdapRequest& r, Session& s) {
    if (r.dn != "o=never") FakeDirectory::Answer(r, s);
  });
  // With a limit of 1 s, the first search is sent at 0 and expires at 1 s. The second is sent at
  // about 1.2 s and may take until 2.2 s, so it must be answered although an older request on the
  // same connection has already run out.
  constexpr auto kLimit = 1s;
  auto conn = MustDial(directory.address(), {.response = kLimit});
  ASSERT_TRUE(conn);
  auto never = conn->SendSearch({"o=never", "(objectClass=SornServer)", {"networkAddress"}});
  ASSERT_TRUE(never);
  std::this_thread::sleep_for(kLimit + 200ms);
  // Sent after the first one's limit ran out, and answered within its own.
  auto answered = conn->SendSearch({"o=acme", "(objectClass=SornServer)", {"networkAddress"}});
  ASSERT_TRUE(answered);
  auto entries = conn->WaitSearch(*answered);
  EXPECT_TRUE(entries) << entries.error().text();
  // The first one's limit ran out while nobody waited: it fails at once.
  auto start = net::Clock::now();
  auto late = conn->WaitSearch(*never);
  // If the limit started with the wait instead of the send, this call would take the full second.
  // The expected text names no addresses, unlike the timeout of a read that ran into its deadline,
  // because there was no time left to read in.
  EXPECT_LT(net::Clock::now() - start, kLimit);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "unable to read LDAP response packet: i/o timeout");
}

TEST(Pipelining, RepliesToADiscardedSearchAreDroppedQuietlyAndStrangersStillLogged) {
  LogCapture log;
  std::vector<int> ids;
  FakeDirectory directory([&](const LdapRequest& r, Session& s) {
    if (r.op != kSearchRequest) return FakeDirectory::Answer(r, s);
    ids.push_back(r.message_id);
    if (ids.size() < 2) return;
    // Message IDs are taken from the requests in the order they came in. The discarded search gets
    // an entry, a reference and its final result, none of which may be logged; that final result
    // also ends the client's memory of the ID, which is why the repeated one at the end counts as
    // a stranger.
    int discarded = ids[0];
    int awaited = ids[1];
    s.Send(zt::testing::EntryMessage(discarded, "o=one", {{"networkAddress", {"13#ldap://10.0.0.1:389"}}}));
    s.Send(zt::testing::ReferenceMessage(discarded, "ldap://elsewhere/o=one"));
    s.Send(zt::testing::ResultMessage(discarded, kSearchResultDone, 0));
    s.Send(zt::testing::ResultMessage(99, kModifyResponse, 0));
    s.Send(zt::testing::ResultMessage(awaited, kSearchResultDone, 0));
    // The discarded search is over: one more reply with its ID answers nobody.
    s.Send(zt::testing::ResultMessage(discarded, kSearchResultDone, 0));
  });
  auto conn = MustDial(directory.address(), {.response = 5s});
  ASSERT_TRUE(conn);
  auto discarded = conn->SendSearch({"o=one", "(objectClass=SornServer)", {"networkAddress"}});
  auto awaited = conn->SendSearch({"o=two", "(objectClass=SornServer)", {"networkAddress"}});
  ASSERT_TRUE(discarded && awaited);
  conn->Discard(*discarded);
  auto entries = conn->WaitSearch(*awaited);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_THAT(*entries, IsEmpty());
  // The repeated reply is not in the log yet: WaitSearch stops reading at the result it was
  // waiting for, so what lies behind it stays unread until another request needs an answer.
  EXPECT_THAT(log.Lines(), ElementsAre("Received unexpected message 99, false"));
  // The next reply read drains the late one.
  ASSERT_TRUE(conn->Modify("o=acme", {{ModifyOp::kDelete, "telemetry-server-info", {}}}));
  EXPECT_THAT(log.Lines(),
              ElementsAre("Received unexpected message 99, false",
                          "Received unexpected message " + std::to_string(*discarded) + ", false"));
  // A discarded search can no longer be awaited.
  auto gone = conn->WaitSearch(*discarded);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "ldap: no request " + std::to_string(*discarded) + " outstanding");
}

TEST(Pipelining, AReplyThatCannotBeDecodedFailsTheRequestItNames) {
  // Framed, but the result lacks its diagnostic: the second search's reply.
  std::vector<int> ids;
  FakeDirectory directory([&](const LdapRequest& r, Session& s) {
    if (r.op != kSearchRequest) return FakeDirectory::Answer(r, s);
    ids.push_back(r.message_id);
    if (ids.size() < 2) return;
    // The length 0x0a covers 3 bytes of message ID, a 2-byte operation header and 5 bytes of
    // result, so the message ends where it says; inside, the diagnostic string after the empty DN
    // is absent. Putting the ID in as one byte works because these IDs are far below 128.
    s.Send(testing::Hex("30 0a 02 01") + static_cast<char>(ids[1]) + testing::Hex("65 05 0a 01 00 04 00"));
    s.Send(zt::testing::ResultMessage(ids[0], kSearchResultDone, 0));
  });
  auto conn = MustDial(directory.address(), {.response = 5s});
  ASSERT_TRUE(conn);
  auto first = conn->SendSearch({"o=one", "(objectClass=SornServer)", {"networkAddress"}});
  auto second = conn->SendSearch({"o=two", "(objectClass=SornServer)", {"networkAddress"}});
  ASSERT_TRUE(first && second);
  // The undecodable reply comes first on the wire, so this wait has to read past it. Its failure
  // is kept for the second search, whose ID could still be read, and the first search succeeds.
  EXPECT_TRUE(conn->WaitSearch(*first));
  auto broken = conn->WaitSearch(*second);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), R"(LDAP Result Code 200 "Network Error": Invalid packet format)");
  // The framing held, so the connection still serves.
  EXPECT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
}

TEST(Pipelining, ABrokenConnectionFailsEveryOutstandingRequest) {
  std::atomic<int> searches = 0;
  FakeDirectory directory([&](const LdapRequest& r, Session& s) {
    // The first search gets no answer and the second makes the server hang up, so both are
    // outstanding when the connection breaks. The one being awaited reports the break itself; the
    // other fails later because the connection is already closed.
    if (r.op == kSearchRequest && ++searches == 2) s.Close();
  });
  auto conn = MustDial(directory.address(), {.response = 5s});
  ASSERT_TRUE(conn);
  auto first = conn->SendSearch({"o=one", "(objectClass=SornServer)", {"networkAddress"}});
  auto second = conn->SendSearch({"o=two", "(objectClass=SornServer)", {"networkAddress"}});
  ASSERT_TRUE(first && second);
  auto awaited = conn->WaitSearch(*second);
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().text(), R"(LDAP Result Code 200 "Network Error": ldap: response channel closed)");
  auto other = conn->WaitSearch(*first);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
}

TEST(Pipelining, UnexpectedMessagesAreCappedPerConnectionNotPerRequest) {
  // 600 messages for nobody before each reply: the second request meets the
  // thousandth and first message beyond the cap.
  FakeDirectory directory([](const LdapRequest& r, Session& s) {
    if (r.op != kModifyRequest) return FakeDirectory::Answer(r, s);
    std::string strays;
    // The strays go out in one piece ahead of the real reply. The first modify reads 600 of them
    // and succeeds, which leaves room for 400 more on this connection.
    for (int i = 0; i < 600; ++i) strays += zt::testing::ResultMessage(999, kModifyResponse, 0);
    s.Send(strays);
    s.Reply(0);
  });
  LogCapture log;
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  std::vector<Change> change{{ModifyOp::kDelete, "telemetry-server-info", {}}};
  EXPECT_TRUE(conn->Modify("o=acme", change));
  auto second = conn->Modify("o=acme", change);
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().text(),
      R"(LDAP Result Code 204 "Unexpected Message": ldap: more than 1000 messages answering no request)");
  // 600 notices from the first modify and 400 from the second. The message after those ends the
  // request with code 204 instead of being logged, so a server cannot fill the log without bound.
  EXPECT_EQ(log.Lines().size(), 1000u);
}

// --- The end of a session ---

TEST(Conn, TheSessionEndsWithAnUnbindWhileTheConnectionIsInGoodOrder) {
  using testing::Hex;
  using testing::ToHex;
  enum Ending { kClose, kDestroy };
  // A null script stands for the directory's standard answers. The last field says whether an
  // unbind is expected, which depends on the state of the connection and not on how the bind
  // ended: a refused bind or an undecodable but well-framed reply still leaves it in good order.
  struct Case {
    const char* name;
    FakeDirectory::Script script;
    Ending ending;
    bool unbind;
  } cases[] = {
      {"closed", nullptr, kClose, true},
      {"destroyed", nullptr, kDestroy, true},
      {"after a refused bind", [](const LdapRequest&, Session& s) { s.Reply(49, "invalid password"); },
       kDestroy, true},
      {"after a reply that did not decode",
       [](const LdapRequest&, Session& s) { s.Send(Hex("30 0a 02 01 01 61 05 0a 01 00 04 00")); }, kClose,
       true},
      // After a failure nothing more is written: part of a message may be
      // on the wire, or the server has gone.
      {"after a notice of disconnection",
       [](const LdapRequest&, Session& s) { s.Send(zt::testing::NoticeOfDisconnection()); }, kDestroy, false},
      {"after a timeout", [](const LdapRequest&, Session&) {}, kClose, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDirectory directory(c.script);
    auto conn = MustDial(directory.address(), {.response = kShortLimit});
    ASSERT_TRUE(conn);
    (void)conn->Bind("cn=admin,o=acme", "secret");
    if (c.ending == kClose)
      EXPECT_TRUE(conn->Close());
    else
      conn.reset();
    // An unbind has no reply, so the client is finished before the directory has necessarily read
    // it. Counting requests before the directory has seen the session end could miss the last one.
    ASSERT_TRUE(directory.AwaitSessionEnd(1));
    auto requests = directory.requests();
    ASSERT_EQ(requests.size(), c.unbind ? 2u : 1u);
    EXPECT_EQ(requests[0].op, kBindRequest);
    // The bind was message 1; the unbind takes the next ID.
    if (c.unbind) {
      // The outer length 5 covers the 3 bytes of message ID 2 and the 2 bytes of the operation, 42
      // 00, an unbind with no content.
      EXPECT_EQ(ToHex(requests[1].raw), ToHex(Hex("30 05 02 01 02 42 00")));
    }
  }
}

// Records what is written, with the time left to each write, and reads
// back the bytes it was given.
class RecordingStream : public net::Stream {
 public:
  // The deadline is stored as the time left at the moment of the write, because a point in time
  // would mean nothing when the test looks at it later.
  struct Write {
    std::string data;
    net::Clock::duration allowed;
  };
  // The list of writes is borrowed and not owned: the tests read it after the connection, and the
  // stream with it, has been destroyed, so it has to be declared before the connection.
  RecordingStream(std::vector<Write>* writes, std::string replies)
      : writes_(writes), replies_(std::move(replies)) {}
  // Hands out at most n bytes and removes them from the front, so the client can read a message in
  // as many pieces as it likes. Once the replies are used up it returns 0, the end of the stream.
  Result<size_t> ReadSome(char* buf, size_t n, net::Deadline) override {
    size_t count = std::min(n, replies_.size());
    replies_.copy(buf, count);
    replies_.erase(0, count);
    return count;
  }
  Status WriteAll(std::string_view data, net::Deadline deadline) override {
    writes_->push_back({std::string(data), deadline - net::Clock::now()});
    return {};
  }
  Status Close() override { return {}; }
  bool HasUnreadBytes() const override { return false; }
  Result<Fd> TakeConnection() override { return Fail("no connection"); }

 private:
  std::vector<Write>* writes_;
  std::string replies_;
};

TEST(Conn, TheUnbindIsWrittenOnceWithinAShortLimit) {
  std::vector<RecordingStream::Write> writes;
  // The shipped limits: 60 s for each request.
  auto conn =
      ConnOver(std::make_unique<RecordingStream>(&writes, zt::testing::ResultMessage(1, kBindResponse, 0)),
               Channel::kEncrypted);
  ASSERT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  conn.reset();
  // Two closes and a destruction follow the bind, yet only one unbind is written: the first Close
  // ends the session and the later calls find nothing left to do.
  ASSERT_EQ(writes.size(), 2u);
  // The bind has the default 60 seconds less the moment between setting the deadline and the
  // write, so 50 leaves ample slack. The unbind must not inherit that limit: a peer that has
  // stopped reading would otherwise hold up the close for a minute.
  EXPECT_GT(writes[0].allowed, std::chrono::seconds(50));
  EXPECT_EQ(testing::ToHex(writes[1].data), testing::ToHex(testing::Hex("30 05 02 01 02 42 00")));
  EXPECT_LE(writes[1].allowed, std::chrono::seconds(1));
}

// The bind would be refused here for either of two reasons, the empty password or the plain
// channel. Since no request has gone out, there is no session for an unbind to end, and the stream
// must not see a single write.
TEST(Conn, AConnectionThatCarriedNoRequestClosesWithoutAnUnbind) {
  std::vector<RecordingStream::Write> writes;
  auto conn = ConnOver(std::make_unique<RecordingStream>(&writes, ""), Channel::kPlain);
  EXPECT_FALSE(conn->Bind("cn=admin,o=acme", ""));  // refused before anything is sent
  EXPECT_TRUE(conn->Close());
  EXPECT_THAT(writes, IsEmpty());
}

// --- Broken replies and broken connections ---

TEST(Conn, MalformedReplyIsInvalidPacketFormat) {
  // What decides the fate of the connection is whether the end of the bad message is known. In the
  // first two cases the lengths add up and the next message can be found; a wrong outer tag, a
  // length of 80 or an announced 0x7fffffff bytes gives no usable boundary. The last one must be
  // refused from its header alone, without waiting for or making room for 2 GiB.
  struct Case {
    const char* name;
    std::string reply;
    bool connection_survives;
  } cases[] = {
      // Framed correctly, so the next request still works.
      {"result without diagnostic", testing::Hex("30 0a 02 01 01 61 05 0a 01 00 04 00"), true},
      {"result code as integer", testing::Hex("30 0c 02 01 01 61 07 02 01 00 04 00 04 00"), true},
      // Framing itself is lost: the connection goes.
      {"not a sequence", testing::Hex("04 03 61 62 63"), false},
      {"indefinite length", testing::Hex("30 80 02 01 01 61 07 0a 01 00 04 00 04 00 00 00"), false},
      {"announces more than the limit", testing::Hex("30 84 7f ff ff ff 02 01 01"), false},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls = 0;
    FakeDirectory directory([&](const LdapRequest& r, Session& s) {
      // Only the first request meets the broken reply. A second one that reaches the server gets a
      // proper answer, so the second bind fails just where the client has given up the connection.
      if (++calls == 1) return s.Send(c.reply);
      s.Send(zt::testing::ResultMessage(r.message_id, kBindResponse, 0));
    });
    auto conn = MustDial(directory.address());
    ASSERT_TRUE(conn);
    auto bound = conn->Bind("cn=admin,o=acme", "secret");
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error().text(), R"(LDAP Result Code 200 "Network Error": Invalid packet format)")
        << c.name;
    auto again = conn->Bind("cn=admin,o=acme", "secret");
    EXPECT_EQ(again.has_value(), c.connection_survives) << c.name;
    if (!c.connection_survives) {
      EXPECT_EQ(again.error().text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)")
          << c.name;
    }
  }
}

// An entry of two million empty values: 4 MB on the wire, 64 MiB of string
// objects once decoded.
std::string EntryOfTwoMillionEmptyValues(int message_id) {
  // An empty octet string takes two bytes, a tag and a zero length, so two million of them fill
  // the reserved 4,000,000 bytes exactly. They form the value set of a single attribute in a
  // single entry: the message is small on the wire, and the cost lies in the number of objects it
  // decodes to.
  std::string values;
  values.reserve(4'000'000);
  for (int i = 0; i < 2'000'000; ++i) values += ber::OctetString("");
  std::string attribute = ber::Tlv(ber::kSequence, ber::OctetString("cn") + ber::Tlv(ber::kSet, values));
  std::string op = ber::OctetString("cn=x") + ber::Tlv(ber::kSequence, attribute);
  return ber::Tlv(ber::kSequence,
                  ber::Integer(message_id) + ber::Tlv(ber::Application(kSearchResultEntry, true), op));
}

// Hands the client the replies of a server in memory and counts what it
// read of them: the client asks for no more than the message it is reading
// still lacks, so what stays unread is what came after the reply it failed on.
class CannedReplies : public net::Stream {
 public:
  // Both pointers are borrowed from the test, which looks at the count after the request has
  // failed. The count doubles as the read position.
  CannedReplies(const std::string* replies, size_t* read) : replies_(replies), read_(read) {}
  Result<size_t> ReadSome(char* buf, size_t n, net::Deadline) override {
    // The copy stops at the end of the string, so the position can reach its size but not pass it;
    // from then on each read returns 0, the end of the stream.
    size_t count = replies_->copy(buf, n, *read_);
    *read_ += count;
    return count;
  }
  Status WriteAll(std::string_view, net::Deadline) override { return {}; }
  Status Close() override { return {}; }
  bool HasUnreadBytes() const override { return false; }
  Result<Fd> TakeConnection() override { return Fail("no connection"); }

 private:
  const std::string* replies_;
  size_t* read_;
};

// Five references of 7 MiB each, then the end of the search: each reference
// fits in a message, and decodes to almost nothing, so only its size on the
// wire holds it to what the connection's searches may still receive; the
// fifth passes it.
constexpr size_t kSevenMiB = size_t{7} << 20;
// The bytes add up against the limit of 33,554,432 that the error text names: four references
// carry at least 4 x 7,340,032 = 29,360,128 bytes and still fit, and the fifth brings them to
// 36,700,160. The result is the same message repeated, which is valid because a search may receive
// several references.
std::string FiveSevenMiBReferences(int message_id) {
  const std::string reference =
      zt::testing::ReferenceMessage(message_id, "ldap://" + std::string(kSevenMiB, 'r'));
  std::string replies;
  replies.reserve(5 * reference.size());
  for (int i = 0; i < 5; ++i) replies += reference;
  return replies;
}

TEST(Conn, ReplyTooCostlyToDecodeEndsTheRequestAndTheConnection) {
  // Placed behind the five references, this success must stay unread. If the client counted the
  // cost only at the end of the search, it would have read these bytes too, and the unread count
  // would be 0.
  const std::string done = zt::testing::ResultMessage(1, kSearchResultDone, 0);
  struct Case {
    const char* name;
    std::string replies;  // for message ID 1, the first request of the connection
    // Runs one request and returns its error text, or an empty string on success, so that bind and
    // search can share the checks below. It is called twice: for the failure itself and for the
    // closed connection it leaves behind.
    std::function<std::string(Conn&)> request;
    std::string error;
    size_t unread;  // bytes of `replies` after the one that ends the request
  } cases[] = {
      {"bind", EntryOfTwoMillionEmptyValues(1),
       [](Conn& c) {
         auto bound = c.Bind("cn=admin,o=acme", "secret");
         return bound ? "" : bound.error().text();
       },
       R"(LDAP Result Code 4 "Size Limit Exceeded": ldap: reply decodes to more than 16777216 bytes)", 0},
      {"search", EntryOfTwoMillionEmptyValues(1),
       [](Conn& c) {
         auto entries = c.Search(kServerSearch);
         return entries ? "" : entries.error().text();
       },
       R"(LDAP Result Code 4 "Size Limit Exceeded": ldap: search replies exceed 33554432 bytes)", 0},
      {"search answered by five 7 MiB references, then success", FiveSevenMiBReferences(1) + done,
       [](Conn& c) {
         auto entries = c.Search(kServerSearch);
         return entries ? "" : entries.error().text();
       },
       R"(LDAP Result Code 4 "Size Limit Exceeded": ldap: search replies exceed 33554432 bytes)",
       done.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t read = 0;
    auto conn = ConnOver(std::make_unique<CannedReplies>(&c.replies, &read), Channel::kEncrypted);
    EXPECT_EQ(c.request(*conn), c.error);
    // In the bind and search cases the one entry is read completely and then refused, so nothing
    // is left over. With the references the bytes of the final result remain, which shows that the
    // client stopped at the fifth.
    EXPECT_EQ(c.replies.size() - read, c.unread);
    EXPECT_EQ(c.request(*conn), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
  }
}

TEST(Conn, ServerClosingWithoutReplyOrMidReply) {
  // Built for message ID 1, the ID of the first bind. Where the stream ends makes the difference:
  // between messages it is a network error with code 200, while inside one, after a single header
  // byte or 3 bytes short of the end, it is a plain client failure reporting an unexpected EOF.
  std::string reply = zt::testing::ResultMessage(1, kBindResponse, 0);
  struct Case {
    const char* name;
    std::string sent_before_close;
    std::string error;
  } cases[] = {
      {"no reply", "", R"(LDAP Result Code 200 "Network Error": ldap: response channel closed)"},
      {"half a header", reply.substr(0, 1), "unable to read LDAP response packet: unexpected EOF"},
      {"half a reply", reply.substr(0, reply.size() - 3),
       "unable to read LDAP response packet: unexpected EOF"},
  };
  for (const auto& c : cases) {
    FakeDirectory directory([&](const LdapRequest&, Session& s) {
      s.Send(c.sent_before_close);
      s.Close();
    });
    auto conn = MustDial(directory.address());
    ASSERT_TRUE(conn);
    auto bound = conn->Bind("cn=admin,o=acme", "secret");
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error().text(), c.error) << c.name;
    EXPECT_FALSE(conn->Bind("cn=admin,o=acme", "secret")) << c.name;
  }
}

TEST(Conn, ServerThatNeverAnswersTimesOut) {
  FakeDirectory directory([](const LdapRequest&, Session&) {});
  auto conn = MustDial(directory.address(), {.response = kShortLimit});
  ASSERT_TRUE(conn);
  auto start = net::Clock::now();
  auto bound = conn->Bind("cn=admin,o=acme", "secret");
  EXPECT_LT(net::Clock::now() - start, kHangBound);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, Error::Kind::kPlain);
  // Only the start and the end of the text are checked, because the client's port, chosen anew for
  // each connection, stands in between. The kind is plain: no server answered, so there is no
  // result code to report.
  EXPECT_THAT(bound.error().text(), StartsWith("unable to read LDAP response packet: read tcp 127.0.0.1:"));
  EXPECT_THAT(bound.error().text(), HasSubstr("i/o timeout"));
}

TEST(Conn, ResponseLimitCoversTheWholeReplyNotEachByte) {
  FakeDirectory directory([](const LdapRequest& r, Session& s) {
    // The reply is valid and keeps arriving bit by bit. If the limit started afresh with each
    // read, the bind would succeed in the end; it has to time out because one deadline covers the
    // reply from its first byte to its last.
    s.Drip(zt::testing::ResultMessage(r.message_id, kBindResponse, 0));
  });
  auto conn = MustDial(directory.address(), {.response = kShortLimit});
  ASSERT_TRUE(conn);
  auto start = net::Clock::now();
  auto bound = conn->Bind("cn=admin,o=acme", "secret");
  EXPECT_LT(net::Clock::now() - start, kHangBound);
  ASSERT_FALSE(bound);
  EXPECT_THAT(bound.error().text(), HasSubstr("i/o timeout"));
}

// The second Close succeeds as well, so an owner may close without keeping track of whether it has
// done so. The modify fails locally with the same text as after a broken connection.
TEST(Conn, RequestAfterCloseFails) {
  FakeDirectory directory;
  auto conn = MustDial(directory.address());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  auto modified = conn->Modify("o=acme", {{ModifyOp::kDelete, "telemetry-server-info", {}}});
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
}

// A stream whose reads and writes fail as a broken connection would.
class BrokenStream : public net::Stream {
 public:
  // Reads and Close fail in every instance, while writes fail only when the flag is set. That lets
  // a test choose whether a request breaks while being sent or while its reply is awaited. The
  // addresses in the texts are made up, so they can be compared whole.
  Result<size_t> ReadSome(char*, size_t, net::Deadline) override {
    return Fail("read tcp a->b: connection reset by peer");
  }
  Status WriteAll(std::string_view, net::Deadline) override {
    if (write_fails) return Fail("write tcp a->b: broken pipe");
    return {};
  }
  Status Close() override { return Fail("close tcp a->b: bad file descriptor"); }
  bool HasUnreadBytes() const override { return false; }
  Result<Fd> TakeConnection() override { return Fail("no connection"); }
  bool write_fails = false;
};

TEST(Conn, BrokenStreamGivesThePlainClientFailures) {
  LogCapture log;
  auto writer = std::make_unique<BrokenStream>();
  // Set before the stream is moved into the connection, which owns it from then on.
  writer->write_fails = true;
  auto conn = ConnOver(std::move(writer), Channel::kEncrypted, {}, kToLog);
  auto bound = conn->Bind("cn=admin,o=acme", "secret");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, Error::Kind::kPlain);
  EXPECT_EQ(bound.error().text(), "unable to send request: write tcp a->b: broken pipe");

  auto reader = ConnOver(std::make_unique<BrokenStream>(), Channel::kPlain, {}, kToLog);
  auto searched = reader->Search(kServerSearch);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().text(),
            "unable to read LDAP response packet: read tcp a->b: connection reset by peer");
  // Both connections were dropped; the failing closes are logged as they are.
  EXPECT_THAT(log.Lines(),
              ElementsAre("close tcp a->b: bad file descriptor", "close tcp a->b: bad file descriptor"));
}

// --- Dialing ---

// A listening socket that nobody accepts from: connects complete (until its
// queue is full) and whatever the client sends stays unread.
Fd SilentListener(int& port, int backlog = 4) {
  // The port in the zeroed address is 0, so the system picks a free one at bind, and getsockname
  // reads back which. The kernel completes connects up to the backlog without any accept, which is
  // what lets clients connect to a server that does nothing. The caller must keep the returned
  // descriptor for as long as the port should listen.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return fd;
}

// A port on which nothing listens.
int ClosedPort() {
  int port = 0;
  // The returned descriptor is not kept, so it is destroyed at the end of this statement and the
  // listener closes. The port number remains, and a connect to it is refused.
  SilentListener(port);
  return port;
}

TEST(Dial, FailuresAreNetworkErrorsWithTheFailureText) {
  std::string port = std::to_string(ClosedPort());
  // The details are prefixes, since some endings depend on the machine: what an IPv6 connect
  // reports where IPv6 is missing, or how the resolver words a failed lookup. Names under .invalid
  // are reserved and do not resolve. An IPv6 address without brackets is rejected, because its
  // last colon cannot be told from the one before the port.
  struct Case {
    std::string address;
    std::string detail;
  } cases[] = {
      {"127.0.0.1:" + port, "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"[::1]:" + port, "dial tcp [::1]:" + port + ": connect: "},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:389", "dial tcp: address ::1:389: too many colons in address"},
      {"[::1:389", "dial tcp: address [::1:389: missing ']' in address"},
      {"srv1.invalid:389", "dial tcp: lookup srv1.invalid: "},
  };
  for (const auto& c : cases) {
    auto conn = Dial(c.address, {.connect = 5s});
    ASSERT_FALSE(conn) << c.address;
    EXPECT_TRUE(conn.error().IsLdap(200)) << c.address;
    EXPECT_THAT(conn.error().text(), StartsWith(R"(LDAP Result Code 200 "Network Error": )" + c.detail))
        << c.address;
  }
}

TEST(Dial, HostNamesAndTheEmptyHostReachTheLocalMachine) {
  FakeDirectory directory;
  // The empty host gives an address such as ":389", a port alone. These connections come from Dial
  // and are therefore plain; a search is allowed on them where a bind would be refused.
  for (std::string host : {"", "localhost", "127.0.0.1"}) {
    auto conn = Dial(host + ":" + std::to_string(directory.port()));
    ASSERT_TRUE(conn) << host << ": " << conn.error().text();
    EXPECT_TRUE((*conn)->Search(kServerSearch)) << host;
  }
  EXPECT_EQ(directory.connections(), 3);
}

TEST(Dial, ConnectTimesOutWhenNobodyAccepts) {
  // A listener with a full accept queue leaves further connects hanging.
  int port = 0;
  Fd listener = SilentListener(port, 0);
  std::string target = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<Conn>> queued;
  std::optional<Error> timeout;
  auto start = net::Clock::now();
  // How many connects get through before the queue is full depends on the system, so the loop
  // tries up to eight and stops at the first failure. The ones that succeeded are kept until the
  // test ends, and the text check below makes sure that the failure was a timeout and not
  // something else.
  for (int i = 0; i < 8 && !timeout; ++i) {
    auto conn = Dial(target, {.connect = kShortLimit});
    if (conn)
      queued.push_back(std::move(*conn));
    else
      timeout = conn.error();
  }
  EXPECT_LT(net::Clock::now() - start, kHangBound);
  ASSERT_TRUE(timeout) << "every connect was accepted";
  EXPECT_EQ(timeout->text(), R"(LDAP Result Code 200 "Network Error": dial tcp )" + target + ": i/o timeout");
}

// --- TLS ---

class ConnTls : public ::testing::Test {
 protected:
  ConnTls()
      : identity_(
            ca_.Issue({.common_name = "srv1", .dns_names = {"srv1.test"}, .ip_addresses = {"127.0.0.1"}})) {}

  // Builds settings that trust this one authority and nothing else. The name is passed on as it
  // is, even when empty, which one of the failing cases relies on.
  tls::Settings Trusting(const zt::testing::TestCA& ca, std::string server_name) {
    auto pool = std::make_shared<tls::TrustPool>();
    EXPECT_EQ(pool->AddPemText(ca.cert_pem()), 1u);
    return {pool, std::move(server_name)};
  }

  // Must stay declared before the identity: members are initialised in this order, and the
  // identity is issued by this authority.
  zt::testing::TestCA ca_;
  zt::testing::KeyPair identity_;
};

TEST_F(ConnTls, StartTLSUpgradesAndLaterRequestsAreEncrypted) {
  FakeDirectory directory(nullptr, identity_);
  // The channel has to be labelled plain here, since StartTLS is refused on one that already
  // counts as encrypted. That same rule makes the second StartTLS at the end of the test fail.
  auto conn = MustDial(directory.address(), {}, Channel::kPlain);
  ASSERT_TRUE(conn);
  auto started = conn->StartTLS(Trusting(ca_, "srv1.test"));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(conn->Bind("cn=admin,o=acme", "secret"));
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].oid, kStartTLSOid);
  EXPECT_FALSE(requests[0].encrypted);
  EXPECT_TRUE(requests[1].encrypted);
  EXPECT_EQ(requests[1].server_name, "srv1.test");
  // Message IDs run on across the upgrade: StartTLS was 1 and the bind is 2. The session stays the
  // same one, only its transport has changed.
  EXPECT_EQ(requests[1].message_id, 2);
  auto twice = conn->StartTLS(Trusting(ca_, "srv1.test"));
  EXPECT_FALSE(twice);
}

TEST_F(ConnTls, StartTLSIsRefusedWhileASearchIsOutstanding) {
  FakeDirectory directory(nullptr, identity_);
  auto conn = MustDial(directory.address(), {}, Channel::kPlain);
  ASSERT_TRUE(conn);
  // This search is sent but not awaited, so its reply is still due. Were the upgrade to start now,
  // that reply would arrive in the clear where the client expects the handshake. The refusal costs
  // nothing: the search can still be awaited, and after that the upgrade goes through.
  auto search = conn->SendSearch(kServerSearch);
  ASSERT_TRUE(search);
  auto started = conn->StartTLS(Trusting(ca_, "srv1.test"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "ldap: StartTLS while requests are outstanding");
  EXPECT_TRUE(conn->WaitSearch(*search));
  EXPECT_TRUE(conn->StartTLS(Trusting(ca_, "srv1.test")));
}

TEST_F(ConnTls, RefusedStartTLSCarriesTheServerCodeAndDiagnostic) {
  // The server's number is kept as the error code, and its diagnostic is placed in parentheses
  // behind the client's own words, so the text says both which step failed and why.
  FakeDirectory directory(
      [](const LdapRequest&, Session& s) { s.Reply(2, "unsupported extended operation"); });
  auto conn = MustDial(directory.address(), {}, Channel::kPlain);
  ASSERT_TRUE(conn);
  auto started = conn->StartTLS(Trusting(ca_, "srv1.test"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            R"(LDAP Result Code 2 "Protocol Error": ldap: cannot StartTLS (unsupported extended operation))");
}

TEST_F(ConnTls, FailedUpgradeHandshakeIsANetworkErrorAndClosesTheConnection) {
  // An authority that did not issue the server's certificate. The server is the same in each case;
  // what varies is whom the client trusts and which name it expects.
  zt::testing::TestCA stranger("Some Other CA");
  struct Case {
    const char* name;
    tls::Settings settings;
    const char* detail;
  } cases[] = {
      {"untrusted chain", Trusting(stranger, "srv1.test"),
       "TLS handshake failed (tls: certificate verify failed"},
      {"wrong name", Trusting(ca_, "srv2.test"), "TLS handshake failed (tls: certificate verify failed"},
      {"empty name", Trusting(ca_, ""), "TLS handshake failed (tls: no expected server name)"},
  };
  for (const auto& c : cases) {
    FakeDirectory directory(nullptr, identity_);
    auto conn = MustDial(directory.address(), {.handshake = 5s}, Channel::kPlain);
    ASSERT_TRUE(conn);
    // The server has a proper certificate and is willing, so the failure lies in the client's
    // check. The connection cannot fall back to plain LDAP after that, hence the closed connection
    // expected below.
    auto started = conn->StartTLS(c.settings);
    ASSERT_FALSE(started) << c.name;
    EXPECT_TRUE(started.error().IsLdap(200)) << c.name;
    EXPECT_THAT(started.error().text(),
                StartsWith(std::string(R"(LDAP Result Code 200 "Network Error": )") + c.detail))
        << c.name;
    // Closed: nothing more goes out.
    auto after = conn->Search(kServerSearch);
    ASSERT_FALSE(after) << c.name;
    EXPECT_THAT(after.error().text(), HasSubstr("ldap: connection closed")) << c.name;
  }
}

TEST_F(ConnTls, SimpleBindGoesOutOnlyOverTls) {
  // The directory refuses the first StartTLS and agrees to the second.
  std::atomic<int> start_tls_requests = 0;
  FakeDirectory directory(
      [&](const LdapRequest& r, Session& s) {
        // The first StartTLS counts to 1 and is refused with 52; the second counts to 2 and gets
        // the standard answer, which agrees.
        if (r.op == kExtendedRequest && ++start_tls_requests == 1) return s.Reply(52, "not yet");
        FakeDirectory::Answer(r, s);
      },
      identity_);
  auto dialed = Dial(directory.address());
  ASSERT_TRUE(dialed) << dialed.error().text();
  Conn& conn = **dialed;
  const std::string refused = "ldap: simple bind without TLS not allowed by the client";
  auto in_the_clear = conn.Bind("cn=admin,o=acme", "secret");
  ASSERT_FALSE(in_the_clear);
  EXPECT_EQ(in_the_clear.error().kind, Error::Kind::kPlain);
  EXPECT_EQ(in_the_clear.error().text(), refused);
  // A refused upgrade leaves the connection open but still plain. The bind after it must be
  // refused with the same text as before: having asked for TLS is not the same as having it.
  ASSERT_FALSE(conn.StartTLS(Trusting(ca_, "srv1.test")));
  auto after_refused_upgrade = conn.Bind("cn=admin,o=acme", "secret");
  ASSERT_FALSE(after_refused_upgrade);
  EXPECT_EQ(after_refused_upgrade.error().text(), refused);
  auto started = conn.StartTLS(Trusting(ca_, "srv1.test"));
  ASSERT_TRUE(started) << started.error().text();
  auto bound = conn.Bind("cn=admin,o=acme", "secret");
  ASSERT_TRUE(bound) << bound.error().text();
  // Two StartTLS requests, then the one bind, encrypted; the refused binds
  // sent nothing and took no message ID.
  auto requests = directory.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].oid, kStartTLSOid);
  EXPECT_EQ(requests[1].oid, kStartTLSOid);
  EXPECT_EQ(requests[2].op, kBindRequest);
  EXPECT_EQ(requests[2].message_id, 3);
  EXPECT_TRUE(requests[2].encrypted);
  // A stream handed in as plain: the bind never reaches it.
  auto handed = ConnOver(std::make_unique<BrokenStream>(), Channel::kPlain);
  // This stream accepts writes and fails on reads, so a bind that was really sent would come back
  // with a read error. The refusal text shows that the check came before any use of the stream.
  auto over_handed = handed->Bind("cn=admin,o=acme", "secret");
  ASSERT_FALSE(over_handed);
  EXPECT_EQ(over_handed.error().text(), refused);
}

// Serves one connection on `listener` by hand: takes the client's StartTLS
// request, answers it with `answer` in a single write, then returns what the
// client sends next (empty when it hangs up without a word), and hangs up.
std::string AnswerStartTLSByHand(const Fd& listener, const std::string& answer) {
  // Applied to both the accept and the reads, so the thread ends by itself when the client never
  // connects or goes silent. Otherwise the test would hang waiting for its result.
  const timeval patience{10, 0};
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket.valid()) return "(no connection)";
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // The client must send exactly these bytes, which makes StartTLS the first request on the
  // connection. The loop is needed because TCP may deliver them in pieces.
  const std::string request = EncodeStartTLSRequest(1);
  std::string received;
  char buffer[4096];
  while (received.size() < request.size()) {
    ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return "(no request)";
    received.append(buffer, static_cast<size_t>(n));
  }
  if (received != request) return "(not a StartTLS request)";
  // One send keeps the response and the bytes behind it together. MSG_NOSIGNAL turns a vanished
  // client into an error return; without it the signal would end the whole test program.
  if (::send(socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
    return "(answer not sent)";
  // The empty string means that the client closed without sending more. The failures above return
  // texts in parentheses, which fit neither expectation of the test: they are not empty and do not
  // start with a handshake record.
  ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST_F(ConnTls, BytesBehindTheStartTLSResponseFailTheUpgrade) {
  // The response carries ID 1 to match the request, so it is valid by itself, and whatever a case
  // appends is the sole reason for the upgrade to fail. One case appends the byte 0x16, which
  // begins a TLS handshake record: even bytes that look like TLS are refused.
  const std::string agreed = zt::testing::ResultMessage(1, kExtendedResponse, 0);
  const std::string refused =
      R"(LDAP Result Code 200 "Network Error": ldap: bytes after the StartTLS response)";
  struct Case {
    const char* name;
    std::string behind_the_response;
    std::string error;
  } cases[] = {
      // The control: with nothing behind it, the client goes on to its
      // handshake (which this server, speaking no TLS, ends).
      {"nothing", "", R"(LDAP Result Code 200 "Network Error": TLS handshake failed ()"},
      {"plain text", "injected in the clear", refused},
      {"a forged bind response for the next request", zt::testing::ResultMessage(2, kBindResponse, 0),
       refused},
      {"a single byte", std::string(1, '\x16'), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Fd listener = SilentListener(port);
    // Arguments to std::async are copied, so the listener is passed by reference; it is declared
    // first and outlives the future, whose destructor waits for the thread. The server has to run
    // beside the test, because StartTLS blocks until it is answered.
    auto server = std::async(std::launch::async, AnswerStartTLSByHand, std::cref(listener),
                             agreed + c.behind_the_response);
    auto conn = MustDial("127.0.0.1:" + std::to_string(port), {}, Channel::kPlain);
    ASSERT_TRUE(conn);
    auto started = conn->StartTLS(Trusting(ca_, "srv1.test"));
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().text(), StartsWith(c.error));
    // Waits for the server thread, which can finish because the client has closed its end by now.
    // In the control case it is the server that hangs up, after reading the start of the client's
    // handshake.
    std::string sent_after_the_response = server.get();
    if (c.behind_the_response.empty()) {
      // A TLS handshake record: the ClientHello.
      ASSERT_FALSE(sent_after_the_response.empty());
      EXPECT_EQ(sent_after_the_response[0], '\x16');
    } else {
      EXPECT_EQ(sent_after_the_response.size(), 0u) << "the client went on to its handshake";
    }
    auto after = conn->Search(kServerSearch);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
  }
}

// Serves one connection on `listener` with TLS but no certificate, after
// answering a StartTLS request by hand when `start_tls`. Returns how many
// bytes the client sent once the handshake was over, or -1 when it did not
// complete.
long ServeWithoutCertificate(const Fd& listener, bool start_tls) {
  const timeval patience{10, 0};
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket.valid()) return -1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (start_tls) {
    const std::string request = EncodeStartTLSRequest(1);
    std::string received(request.size(), '\0');
    // MSG_WAITALL collects the whole request in one call and takes no byte beyond it, so what
    // follows on the socket is left for the handshake.
    if (::recv(socket.get(), received.data(), received.size(), MSG_WAITALL) !=
            static_cast<ssize_t>(request.size()) ||
        received != request)
      return -1;
    const std::string agreed = zt::testing::ResultMessage(1, kExtendedResponse, 0);
    if (::send(socket.get(), agreed.data(), agreed.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(agreed.size()))
      return -1;
  }
  auto stream = zt::testing::AnonymousServerHandshake(std::move(socket), net::Clock::now() + 10s);
  if (!stream) return -1;
  long total = 0;
  char buffer[4096];
  // Counts until the client closes or a read fails or times out. A result of 0 therefore means
  // that the handshake completed and nothing came after it, which -1 for a failed setup keeps
  // apart.
  for (;;) {
    auto got = (*stream)->ReadSome(buffer, sizeof buffer, net::Clock::now() + 10s);
    if (!got || *got == 0) return total;
    total += static_cast<long>(*got);
  }
}

// A server without a certificate completes its handshake with a context that
// offers anonymous suites (as a permissive OpenSSL configuration would leave
// one): directly and after StartTLS alike the connection is refused as a
// network error that says why, and the bind never goes out.
TEST_F(ConnTls, AServerWithoutACertificateNeverSeesTheBind) {
  struct Case {
    const char* name;
    bool start_tls;
    std::string error;
  } cases[] = {
      {"direct TLS", false,
       R"(LDAP Result Code 200 "Network Error": tls: the server presented no certificate)"},
      {"StartTLS", true,
       R"(LDAP Result Code 200 "Network Error": TLS handshake failed (tls: the server presented no certificate))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    Fd listener = SilentListener(port);
    auto server = std::async(std::launch::async, ServeWithoutCertificate, std::cref(listener), c.start_tls);
    tls::Settings settings = Trusting(ca_, "srv1.test");
    // A client with ordinary settings and this server would have no cipher suite in common, and
    // the handshake would fail before the point of this test. With this context it completes, and
    // it is left to the client to notice that no certificate was presented.
    settings.context = zt::testing::ClientContextOfferingAnonymousSuites(*settings.roots);
    ASSERT_NE(settings.context, nullptr);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::string error;
    if (c.start_tls) {
      auto conn = MustDial(address, {}, Channel::kPlain);
      ASSERT_TRUE(conn);
      auto started = conn->StartTLS(settings);
      error = started ? "" : started.error().text();
      // Closed after the refused handshake: no request reaches the server.
      auto searched = conn->Search(kServerSearch);
      ASSERT_FALSE(searched);
      EXPECT_THAT(searched.error().text(), HasSubstr("ldap: connection closed"));
    } else {
      // With direct TLS the same refusal comes from the dialling itself, so there is no connection
      // object to try a request on. The text lacks the words "TLS handshake failed", which only
      // the upgrade puts around the reason.
      auto conn = DialTLS(address, settings);
      error = conn ? "" : conn.error().text();
    }
    EXPECT_EQ(error, c.error);
    // Each connection was made inside its branch and is gone by now, so the server has seen the
    // end of the stream and this wait does not run into its ten seconds.
    EXPECT_EQ(server.get(), 0) << "the handshake did not complete, or the client wrote after it";
  }
}

TEST_F(ConnTls, DialTLSVerifiesTheServer) {
  FakeDirectory directory(nullptr, identity_);
  // The expected name is an IP address here and is matched against the addresses in the
  // certificate, not its DNS names. The bind is allowed without StartTLS, because the channel is
  // encrypted from its first byte.
  auto conn = DialTLS(directory.tls_address(), Trusting(ca_, "127.0.0.1"));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->Bind("cn=admin,o=acme", "secret"));
  ASSERT_EQ(directory.requests().size(), 1u);
  EXPECT_TRUE(directory.requests()[0].encrypted);

  auto wrong_name = DialTLS(directory.tls_address(), Trusting(ca_, "srv2.test"));
  ASSERT_FALSE(wrong_name);
  EXPECT_THAT(wrong_name.error().text(),
              StartsWith(R"(LDAP Result Code 200 "Network Error": tls: certificate verify failed)"));
  // The TCP connect fails before TLS begins, so the trust settings play no part and the error is
  // that of the connect.
  auto refused = DialTLS("127.0.0.1:" + std::to_string(ClosedPort()), Trusting(ca_, "srv1.test"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("connect: connection refused"));
}

TEST_F(ConnTls, HandshakeAgainstASilentServerTimesOut) {
  // Nobody reads the client's hello.
  int port = 0;
  // The kernel completes the TCP connect through the listener's queue, so the connect limit, left
  // at its default, is not what runs out. The client's hello stays unread, and the short handshake
  // limit has to end the wait.
  Fd listener = SilentListener(port);
  auto start = net::Clock::now();
  auto conn =
      DialTLS("127.0.0.1:" + std::to_string(port), Trusting(ca_, "srv1.test"), {.handshake = kShortLimit});
  EXPECT_LT(net::Clock::now() - start, kHangBound);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), HasSubstr("i/o timeout"));
}

}  // namespace
}  // namespace zt::ldap
