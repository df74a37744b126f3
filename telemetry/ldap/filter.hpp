// Search filters: the text form (RFC 4515) compiled to the BER form of
// RFC 4511. Only what the directory package asks for is supported: and, or,
// not, equality and presence, with \XX value escapes. A filter wrapped in a
// redundant pair of parentheses, "((objectClass=SornServer))", is the filter
// inside it. Anything else is an LDAP error with code 201.
#pragma once

#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::ldap {

Result<std::string> CompileFilter(std::string_view text);

}  // namespace zt::ldap
