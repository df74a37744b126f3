// Encoding the requests and decoding a reply, with the decoded size counted.
#include "telemetry/ldap/messages.hpp"

#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/filter.hpp"
#include "telemetry/ldap/result_codes.hpp"

namespace zt::ldap {
namespace {

constexpr int kLdapVersion = 3;
constexpr uint8_t kSimpleAuthTag = ber::Context(0, false);
constexpr uint8_t kExtendedRequestNameTag = ber::Context(0, false);
constexpr uint8_t kExtendedResponseNameTag = ber::Context(10, false);
constexpr int kScopeBaseObject = 0;
constexpr int kNeverDerefAliases = 0;
// Result codes are one octet.
constexpr int64_t kMaxResultCode = 255;
// A field of a reply whose number lies outside what the protocol allows.
std::unexpected<Error> OutOfRange(std::string_view field, int64_t value) {
  return Fail("ldap: " + std::string(field) + " " + std::to_string(value) + " out of range");
}
// The allocator's bookkeeping and rounding per heap block (glibc: a header
// of 8 bytes, sizes rounded up to 16, and a remainder too small to split
// off left in the block), counted generously.
constexpr size_t kAllocationOverhead = 64;
// Strings up to this length live inside the string object itself.
const size_t kInPlaceLength = std::string().capacity();

// Charges what a reply costs in memory as it is decoded, and refuses once
// the charges pass the limit, before the next thing is allocated.
class Budget {
 public:
  explicit Budget(size_t limit) : limit_(limit) {}

  Status Charge(size_t bytes) {
    used_ += bytes;
    if (used_ > limit_)
      return Fail(LdapError(kSizeLimitExceeded,
                            "ldap: reply decodes to more than " + std::to_string(limit_) + " bytes"));
    return {};
  }
  // The heap block a string of `length` bytes needs beyond its object.
  Status ChargeString(size_t length) {
    return Charge(length > kInPlaceLength ? length + 1 + kAllocationOverhead : 0);
  }
  // The buffer of a vector reserved for exactly `count` elements.
  Status ChargeArray(size_t count, size_t element_size) {
    return Charge(count == 0 ? 0 : count * element_size + kAllocationOverhead);
  }
  size_t used() const { return used_; }

 private:
  size_t limit_;
  size_t used_ = 0;
};

std::string Message(int message_id, std::string_view protocol_op) {
  return ber::Tlv(ber::kSequence, ber::Integer(message_id) + std::string(protocol_op));
}

std::string ValueSet(const std::vector<std::string>& values) {
  std::string content;
  for (const auto& value : values) content += ber::OctetString(value);
  return ber::Tlv(ber::kSet, content);
}

Result<std::string> ReadString(ber::Reader& reader, Budget& budget) {
  auto element = reader.Next(ber::kOctetString);
  if (!element) return Fail(element.error());
  if (auto charged = budget.ChargeString(element->content.size()); !charged) return Fail(charged.error());
  return std::string(element->content);
}

// The elements left in `reader`, counted without reading them into memory.
Result<size_t> CountElements(ber::Reader reader) {
  size_t count = 0;
  for (; !reader.empty(); ++count) {
    auto element = reader.Next();
    if (!element) return Fail(element.error());
  }
  return count;
}

Status DecodeResult(ber::Reader& reader, Reply& reply, Budget& budget) {
  auto code_element = reader.Next(ber::kEnumerated);
  if (!code_element) return Fail(code_element.error());
  auto code = ber::ParseInteger(*code_element);
  if (!code) return Fail(code.error());
  if (*code < 0 || *code > kMaxResultCode) return OutOfRange("result code", *code);
  reply.result.code = static_cast<int>(*code);
  auto matched = ReadString(reader, budget);
  if (!matched) return Fail(matched.error());
  reply.result.matched_dn = std::move(*matched);
  auto diagnostic = ReadString(reader, budget);
  if (!diagnostic) return Fail(diagnostic.error());
  reply.result.diagnostic = std::move(*diagnostic);
  // Optional trailers: referral, SASL credentials, extended response name
  // and value. Only the response name matters here.
  while (!reader.empty()) {
    auto trailer = reader.Next();
    if (!trailer) return Fail(trailer.error());
    if (reply.op == kExtendedResponse && trailer->tag == kExtendedResponseNameTag) {
      if (auto charged = budget.ChargeString(trailer->content.size()); !charged) return Fail(charged.error());
      reply.response_name = std::string(trailer->content);
    }
  }
  return {};
}

Status DecodeAttribute(ber::Reader& list, Entry& entry, Budget& budget) {
  auto attribute_element = list.Next(ber::kSequence);
  if (!attribute_element) return Fail(attribute_element.error());
  auto attribute = list.Enter(*attribute_element);
  if (!attribute) return Fail(attribute.error());
  Attribute decoded;
  auto name = ReadString(*attribute, budget);
  if (!name) return Fail(name.error());
  decoded.name = std::move(*name);
  auto values_element = attribute->Next(ber::kSet);
  if (!values_element) return Fail(values_element.error());
  auto values = attribute->Enter(*values_element);
  if (!values) return Fail(values.error());
  // An empty value is two bytes on the wire but a whole string object here.
  auto count = CountElements(*values);
  if (!count) return Fail(count.error());
  if (auto charged = budget.ChargeArray(*count, sizeof(std::string)); !charged) return Fail(charged.error());
  decoded.values.reserve(*count);
  while (!values->empty()) {
    auto value = ReadString(*values, budget);
    if (!value) return Fail(value.error());
    decoded.values.push_back(std::move(*value));
  }
  if (!attribute->empty()) return Fail("ldap: unexpected element after attribute values");
  entry.attributes.push_back(std::move(decoded));
  return {};
}

Status DecodeEntry(ber::Reader& reader, Entry& entry, Budget& budget) {
  auto dn = ReadString(reader, budget);
  if (!dn) return Fail(dn.error());
  entry.dn = std::move(*dn);
  auto list_element = reader.Next(ber::kSequence);
  if (!list_element) return Fail(list_element.error());
  auto list = reader.Enter(*list_element);
  if (!list) return Fail(list.error());
  auto count = CountElements(*list);
  if (!count) return Fail(count.error());
  if (auto charged = budget.ChargeArray(*count, sizeof(Attribute)); !charged) return Fail(charged.error());
  entry.attributes.reserve(*count);
  while (!list->empty()) {
    auto attribute = DecodeAttribute(*list, entry, budget);
    if (!attribute) return Fail(attribute.error());
  }
  if (!reader.empty()) return Fail("ldap: unexpected element after entry attributes");
  return {};
}

Status DecodeProtocolOp(const ber::Element& op_element, const ber::Reader& parent, Reply& reply,
                        Budget& budget) {
  if (!IsResultOp(reply.op) && reply.op != kSearchResultEntry) return {};
  auto reader = parent.Enter(op_element);
  if (!reader) return Fail(reader.error());
  if (reply.op == kSearchResultEntry) return DecodeEntry(*reader, reply.entry, budget);
  return DecodeResult(*reader, reply, budget);
}

}  // namespace

std::string EncodeBindRequest(int message_id, std::string_view dn, std::string_view password) {
  // The password is copied once, into a buffer reserved to the request's
  // final size: no buffer freed on the way holds it. The caller wipes the
  // request when it is sent.
  std::string id = ber::Integer(message_id);
  std::string before_password =
      ber::Integer(kLdapVersion) + ber::OctetString(dn) + ber::TlvHeader(kSimpleAuthTag, password.size());
  size_t op_size = before_password.size() + password.size();
  std::string op_header = ber::TlvHeader(ber::Application(kBindRequest, true), op_size);
  size_t message_size = id.size() + op_header.size() + op_size;
  std::string out = ber::TlvHeader(ber::kSequence, message_size);
  out.reserve(out.size() + message_size);
  out += id;
  out += op_header;
  out += before_password;
  out += password;
  return out;
}

Result<std::string> EncodeSearchRequest(int message_id, const SearchRequest& request) {
  auto filter = CompileFilter(request.filter);
  if (!filter) return Fail(filter.error());
  std::string attributes;
  for (const auto& attribute : request.attributes) attributes += ber::OctetString(attribute);
  std::string content = ber::OctetString(request.base) + ber::Enumerated(kScopeBaseObject) +
                        ber::Enumerated(kNeverDerefAliases) + ber::Integer(0) + ber::Integer(0) +
                        ber::Boolean(false) + *filter + ber::Tlv(ber::kSequence, attributes);
  return Message(message_id, ber::Tlv(ber::Application(kSearchRequest, true), content));
}

std::string EncodeModifyRequest(int message_id, std::string_view dn, const std::vector<Change>& changes) {
  std::string encoded_changes;
  for (const auto& change : changes) {
    std::string modification = ber::OctetString(change.attribute) + ValueSet(change.values);
    encoded_changes += ber::Tlv(ber::kSequence, ber::Enumerated(static_cast<int>(change.op)) +
                                                    ber::Tlv(ber::kSequence, modification));
  }
  std::string content = ber::OctetString(dn) + ber::Tlv(ber::kSequence, encoded_changes);
  return Message(message_id, ber::Tlv(ber::Application(kModifyRequest, true), content));
}

std::string EncodeStartTLSRequest(int message_id) {
  return Message(message_id, ber::Tlv(ber::Application(kExtendedRequest, true),
                                      ber::OctetString(kStartTLSOid, kExtendedRequestNameTag)));
}

std::string EncodeUnbindRequest(int message_id) {
  return Message(message_id, ber::Tlv(ber::Application(kUnbindRequest, false), ""));
}

bool IsResultOp(int op) {
  switch (op) {
    case kBindResponse:
    case kSearchResultDone:
    case kModifyResponse:
    case kAddResponse:
    case kDelResponse:
    case kModifyDNResponse:
    case kCompareResponse:
    case kExtendedResponse:
      return true;
    default:
      return false;
  }
}

bool IsNoticeOfDisconnection(const Reply& reply) {
  return reply.message_id == kUnsolicitedMessageId && reply.op == kExtendedResponse &&
         reply.response_name == kNoticeOfDisconnectionOid;
}

Result<Reply> DecodeReply(std::string_view message, size_t max_decoded_size) {
  auto checked = ber::CheckElement(message);
  if (!checked) return Fail(checked.error());
  Budget budget(max_decoded_size);
  if (auto charged = budget.Charge(sizeof(Reply)); !charged) return Fail(charged.error());
  ber::Reader top(message);
  auto envelope = top.Next(ber::kSequence);
  if (!envelope) return Fail(envelope.error());
  auto reader = top.Enter(*envelope);
  if (!reader) return Fail(reader.error());

  Reply reply;
  auto id_element = reader->Next(ber::kInteger);
  if (!id_element) return Fail(id_element.error());
  auto id = ber::ParseInteger(*id_element);
  if (!id) return Fail(id.error());
  if (*id < 0 || *id > kMaxMessageId) return OutOfRange("message ID", *id);
  reply.message_id = static_cast<int>(*id);

  auto op_element = reader->Next();
  if (!op_element) return Fail(op_element.error());
  if ((op_element->tag & ber::kClassMask) != ber::kApplicationClass)
    return Fail("ldap: protocol operation is not an application tag");
  reply.op = op_element->tag & ber::kTagNumberMask;
  if ((IsResultOp(reply.op) || reply.op == kSearchResultEntry) && !op_element->constructed())
    return Fail("ldap: protocol operation " + std::to_string(reply.op) + " is not constructed");
  auto decoded = DecodeProtocolOp(*op_element, *reader, reply, budget);
  if (!decoded) return Fail(decoded.error());
  // Controls may follow; this client asks for none and reads none.
  reply.decoded_size = budget.used();
  return reply;
}

}  // namespace zt::ldap
