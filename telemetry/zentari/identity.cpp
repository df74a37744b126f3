// The local server's identity: its host name and DN.
#include "telemetry/zentari/identity.hpp"

#include "telemetry/base/file.hpp"
#include "telemetry/base/log.hpp"
#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/pem.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/names.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

Result<std::string> getServerDNSFrom(const std::string& server_cert) {
  // A file that cannot be read is not logged here: the connection reports
  // that error.
  auto text = ReadWholeFile(server_cert);
  if (!text) return Fail(text.error());

  std::optional<tls::PemBlock> block = tls::DecodeFirstPemBlock(*text);
  Result<tls::X509Ptr> cert =
      block ? tls::ParseCertificate(block->der) : Fail("no PEM data found in " + server_cert);
  if (!cert) {
    log::Write("Error while parsing client cert " + cert.error().text() + "\n");
    return Fail(cert.error());
  }
  return tls::SubjectCommonName(cert->get());
}

Result<std::string> getServerDNFrom(const std::string& server_config) {
  auto cxt = GetServerCxtFrom(server_config);
  if (!cxt) return Fail("server DN not available: " + cxt.error().text());
  auto dn = ServerDNFromFullName(cxt->full_name);
  if (!dn) return Fail(dn.error());
  log::Write("KVX server dn " + *dn);
  return dn;
}

Result<LocalServer> Init() { return InitFrom(kServerCert, kServerConfig); }

Result<LocalServer> InitFrom(const std::string& server_cert, const std::string& server_config) {
  LocalServer server;
  // Without a host name the writes aim at the local machine, which is where
  // this tool runs; a parse failure has been logged, and the connection,
  // which expects this name, reports the error again.
  server.server_cert_name = getServerDNSFrom(server_cert);
  server.ServerDNS = server.server_cert_name->value_or("");
  auto dn = getServerDNFrom(server_config);
  if (!dn) return Fail(dn.error());
  server.ServerDN = *dn;
  return server;
}

}  // namespace zt::zentari
