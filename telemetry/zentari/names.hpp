// The conversions of a full name (.CN=srv1.OU=servers.O=acme.T=ACME.) into
// the DNs the program works with: the DN a registration writes, and the
// components that discovery walks up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/base/error.hpp"

namespace zt::zentari {

// Components of a full name; the leading dot and the tree component dropped.
std::vector<std::string> SplitFDN(std::string_view full_name);
// Whether the "." at `pos` of a full name is escaped, that is part of its
// component rather than a separator: true when an odd run of backslashes
// stands right before it. Both DN conversions follow this one rule.
bool IsEscapedDot(std::string_view full_name, size_t pos);
// The components joined by ","; "FDN is empty" for an empty input.
Result<std::string> GetFdnLdapFormat(std::string_view full_name);
// The bases of discovery's walk, from the server's own DN (GetFdnLdapFormat)
// up to its topmost component: each next base drops the leftmost component.
// Like the walk itself it knows no escapes, so a base starts after every ",".
// Each base is the end of the one DN, held once: a name of 64 KiB and tens of
// thousands of levels costs its own size and one offset a level, not the
// gigabyte that a copy of every base would.
class WalkBaseList {
 public:
  explicit WalkBaseList(std::string dn);
  size_t size() const { return starts_.size(); }
  // The base of `level`, 0 being the server's own DN; valid while the list is.
  std::string_view operator[](size_t level) const { return std::string_view(dn_).substr(starts_[level]); }

 private:
  std::string dn_;
  std::vector<size_t> starts_;
};

// The walk's bases of a full name. "FDN is empty" for an empty input; a name
// without components walks one empty base.
Result<WalkBaseList> WalkBases(std::string_view full_name);

// How the error of a server DN that cannot be derived begins, here and where
// identity reads the configuration; the reason follows.
inline constexpr char kServerDNUnavailable[] = "server DN not available: ";

// The DN a registration writes, from a full name such as
// .CN=srv1.OU=servers.O=acme.T=ACME. (no log line; getServerDN logs).
Result<std::string> ServerDNFromFullName(std::string_view full_name);

}  // namespace zt::zentari
