// The names of the LDAP result codes and the LDAP error built from them.
#include "telemetry/ldap/result_codes.hpp"

#include <string>

namespace zt::ldap {
namespace {

// Turns numeric LDAP result codes into names and builds the error text around them. A constant
// table holds both the protocol's codes and the ones the client gives to its own failures.
// ResultCodeName searches it, and LdapError puts the name it finds into the message and passes the
// code along with the text.
struct NamedCode {
  int code;
  std::string_view name;
};

// The order is for the reader only, as the lookup scans from the start. Of two rows with the same
// code, the later would never be found.
constexpr NamedCode kNames[] = {
    {0, "Success"},
    {1, "Operations Error"},
    {2, "Protocol Error"},
    {3, "Time Limit Exceeded"},
    {4, "Size Limit Exceeded"},
    {5, "Compare False"},
    {6, "Compare True"},
    {7, "Auth Method Not Supported"},
    {8, "Strong Auth Required"},
    {10, "Referral"},
    {11, "Admin Limit Exceeded"},
    {12, "Unavailable Critical Extension"},
    {13, "Confidentiality Required"},
    {14, "Sasl Bind In Progress"},
    {16, "No Such Attribute"},
    {17, "Undefined Attribute Type"},
    {18, "Inappropriate Matching"},
    {19, "Constraint Violation"},
    {20, "Attribute Or Value Exists"},
    {21, "Invalid Attribute Syntax"},
    {32, "No Such Object"},
    {33, "Alias Problem"},
    {34, "Invalid DN Syntax"},
    {36, "Alias Dereferencing Problem"},
    {48, "Inappropriate Authentication"},
    {49, "Invalid Credentials"},
    {50, "Insufficient Access Rights"},
    {51, "Busy"},
    {52, "Unavailable"},
    {53, "Unwilling To Perform"},
    {54, "Loop Detect"},
    {64, "Naming Violation"},
    {65, "Object Class Violation"},
    {66, "Not Allowed On Non Leaf"},
    {67, "Not Allowed On RDN"},
    {68, "Entry Already Exists"},
    {69, "Object Class Mods Prohibited"},
    {71, "Affects Multiple DSAs"},
    {80, "Other"},
    {kNetworkError, "Network Error"},
    {kFilterCompileError, "Filter Compile Error"},
    {kFilterDecompileError, "Filter Decompile Error"},
    {kDebuggingError, "Debugging Error"},
    {kUnexpectedMessage, "Unexpected Message"},
    {kUnexpectedResponse, "Unexpected Response"},
};

}  // namespace

std::string_view ResultCodeName(int code) {
  for (const auto& entry : kNames)
    if (entry.code == code) return entry.name;
  // An unknown code is no failure. LdapError then leaves the quotes empty, as in `LDAP Result Code
  // 9 "": reserved`, and the number still identifies the error.
  return {};
}

Error LdapError(int code, std::string_view detail) {
  // The names are plain ASCII without quotes or backslashes, so quoting them
  // needs no escapes.
  std::string text = "LDAP Result Code " + std::to_string(code) + " \"";
  text += ResultCodeName(code);
  text += "\": ";
  text += detail;
  return Error::Ldap(code, std::move(text));
}

}  // namespace zt::ldap
