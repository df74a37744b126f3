// Hostile directories: a server that answers the request under attack with
// broken, huge, endless, slow or no replies at all. Whichever operation meets
// it (the bind of the connection, a search of discovery, the write of a
// registration) must end within its shortened time limits, with an error
// that says what happened and the log line of the package, and without the
// process growing with what the server sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/messages.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/credentials.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/registration.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/server_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::zentari {
namespace {

namespace ber = ldap::ber;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using zt::testing::FakeDirectory;
using zt::testing::LdapRequest;
using Session = FakeDirectory::Session;
using Answer = std::function<void(const LdapRequest&, Session&)>;
using namespace std::chrono_literals;

constexpr auto& kName = zt::testing::kPackageServerName;
constexpr char kAdmin[] = "cn=admin,o=acme";
constexpr auto& kProxy = zt::testing::kPackageProxy;
constexpr char kContext[] = "O=acme";
constexpr char kServerDN[] = "CN=srv1,OU=servers,O=acme";
constexpr char kFullName[] = ".CN=srv1.OU=servers.O=acme.T=ACME.";

constexpr std::chrono::milliseconds kLimit{500};
const ldap::Limits kLimits{kLimit, kLimit, kLimit};
// Streams of tens of mebibytes take their time on a busy machine (and under
// the sanitizers); their limit leaves room for the client's own caps to end
// them first.
constexpr std::chrono::milliseconds kStreamLimit{8000};
const ldap::Limits kStreamLimits{kStreamLimit, kStreamLimit, kStreamLimit};
// Generous: only a hang (or a wait of the shipped 60 s) fails it.
constexpr auto kHangBound = 30s;

constexpr size_t kOneGiB = size_t{1} << 30;
constexpr size_t kStreamChunk = size_t{1} << 20;
constexpr int kNestingDepth = 10'000;
constexpr int kUnknownMessageId = 999;
constexpr int kMaxUnexpectedMessages = 1000;  // the client's tolerance per request

// --- Hostile answers ---

// The reply op answering `request`: what a sane server would send.
int ResponseOp(const LdapRequest& request) {
  switch (request.op) {
    case ldap::kSearchRequest:
      return ldap::kSearchResultDone;
    case ldap::kExtendedRequest:
      return ldap::kExtendedResponse;
    default:
      return request.op + 1;
  }
}

std::string Reply(const LdapRequest& request) {
  return zt::testing::ResultMessage(request.message_id, ResponseOp(request), 0);
}

// A reply whose outer length is right for the bytes sent, but whose last
// field claims a byte that is not there.
std::string TruncatedReply(const LdapRequest& request) {
  std::string reply = Reply(request);
  reply.pop_back();
  reply[1] = static_cast<char>(reply[1] - 1);
  return reply;
}

// The identifier and definite length of an element of `length` bytes.
std::string Header(uint8_t tag, size_t length) {
  std::string header(1, static_cast<char>(tag));
  if (length < 0x80) return header + static_cast<char>(length);
  std::string octets;
  for (size_t rest = length; rest != 0; rest >>= 8)
    octets.insert(octets.begin(), static_cast<char>(rest & 0xff));
  return header + static_cast<char>(0x80 | octets.size()) + octets;
}

std::string SequenceHeader(size_t length) { return Header(ber::kSequence, length); }

// A well-framed reply whose operation holds `depth` nested SEQUENCEs.
std::string DeeplyNestedReply(const LdapRequest& request, int depth) {
  std::vector<std::string> headers;
  size_t inner = 0;
  for (int level = 0; level < depth; ++level) {
    headers.push_back(SequenceHeader(inner));
    inner += headers.back().size();
  }
  std::string nested;
  nested.reserve(inner);
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) nested += *it;
  std::string op = ber::Tlv(ber::Application(ResponseOp(request), true), nested);
  return ber::Tlv(ber::kSequence, ber::Integer(request.message_id) + op);
}

// Announces a message of `size` bytes with a four-octet length.
std::string AnnouncedHeader(uint32_t size) {
  std::string header = "\x30\x84";
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xff);
  return header;
}

// Sends the header of a 1 GiB reply, then really streams the gigabyte, a
// mebibyte at a time, until the client hangs up.
void StreamOneGiBReply(Session& s) {
  s.Send(AnnouncedHeader(static_cast<uint32_t>(kOneGiB)));
  const std::string chunk(kStreamChunk, '\x04');
  for (size_t sent = 0; sent < kOneGiB && !s.closed(); sent += chunk.size()) s.Send(chunk);
}

// Streams search entries of a mebibyte each, a gigabyte in all, until the
// client hangs up.
void StreamOneGiBOfEntries(const LdapRequest& r, Session& s) {
  const std::string value(kStreamChunk - 64, 'v');
  const std::string entry = zt::testing::EntryMessage(r.message_id, r.dn, {{"networkAddress", {value}}});
  for (size_t sent = 0; sent < kOneGiB && !s.closed(); sent += entry.size()) s.Send(entry);
}

// A search entry whose one attribute holds `count` copies of `value`, built
// in one piece: through ldap::Attribute the directory would itself hold the
// millions of strings under test.
std::string EntryOfEqualValues(const LdapRequest& r, size_t count, const std::string& value) {
  const std::string one = ber::OctetString(value);
  const std::string name = ber::OctetString("networkAddress");
  const size_t values_size = count * one.size();
  const std::string values_header = Header(ber::kSet, values_size);
  const size_t attribute_size = name.size() + values_header.size() + values_size;
  const std::string attribute_header = SequenceHeader(attribute_size);
  const size_t list_size = attribute_header.size() + attribute_size;
  const std::string list_header = SequenceHeader(list_size);
  const std::string dn = ber::OctetString(r.dn);
  const size_t op_size = dn.size() + list_header.size() + list_size;
  const std::string op_header = Header(ber::Application(ldap::kSearchResultEntry, true), op_size);
  const std::string id = ber::Integer(r.message_id);
  const size_t message_size = id.size() + op_header.size() + op_size;
  std::string message = SequenceHeader(message_size);
  message.reserve(message.size() + message_size);
  message += id + op_header + dn + list_header + attribute_header + name + values_header;
  for (size_t i = 0; i < count; ++i) message += one;
  return message;
}

// `entries` search entries of `count` copies of `value` (fewer if the client
// hangs up first), then the end of the search.
Answer EntriesOfEqualValues(size_t entries, size_t count, const std::string& value) {
  return [=](const LdapRequest& r, Session& s) {
    const std::string entry = EntryOfEqualValues(r, count, value);
    for (size_t sent = 0; sent < entries && !s.closed(); ++sent) s.Send(entry);
    s.Reply(0);
  };
}

// Four entries of two million empty values each: 16 MB on the wire, eight
// million string objects (256 MiB) if decoded as they come.
const Answer kTwoMillionEmptyValuesFourTimes = EntriesOfEqualValues(4, 2'000'000, "");
// Entries of 300,000 empty values: each 600 kB on the wire and about 10 MB
// once decoded, under the limit of one reply; together past the search's.
const Answer kEntriesOf300kEmptyValues = EntriesOfEqualValues(16, 300'000, "");
// The costliest entries one reply may hold: 8 MB on the wire, just under
// 16 MiB once decoded (values of 14 bytes still live inside their string
// objects); the third passes the search's limit.
const Answer kEntriesOfHalfAMillionShortValues = EntriesOfEqualValues(4, 500'000, std::string(14, 'v'));

// Small entries for the search, one every `pause`, without end.
void TrickleEntries(const LdapRequest& r, Session& s, std::chrono::milliseconds pause) {
  const std::string entry = zt::testing::EntryMessage(r.message_id, r.dn, {{"networkAddress", {"9#x"}}});
  while (!s.closed()) {
    s.Send(entry);
    std::this_thread::sleep_for(pause);
  }
}

void FloodWithUnknownIds(Session& s, std::chrono::milliseconds pause) {
  const std::string stray = zt::testing::ResultMessage(kUnknownMessageId, ldap::kModifyResponse, 0);
  while (!s.closed()) {
    s.Send(stray);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

struct Attack {
  const char* name;
  Answer answer;
  Matcher<std::string> error;
  // The search of 1 GiB of entries only makes sense as a search.
  bool search_only = false;
  ldap::Limits limits = kLimits;
};

const Matcher<std::string> kTimedOut =
    AllOf(StartsWith("unable to read LDAP response packet: "), EndsWith("i/o timeout"));
const std::string kInvalidPacket = R"(LDAP Result Code 200 "Network Error": Invalid packet format)";
const std::string kSearchTooLarge =
    R"(LDAP Result Code 4 "Size Limit Exceeded": ldap: search replies exceed 33554432 bytes)";

std::vector<Attack> Attacks() {
  return {
      {"truncated reply", [](const LdapRequest& r, Session& s) { s.Send(TruncatedReply(r)); },
       kInvalidPacket},
      {"length field of 2 GiB",
       [](const LdapRequest&, Session& s) { s.Send(AnnouncedHeader(0x80000000u) + std::string(64, '\0')); },
       kInvalidPacket},
      {"nesting 10,000 deep",
       [](const LdapRequest& r, Session& s) { s.Send(DeeplyNestedReply(r, kNestingDepth)); }, kInvalidPacket},
      {"flood of replies with unknown message IDs",
       [](const LdapRequest&, Session& s) { FloodWithUnknownIds(s, 0ms); },
       "LDAP Result Code 204 \"Unexpected Message\": ldap: more than 1000 messages answering no request"},
      {"slow trickle of replies with unknown message IDs",
       [](const LdapRequest&, Session& s) { FloodWithUnknownIds(s, 50ms); }, kTimedOut},
      {"reply of another operation's type",
       [](const LdapRequest& r, Session& s) {
         s.Send(zt::testing::ResultMessage(r.message_id, ldap::kCompareResponse, 0));
       },
       R"(LDAP Result Code 205 "Unexpected Response": ldap: unexpected reply of protocol tag 15)"},
      {"close in the middle of a reply",
       [](const LdapRequest& r, Session& s) {
         std::string reply = Reply(r);
         s.Send(reply.substr(0, reply.size() / 2));
         s.Close();
       },
       "unable to read LDAP response packet: unexpected EOF"},
      {"accepts and never answers", [](const LdapRequest&, Session&) {}, kTimedOut},
      {"drips a byte per second", [](const LdapRequest& r, Session& s) { s.Drip(Reply(r)); }, kTimedOut},
      {"1 GiB reply, announced and streamed", [](const LdapRequest&, Session& s) { StreamOneGiBReply(s); },
       kInvalidPacket},
      {"1 GiB of search entries, streamed", StreamOneGiBOfEntries,
       R"(LDAP Result Code 4 "Size Limit Exceeded": ldap: search replies exceed 33554432 bytes)", true,
       kStreamLimits},
      {"four entries of two million empty values", kTwoMillionEmptyValuesFourTimes, kSearchTooLarge, true,
       kStreamLimits},
      {"entries of 300,000 empty values", kEntriesOf300kEmptyValues, kSearchTooLarge, true, kStreamLimits},
      {"entries of half a million short values", kEntriesOfHalfAMillionShortValues, kSearchTooLarge, true,
       kStreamLimits},
      {"search entries trickling in without end",
       [](const LdapRequest& r, Session& s) { TrickleEntries(r, s, 50ms); }, kTimedOut, true},
  };
}

// --- The operations under attack ---

// The local server's files (a trust folder with the CA, a server certificate
// for kName) and a fake directory over TLS whose every request of kind
// `attacked` is answered by the attack.
class HostileTest : public zt::testing::PackageFixture {
 protected:
  HostileTest() : PackageFixture(kLimits) {}

  std::unique_ptr<FakeDirectory> Directory(int attacked, const Answer& attack) const {
    return std::make_unique<FakeDirectory>(
        [attacked, attack](const LdapRequest& r, Session& s) {
          if (r.op == attacked) return attack(r, s);
          FakeDirectory::Answer(r, s);
        },
        Identity());
  }

  Status Bind(const FakeDirectory& directory) const {
    auto conn = ConnectTo(directory, kAdmin, "secret");
    if (!conn) return Fail(conn.error());
    return {};
  }

  Result<std::string> Discover(const FakeDirectory& directory) const {
    return DiscoverIn(directory, kFullName);
  }

  Status Register(const FakeDirectory& directory) const {
    return RegisterIn(directory, kAdmin, kContext, kServerDN,
                      [](int) { ADD_FAILURE() << "a hostile reply was retried"; });
  }
};

// Runs `operation`, which must fail within kHangBound, and returns its error.
template <typename Operation>
Error FailsInTime(Operation operation) {
  auto start = net::Clock::now();
  auto result = operation();
  EXPECT_LT(net::Clock::now() - start, kHangBound);
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? Error{} : result.error();
}

size_t CountStrayLines(const std::vector<std::string>& lines) {
  return std::count(lines.begin(), lines.end(),
                    "Received unexpected message " + std::to_string(kUnknownMessageId) + ", false");
}

TEST_F(HostileTest, BindAnsweredByAHostileServer) {
  for (const Attack& attack : Attacks()) {
    if (attack.search_only) continue;
    SCOPED_TRACE(attack.name);
    limits_ = attack.limits;
    zt::testing::LogCapture log;
    auto directory = Directory(ldap::kBindRequest, attack.answer);
    Error error = FailsInTime([&] { return Bind(*directory); });
    EXPECT_THAT(error.text(), attack.error);
    auto lines = log.Lines();
    EXPECT_THAT(lines, Contains("Bind failed for user: " + std::string(kAdmin) + ", err: " + error.text()));
    EXPECT_LE(CountStrayLines(lines), static_cast<size_t>(kMaxUnexpectedMessages));
  }
}

TEST_F(HostileTest, DiscoverySearchAnsweredByAHostileServer) {
  for (const Attack& attack : Attacks()) {
    SCOPED_TRACE(attack.name);
    limits_ = attack.limits;
    zt::testing::LogCapture log;
    auto directory = Directory(ldap::kSearchRequest, attack.answer);
    Error error = FailsInTime([&] { return Discover(*directory); });
    auto lines = log.Lines();
    // The first level's failure is logged as it is; the walk goes on, on a
    // connection that is either still framed (and attacked again) or gone.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ldap admin bind succeeded");
    size_t first = 1 + CountStrayLines(lines);
    ASSERT_LT(first, lines.size());
    EXPECT_THAT(lines[first], attack.error);
    EXPECT_THAT(
        error.text(),
        ::testing::AnyOf(attack.error, R"(LDAP Result Code 200 "Network Error": ldap: connection closed)"));
    EXPECT_LE(CountStrayLines(lines), static_cast<size_t>(kMaxUnexpectedMessages));
  }
}

TEST_F(HostileTest, RegistrationWriteAnsweredByAHostileServer) {
  for (const Attack& attack : Attacks()) {
    if (attack.search_only) continue;
    SCOPED_TRACE(attack.name);
    limits_ = attack.limits;
    zt::testing::LogCapture log;
    auto directory = Directory(ldap::kModifyRequest, attack.answer);
    Error error = FailsInTime([&] { return Register(*directory); });
    // The front end logs the returned error ("Failed to add telemetry to
    // zentari %v"); the package adds nothing for a failure other than 17.
    EXPECT_THAT(error.text(), attack.error);
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "ldap admin bind succeeded");
    EXPECT_LE(CountStrayLines(lines), static_cast<size_t>(kMaxUnexpectedMessages));
  }
}

TEST_F(HostileTest, FloodIsLoggedMessageByMessageUpToTheLimit) {
  zt::testing::LogCapture log;
  auto directory =
      Directory(ldap::kBindRequest, [](const LdapRequest&, Session& s) { FloodWithUnknownIds(s, 0ms); });
  Error error = FailsInTime([&] { return Bind(*directory); });
  EXPECT_TRUE(error.IsLdap(204));
  auto lines = log.Lines();
  EXPECT_EQ(CountStrayLines(lines), static_cast<size_t>(kMaxUnexpectedMessages));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kMaxUnexpectedMessages) + 1);
}

// --- Directories that cannot prove their name ---

// Each directory certificate the client must refuse, by the direct TLS
// attempt and by the upgrade after StartTLS alike, before any bind; and the
// IP literal that it must accept. The expected name is the common name of
// the local server certificate.
TEST_F(HostileTest, UnprovenDirectoryNeverSeesABind) {
  zt::testing::TestCA foreign("Foreign CA");
  const std::string ip = "127.0.0.1";
  struct Case {
    const char* name;
    std::string expected_name;
    zt::testing::KeyPair identity;
    std::string error;  // empty: accepted
  } cases[] = {
      {"signed by a CA outside the trust folder", kName,
       foreign.Issue({.common_name = kName, .dns_names = {kName}}), "unable to get local issuer certificate"},
      {"for another name", kName,
       server_.ca().Issue({.common_name = "srv2.acme.test", .dns_names = {"srv2.acme.test"}}),
       "hostname mismatch"},
      {"expired", kName,
       server_.ca().Issue(
           {.common_name = kName, .dns_names = {kName}, .valid_from_days = -30, .valid_to_days = -1}),
       "certificate has expired"},
      {"self-signed", kName, zt::testing::SelfSigned({.common_name = kName, .dns_names = {kName}}),
       "self-signed certificate"},
      {"IP literal expected, another address certified", ip,
       server_.ca().Issue({.common_name = ip, .ip_addresses = {"127.0.0.2"}}), "IP address mismatch"},
      {"IP literal expected, certified only as a DNS name", ip,
       server_.ca().Issue({.common_name = ip, .dns_names = {ip}}), "IP address mismatch"},
      {"IP literal expected and certified", ip, server_.ca().Issue({.common_name = ip, .ip_addresses = {ip}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::testing::WriteFile(files_.server_cert, server_.ca().Issue({.common_name = c.expected_name}).cert_pem);
    zt::testing::LogCapture log;
    FakeDirectory directory(nullptr, c.identity);
    // The TLS port first (its direct attempt meets the certificate), then
    // the plain port (where the StartTLS upgrade meets it).
    auto direct = ConnectTo(directory, kAdmin, "secret");
    auto upgraded = GetLDAPConnWithin(directory.address(), kAdmin, "secret", Tls().value(), kLimits);
    if (c.error.empty()) {
      EXPECT_TRUE(direct) << direct.error().text();
      EXPECT_TRUE(upgraded) << upgraded.error().text();
      continue;
    }
    ASSERT_FALSE(direct);
    ASSERT_FALSE(upgraded);
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "Failed to stablish connection over port: 636, err: LDAP Result Code 200 \"Network Error\": "
              "tls: certificate verify failed: " +
                  c.error);
    EXPECT_EQ(upgraded.error().text(),
              "LDAP Result Code 200 \"Network Error\": TLS handshake failed (tls: "
              "certificate verify failed: " +
                  c.error + ")");
    for (const auto& r : directory.requests())
      EXPECT_NE(r.op, ldap::kBindRequest) << "a bind reached the directory";
  }
}

// --- Memory ---

// Each stream that ends at one of the client's caps, in a child of its own:
// whatever it costs on the wire or once decoded, the gigabyte streams
// included, the process stays within 64 MiB of an idle child. The directory
// runs in the child too, so its own buffers count; it streams a mebibyte at
// a time.
TEST_F(HostileTest, NoReplyStreamGrowsTheProcessBeyond64MiB) {
  struct Stream {
    const char* name;
    int attacked;
    Answer answer;
    std::string error;
  } streams[] = {
      {"four entries of two million empty values", ldap::kSearchRequest, kTwoMillionEmptyValuesFourTimes,
       kSearchTooLarge},
      {"entries of 300,000 empty values", ldap::kSearchRequest, kEntriesOf300kEmptyValues, kSearchTooLarge},
      {"entries of half a million short values", ldap::kSearchRequest, kEntriesOfHalfAMillionShortValues,
       kSearchTooLarge},
      {"1 GiB of search entries", ldap::kSearchRequest, StreamOneGiBOfEntries, kSearchTooLarge},
      {"1 GiB reply, announced and streamed", ldap::kBindRequest,
       [](const LdapRequest&, Session& s) { StreamOneGiBReply(s); }, kInvalidPacket},
  };
  limits_ = kStreamLimits;
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.name);
    long idle_kib = zt::testing::PeakRssOfChild([] { return true; });
    long hostile_kib = zt::testing::PeakRssOfChild([&] {
      auto directory = Directory(stream.attacked, stream.answer);
      auto conn = ConnectTo(*directory, kProxy, "proxy-secret");
      std::string error = conn ? "" : conn.error().text();
      if (conn) {
        auto entries = (*conn)->Search({kServerDN, "(objectClass=SornServer)", {"networkAddress"}});
        error = entries ? "accepted" : entries.error().text();
      }
      if (error != stream.error) std::cerr << "the stream ended with: " << error << "\n";
      return error == stream.error;
    });
    ASSERT_GT(idle_kib, 0);
    ASSERT_GT(hostile_kib, 0) << "the child's checks failed";
    long growth_mib = (hostile_kib - idle_kib) / 1024;
    std::cout << "peak RSS: idle child " << idle_kib / 1024 << " MiB, " << stream.name << " "
              << hostile_kib / 1024 << " MiB (+" << growth_mib << " MiB)\n";
    // The sanitizers' quarantine of freed memory inflates the figure.
    EXPECT_LE(growth_mib, zt::testing::kSanitizedBuild ? 768 : 64);
  }
}

}  // namespace
}  // namespace zt::zentari
