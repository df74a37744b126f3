// The one error value of the program: a message text and a kind that callers
// test (never the text). Knows nothing of LDAP beyond carrying a result code;
// a layer above that needs more structure attaches its own detail (the
// directory package's attribute-not-found record, for one).
#pragma once

#include <any>
#include <expected>
#include <string>
#include <utility>

namespace zt {

struct Error {
  enum class Kind {
    kPlain,  // any failure without an LDAP result code
    kLdap,   // a failure with an LDAP result code (0..255)
  };

  Kind kind = Kind::kPlain;
  std::string message;  // the full text as it is logged
  int code = 0;         // LDAP result code, for kLdap
  std::any detail;      // a record of the layer that made the error, if any
  // Whether the operation that returns the error has already written it, or
  // what led to it, to the log: its caller has nothing to add there.
  bool logged = false;

  static Error Plain(std::string text) { return Error{Kind::kPlain, std::move(text), 0, {}}; }

  // `text` is the already formatted message; the LDAP layer builds it.
  static Error Ldap(int result_code, std::string text) {
    return Error{Kind::kLdap, std::move(text), result_code, {}};
  }

  // The detail of type T, or nullptr when the error carries another or none.
  template <typename T>
  const T* Detail() const {
    return std::any_cast<T>(&detail);
  }

  bool IsLdap(int result_code) const { return kind == Kind::kLdap && code == result_code; }
  const std::string& text() const { return message; }
};

// What can fail returns a Result, and a caller that drops one does not
// compile under the build's warnings-as-errors: a failure is settled, or a
// comment at the call says why it cannot matter.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::Plain(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// `e`, marked as already logged by the operation that returns it.
inline Error Logged(Error e) {
  e.logged = true;
  return e;
}

// `text` with its first letter in lower case: the system's texts
// ("Connection refused", "Killed") read that way in the middle of a line
// ("dial tcp 10.0.0.1:636: connection refused").
std::string LowerFirst(std::string text);

// The system's own text for an errno value, e.g. "no such file or directory".
std::string ErrnoText(int err);

// "open /path: no such file or directory", the shape used for failed file
// operations throughout the program.
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace zt
