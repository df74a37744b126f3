// What tests of the LDAP client's mechanics and the fuzzers do with a
// connection that the program never does: speak LDAP over a stream of their
// own (which counts as a connection without TLS), and send a simple bind
// over loopback without TLS. Production code opens connections only through
// Dial and DialTLS, which refuse such a bind.
#pragma once

#include <memory>
#include <string_view>

#include "telemetry/ldap/conn.hpp"

namespace zt::testing {

class ConnProbe {
 public:
  enum class PlainBind { kRefused, kAllowed };

  static std::unique_ptr<ldap::Conn> OverStream(std::unique_ptr<net::Stream> stream,
                                                const ldap::Limits& limits = {},
                                                PlainBind plain_bind = PlainBind::kRefused,
                                                ldap::NoticeFn notice = {}) {
    return ldap::Conn::OverStream(std::move(stream), limits, plain_bind == PlainBind::kAllowed,
                                  std::move(notice));
  }

  static Result<std::unique_ptr<ldap::Conn>> DialAllowingPlainBind(std::string_view address,
                                                                   const ldap::Limits& limits = {},
                                                                   ldap::NoticeFn notice = {}) {
    return ldap::Conn::DialAllowingPlainBind(address, limits, std::move(notice));
  }
};

}  // namespace zt::testing
