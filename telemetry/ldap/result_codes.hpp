// LDAP result codes: the names printed in error texts and the one way the
// client builds an LDAP error, so that every failure reads
// `LDAP Result Code <code> "<name>": <detail>`.
#pragma once

#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::ldap {

inline constexpr int kSuccess = 0;
inline constexpr int kSizeLimitExceeded = 4;
inline constexpr int kUndefinedAttributeType = 17;

// Codes the client gives to failures it finds itself.
inline constexpr int kNetworkError = 200;
inline constexpr int kFilterCompileError = 201;
inline constexpr int kFilterDecompileError = 202;
inline constexpr int kDebuggingError = 203;
inline constexpr int kUnexpectedMessage = 204;
inline constexpr int kUnexpectedResponse = 205;

// The name of `code`; empty for a code without one.
std::string_view ResultCodeName(int code);

// The LDAP error for `code` with `detail` after the name.
Error LdapError(int code, std::string_view detail);

}  // namespace zt::ldap
