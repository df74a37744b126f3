// The local server's identity: its host name and DN (the package state).
// The connection lives in connection.cpp, the writes in registration.cpp.
#include "telemetry/zentari/zentari.hpp"

#include <optional>

#include "telemetry/base/log.hpp"
#include "telemetry/tls/cert.hpp"
#include "telemetry/tls/file.hpp"
#include "telemetry/tls/pem.hpp"
#include "telemetry/zentari/discover.hpp"

namespace zt::zentari {

std::string ServerDNS;
std::string ServerDN;

namespace {

// Where the DN ends in a full name whose dots have become commas: the tree
// component is no part of a DN.
constexpr std::string_view kTreeMark = ",T=";

// Every separating dot becomes a comma. An escaped dot stays a dot and loses
// its escaping backslash, since a dot needs no escape in a DN: .CN=a\.b.O=x.
// names CN=a.b,O=x, the same entry as the configuration. Escaped backslashes
// stay as written, which is also how a DN escapes them.
std::string DotsToCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.') {
      out += text[i];
    } else if (IsEscapedDot(text, i)) {
      out.back() = '.';
    } else {
      out += ',';
    }
  }
  return out;
}

}  // namespace

Result<std::string> getServerDNS() { return getServerDNSFrom(kServerCert); }

Result<std::string> getServerDNSFrom(const std::string& server_cert) {
  // A file that cannot be read is not logged here: the connection reads the
  // same file and reports it.
  auto text = tls::ReadWholeFile(server_cert);
  if (!text) return std::unexpected(text.error());

  std::optional<tls::PemBlock> block = tls::DecodeFirstPemBlock(*text);
  Result<tls::X509Ptr> cert =
      block ? tls::ParseCertificate(block->der) : Fail("no PEM data found in " + server_cert);
  if (!cert) {
    log::Write("Error while parsing client cert " + cert.error().text() + "\n");
    return std::unexpected(cert.error());
  }
  return tls::SubjectCommonName(cert->get());
}

Result<std::string> ServerDNFromFullName(std::string_view full_name) {
  std::string_view text = full_name;
  if (text.starts_with('.')) text.remove_prefix(1);
  if (text.ends_with('.')) text.remove_suffix(1);
  std::string replaced = DotsToCommas(text);
  size_t tree = replaced.find(kTreeMark);
  // Without the tree component the full name is not one the configuration
  // reader builds; cutting nowhere would register a wrong name.
  if (tree == std::string::npos)
    return Fail("server DN not available: the full name " + std::string(full_name) +
                " holds no tree component (\",T=\")");
  return replaced.substr(0, tree);
}

Result<std::string> getServerDN() { return getServerDNFrom(kServerConfig); }

Result<std::string> getServerDNFrom(const std::string& server_config) {
  auto cxt = GetServerCxtFrom(server_config);
  if (!cxt) return Fail("server DN not available: " + cxt.error().text());
  auto dn = ServerDNFromFullName(cxt->full_name);
  if (!dn) return dn;
  log::Write("KVX server dn " + *dn);
  return dn;
}

Status Init() { return InitFrom(kServerCert, kServerConfig); }

Status InitFrom(const std::string& server_cert, const std::string& server_config) {
  // Without a host name the connection aims at the local machine, which is
  // where this tool runs; a parse failure has been logged, and a file that
  // cannot be read fails again when the connection loads it.
  ServerDNS = getServerDNSFrom(server_cert).value_or("");
  auto dn = getServerDNFrom(server_config);
  if (!dn) return std::unexpected(dn.error());
  ServerDN = *dn;
  return {};
}

}  // namespace zt::zentari
