// The one error value of the program: a message text and a kind that callers
// test (never the text). Knows nothing of LDAP beyond carrying a result code.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zt {

struct Error {
  enum class Kind {
    kPlain,              // any failure without further structure
    kLdap,               // a failure with an LDAP result code (0..255)
    kAttributeNotFound,  // a searched attribute was absent: ctx and attribute
  };

  Kind kind = Kind::kPlain;
  std::string message;    // the full text as it is logged
  int code = 0;           // LDAP result code, for kLdap
  std::string ctx;        // base DN that was searched, for kAttributeNotFound
  std::string attribute;  // attribute name, for kAttributeNotFound

  static Error Plain(std::string text) { return Error{Kind::kPlain, std::move(text), 0, {}, {}}; }

  // `text` is the already formatted message; the LDAP layer builds it.
  static Error Ldap(int result_code, std::string text) {
    return Error{Kind::kLdap, std::move(text), result_code, {}, {}};
  }

  static Error AttributeNotFound(std::string ctx, std::string attribute) {
    std::string text = "Attribute " + attribute + " not found, ctx " + ctx;
    return Error{Kind::kAttributeNotFound, std::move(text), 0, std::move(ctx), std::move(attribute)};
  }

  bool IsLdap(int result_code) const { return kind == Kind::kLdap && code == result_code; }
  const std::string& text() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error::Plain(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The system's own text for an errno value, e.g. "no such file or directory".
std::string ErrnoText(int err);

// "open /path: no such file or directory", the shape used for failed file
// operations throughout the program.
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace zt
