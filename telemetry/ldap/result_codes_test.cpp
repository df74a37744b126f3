// Result code names and the text of an LDAP error.
#include "telemetry/ldap/result_codes.hpp"

#include <gtest/gtest.h>

namespace zt::ldap {
namespace {

// Pins the wording of LDAP errors and the table of names behind it. The first test builds errors
// for codes with and without a name and compares the complete text. The second compares the table
// with its own copy, then counts names over a range of codes, so a name added on one side only
// makes it fail.
TEST(ResultCodes, ErrorTextQuotesTheName) {
  struct Case {
    int code;
    const char* detail;
    const char* text;
  } cases[] = {
      {49, "", R"(LDAP Result Code 49 "Invalid Credentials": )"},
      {17, "attribute type undefined",
       R"(LDAP Result Code 17 "Undefined Attribute Type": attribute type undefined)"},
      {200, "ldap: connection closed", R"(LDAP Result Code 200 "Network Error": ldap: connection closed)"},
      {201, "bad", R"(LDAP Result Code 201 "Filter Compile Error": bad)"},
      {205, "x", R"(LDAP Result Code 205 "Unexpected Response": x)"},
      {9, "reserved", R"(LDAP Result Code 9 "": reserved)"},
      {118, "canceled", R"(LDAP Result Code 118 "": canceled)"},
      {255, "", R"(LDAP Result Code 255 "": )"},
  };
  for (const auto& c : cases) {
    Error e = LdapError(c.code, c.detail);
    EXPECT_EQ(e.text(), c.text);
    // The code must also survive as a number, because callers test it with IsLdap and do not parse
    // the text.
    EXPECT_TRUE(e.IsLdap(c.code));
    EXPECT_EQ(e.kind, Error::Kind::kLdap);
  }
}

// The list is written out again on purpose: a new code in the table needs a row here too, or the
// count at the end no longer matches.
TEST(ResultCodes, EveryListedCodeHasItsNameAndOthersNone) {
  struct Case {
    int code;
    const char* name;
  } named[] = {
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
      {200, "Network Error"},
      {201, "Filter Compile Error"},
      {202, "Filter Decompile Error"},
      {203, "Debugging Error"},
      {204, "Unexpected Message"},
      {205, "Unexpected Response"},
  };
  int listed = 0;
  for (const auto& c : named) {
    EXPECT_EQ(ResultCodeName(c.code), c.name) << c.code;
    ++listed;
  }
  int with_name = 0;
  // Runs from -5 to 299, which takes in negative numbers, the gaps between protocol codes and the
  // client's own 200 to 205. A name outside that range would not be noticed.
  for (int code = -5; code < 300; ++code)
    if (!ResultCodeName(code).empty()) ++with_name;
  // The rows above prove that the listed names exist; equal counts prove that no other code in the
  // range has one.
  EXPECT_EQ(with_name, listed);
}

}  // namespace
}  // namespace zt::ldap
