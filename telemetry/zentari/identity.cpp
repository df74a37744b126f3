// The local server's identity: its host name and DN.
#include "telemetry/zentari/identity.hpp"

#include <optional>
#include <utility>

#include "telemetry/base/file.hpp"
#include "telemetry/base/log.hpp"
#include "telemetry/tls/cert_name.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/logged.hpp"
#include "telemetry/zentari/names.hpp"
#include "telemetry/zentari/zentari.hpp"

namespace zt::zentari {

Result<std::string> ServerCertName(const std::string& server_cert,
                                   const std::function<void(const Error&)>& unparsable) {
  auto text = ReadWholeFile(server_cert);
  if (!text) return Fail(text.error());
  Result<std::string> name = tls::FirstCertificateCommonName(*text, server_cert);
  if (!name && unparsable) unparsable(name.error());
  return name;
}

Result<std::string> getServerDNSFrom(const std::string& server_cert) {
  // A file that cannot be read is not logged here: the connection reports
  // that error.
  std::optional<Error> unparsable;
  auto name = ServerCertName(server_cert, [&unparsable](const Error& error) {
    unparsable = LogFailure("Error while parsing client cert " + error.text() + "\n", error);
  });
  if (unparsable) return Fail(std::move(*unparsable));
  return name;
}

Result<std::string> getServerDNFrom(const std::string& server_config) {
  auto cxt = GetServerCxtFrom(server_config);
  if (!cxt) return Fail(kServerDNUnavailable + cxt.error().text());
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
  // which then reads the certificate itself, reports the error.
  if (auto name = getServerDNSFrom(server_cert)) {
    server.ServerDNS = *name;
    server.server_cert_name = *name;
  }
  auto dn = getServerDNFrom(server_config);
  if (!dn) return Fail(dn.error());
  server.ServerDN = *dn;
  return server;
}

}  // namespace zt::zentari
