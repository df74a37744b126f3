// Full-name conversions: a plain replacement of dots for the DN that is
// written, a split into components for the DN that is walked.
#include "telemetry/zentari/names.hpp"

namespace zt::zentari {
namespace {

// Where the DN ends in a full name whose dots have become commas: the tree
// component is no part of a DN.
constexpr std::string_view kTreeMark = ",T=";

// Every separating dot becomes a comma. An escaped dot stays a dot and loses
// its escaping backslash, since a dot needs no escape in a DN: .CN=a\.b.O=x.
// names CN=a.b,O=x, the same entry as the configuration. Escaped backslashes
// stay as written, which is also how a DN escapes them.
std::string DotsToCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.') {
      out += text[i];
    } else if (IsEscapedDot(text, i)) {
      out.back() = '.';
    } else {
      out += ',';
    }
  }
  return out;
}

}  // namespace

// A dot ends a component unless an odd run of backslashes stands right before
// it: the last backslash of the run escapes the dot and the others pair up as
// escaped backslashes. After an even run (none, two, four...) every backslash
// is already paired, so the dot separates: ".CN=a\\.b." splits into "CN=a\\"
// and "b".
bool IsEscapedDot(std::string_view full_name, size_t pos) {
  size_t run = 0;
  while (run < pos && full_name[pos - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

std::vector<std::string> SplitFDN(std::string_view full_name) {
  std::vector<std::string> components;
  size_t start = 1;  // the leading dot belongs to no component
  for (size_t i = 1; i < full_name.size(); ++i) {
    if (full_name[i] != '.' || IsEscapedDot(full_name, i)) continue;
    components.emplace_back(full_name.substr(start, i - start));
    start = i + 1;
  }
  // Text after the last separator is no component; of those emitted, the
  // last is the tree, which a DN never holds.
  if (components.size() >= 2) components.pop_back();
  return components;
}

Result<std::string> GetFdnLdapFormat(std::string_view full_name) {
  if (full_name.empty()) return Fail("FDN is empty");
  std::string dn;
  auto components = SplitFDN(full_name);
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) dn += ',';
    dn += components[i];
  }
  return dn;
}

WalkBaseList::WalkBaseList(std::string dn) : dn_(std::move(dn)) {
  starts_.push_back(0);
  for (size_t comma = dn_.find(','); comma != std::string::npos; comma = dn_.find(',', comma + 1))
    starts_.push_back(comma + 1);
}

Result<WalkBaseList> WalkBases(std::string_view full_name) {
  auto dn = GetFdnLdapFormat(full_name);
  if (!dn) return Fail(dn.error());
  return WalkBaseList(std::move(*dn));
}

Result<std::string> ServerDNFromFullName(std::string_view full_name) {
  std::string_view text = full_name;
  if (text.starts_with('.')) text.remove_prefix(1);
  if (text.ends_with('.')) text.remove_suffix(1);
  std::string replaced = DotsToCommas(text);
  size_t tree = replaced.find(kTreeMark);
  // Without the tree component the full name is not one the configuration
  // reader builds; cutting nowhere would register a wrong name.
  if (tree == std::string::npos)
    return Fail(std::string(kServerDNUnavailable) + "the full name " + std::string(full_name) +
                " holds no tree component (\",T=\")");
  return replaced.substr(0, tree);
}

}  // namespace zt::zentari
