// A real OpenLDAP slapd for unit tests that want a true directory rather
// than the scripted fake: no namespaces, 127.0.0.1 on two free high ports
// (TLS from the first byte, and plain LDAP for StartTLS), the schema and the
// test tree of scripts/sandbox.d (O=acme, OU=servers with srv1, srv2, srvx,
// the deeper OUs with srv3, srv4 and the ten-level chain with srv10), an
// administrator who may write and a proxy user who may read. Binds need TLS
// (or the local socket the helper itself uses): a plain bind gets 13.
//
// Needs the slapd and ldap-utils packages. Start-up takes a fraction of a
// second; failures to start are broken test set-ups and throw
// std::runtime_error, like the other helpers here. slapd is stopped, waited
// for and its folder removed when the object goes; should the test program
// die first, slapd gets SIGKILL with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::testing {

struct SlapdOptions {
  // The directory's TLS identity. Clients check it against the name they
  // expect, so list that name (or 127.0.0.1) in the certificate.
  KeyPair identity;
  // The CA that issued it, slapd's own trust anchor.
  std::string ca_pem;
  // false: the schema lacks "telemetry-server-info" (a modify naming it gets
  // 17) until AddTelemetrySchema().
  bool telemetry_schema = true;
  // false: nothing listens on ldaps_address(), connections are refused.
  bool ldaps = true;
};

class Slapd {
 public:
  explicit Slapd(const SlapdOptions& options);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // "127.0.0.1:PORT": TLS from the first byte.
  const std::string& ldaps_address() const { return ldaps_address_; }
  // "127.0.0.1:PORT": plain LDAP, for StartTLS.
  const std::string& ldap_address() const { return ldap_address_; }
  int ldaps_port() const { return ldaps_port_; }
  int ldap_port() const { return ldap_port_; }

  const std::string& admin_dn() const { return admin_dn_; }
  const std::string& admin_password() const { return admin_password_; }
  const std::string& proxy_dn() const { return proxy_dn_; }
  const std::string& proxy_password() const { return proxy_password_; }

  // Test set-up and inspection as administrator, over the local socket.
  // Adds "telemetry-server-info" to the running schema.
  void AddTelemetrySchema();
  // The attribute's values (empty when absent; NUL bytes kept).
  std::vector<std::string> Get(const std::string& dn, const std::string& attribute);
  // Replaces the attribute with one value.
  void Set(const std::string& dn, const std::string& attribute, const std::string& value);
  // Removes the attribute; no error when it is absent.
  void Clear(const std::string& dn, const std::string& attribute);

  // slapd's own log (connections and operations), for failure messages.
  std::string Log() const;

 private:
  void Configure(const SlapdOptions& options);
  bool Launch();
  void WaitUntilReady();
  void Stop();
  void Modify(const std::string& ldif);

  TempDir dir_;
  pid_t pid_ = -1;
  int ldaps_port_ = 0;
  int ldap_port_ = 0;
  bool ldaps_ = true;
  std::string ldaps_address_;
  std::string ldap_address_;
  std::string ldapi_url_;
  std::string sandbox_dir_;
  std::string admin_dn_, admin_password_, proxy_dn_, proxy_password_, config_dn_, config_password_;
};

// scripts/sandbox.d of this source tree: the LDIF, the schema, the accounts
// ($ZT_SANDBOX_D when set).
std::string SandboxDir();

}  // namespace zt::testing
