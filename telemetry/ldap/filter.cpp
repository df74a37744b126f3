// Compiling a filter's text form into BER, by a small recursive descent.
#include "telemetry/ldap/filter.hpp"

#include <cctype>

#include "telemetry/ldap/ber.hpp"
#include "telemetry/ldap/result_codes.hpp"

namespace zt::ldap {
namespace {

// Filter choices (RFC 4511 section 4.5.1).
constexpr uint8_t kAndTag = ber::Context(0, true);
constexpr uint8_t kOrTag = ber::Context(1, true);
constexpr uint8_t kNotTag = ber::Context(2, true);
constexpr uint8_t kEqualityTag = ber::Context(3, true);
// Presence is the one primitive choice here: its content is the attribute name itself, with no
// octet string around it, so "(c=*)" becomes 87 01 63.
constexpr uint8_t kPresentTag = ber::Context(7, false);

// Filters nest far less in practice; the bound keeps the recursive descent
// within the BER depth a reply would be allowed.
constexpr int kMaxFilterDepth = 32;
constexpr char kUnexpectedEnd[] = "unexpected end";

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be. Dots
// admit numeric OIDs and semicolons admit options such as "cn;lang-en".
bool IsAttributeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ';' || c == '_';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent parser over the filter text; every failure names
// where the text went wrong.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // A parser serves one call, since pos_ is not rewound. ParseFilter stops after the parenthesis
  // that closes the outermost filter, so "(a=b)(c=d)" is refused here, at offset 5.
  Result<std::string> Compile() {
    if (text_.empty()) return Failure("empty filter");
    auto filter = ParseFilter(0);
    if (!filter) return Fail(filter.error());
    if (pos_ != text_.size())
      return Failure("unexpected text after the filter at offset " + std::to_string(pos_));
    return filter;
  }

 private:
  std::unexpected<Error> Failure(const std::string& what) const {
    return Fail(LdapError(kFilterCompileError, "ldap: " + what + " in filter " + std::string(text_)));
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Unchecked: test AtEnd() first.
  char Peek() const { return text_[pos_]; }

  // filter = "(" filtercomp ")", where filtercomp may itself be a filter in
  // parentheses of its own.
  Result<std::string> ParseFilter(int depth) {
    // Depth counts from 0, so 33 levels pass and the 34th is refused before it recurses. Redundant
    // parentheses use up levels just as operators do.
    if (depth > kMaxFilterDepth) return Failure("filter nested too deeply");
    if (AtEnd() || Peek() != '(') return Failure("expected '(' at offset " + std::to_string(pos_));
    ++pos_;
    if (AtEnd()) return Failure(kUnexpectedEnd);
    Result<std::string> component;
    switch (Peek()) {
      case '&':
        ++pos_;
        component = ParseList(kAndTag, depth);
        break;
      case '|':
        ++pos_;
        component = ParseList(kOrTag, depth);
        break;
      case '!':
        ++pos_;
        component = ParseNot(depth);
        break;
      // The parenthesis is left unconsumed because the nested call expects to see it. The inner
      // encoding is returned without a wrapper, and "((a=b)(c=d))" then fails below, where ')' is
      // required at offset 6.
      case '(':
        component = ParseFilter(depth + 1);
        break;
      default:
        component = ParseItem();
        break;
    }
    if (!component) return Fail(component.error());
    if (AtEnd() || Peek() != ')') return Failure("expected ')' at offset " + std::to_string(pos_));
    ++pos_;
    return component;
  }

  Result<std::string> ParseList(uint8_t tag, int depth) {
    std::string members;
    while (!AtEnd() && Peek() == '(') {
      auto member = ParseFilter(depth + 1);
      if (!member) return Fail(member.error());
      members += *member;
    }
    // An encoded filter is never empty, as it has at least a tag and a length, so empty members
    // means that none was read, as in "(&)".
    if (members.empty()) return Failure("empty filter list at offset " + std::to_string(pos_));
    return ber::Tlv(tag, members);
  }

  Result<std::string> ParseNot(int depth) {
    // Exactly one operand: "(!)" fails inside this call for want of '(', and a second operand
    // fails in the caller, which expects ')'.
    auto inner = ParseFilter(depth + 1);
    if (!inner) return Fail(inner.error());
    return ber::Tlv(kNotTag, *inner);
  }

  // attr "=" value, or attr "=*" for presence.
  Result<std::string> ParseItem() {
    size_t start = pos_;
    while (!AtEnd() && IsAttributeChar(Peek())) ++pos_;
    std::string_view attribute = text_.substr(start, pos_ - start);
    if (attribute.empty())
      return Failure("expected an attribute description at offset " + std::to_string(start));
    if (AtEnd()) return Failure(kUnexpectedEnd);
    if (Peek() != '=') {
      if (Peek() == '>' || Peek() == '<' || Peek() == '~' || Peek() == ':')
        return Failure("unsupported match type at offset " + std::to_string(pos_));
      return Failure("invalid character in attribute description at offset " + std::to_string(pos_));
    }
    ++pos_;
    // Only a lone asterisk means presence; "*b" goes on to ParseValue and is refused there. The
    // ')' stays unread for ParseFilter to consume. At the end of the text substr yields an empty
    // view, so no bounds test is needed.
    if (text_.substr(pos_, 2) == "*)") {
      ++pos_;
      return ber::OctetString(attribute, kPresentTag);
    }
    auto value = ParseValue();
    if (!value) return Fail(value.error());
    return ber::Tlv(kEqualityTag, ber::OctetString(attribute) + ber::OctetString(*value));
  }

  // The assertion value up to the closing parenthesis, escapes decoded.
  Result<std::string> ParseValue() {
    std::string value;
    while (!AtEnd() && Peek() != ')') {
      char c = Peek();
      if (c == '*')
        return Failure("substring filters are not supported (offset " + std::to_string(pos_) + ")");
      if (c == '(' || c == '\0')
        return Failure("unescaped character in value at offset " + std::to_string(pos_));
      if (c == '\\') {
        // Each digit has its own bounds test, so an escape cut short by the end of the text gives
        // -1 instead of a read past it.
        int high = pos_ + 1 < text_.size() ? HexValue(text_[pos_ + 1]) : -1;
        int low = pos_ + 2 < text_.size() ? HexValue(text_[pos_ + 2]) : -1;
        if (high < 0 || low < 0) return Failure("invalid escape at offset " + std::to_string(pos_));
        // Decoded bytes skip the checks above, which is how a value can hold '*', parentheses or
        // NUL: "\2a" gives 2 * 16 + 10 = 42, an asterisk.
        value += static_cast<char>(high * 16 + low);
        pos_ += 3;
        continue;
      }
      value += c;
      ++pos_;
    }
    return value;
  }

  // A view, so the caller's text must outlive the parser; the compiled result is a string of its
  // own.
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> CompileFilter(std::string_view text) { return Parser(text).Compile(); }

}  // namespace zt::ldap
