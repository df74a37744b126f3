// For the tests of the directory package's operations over real connections
// to a fake directory: the local server's files (a trust folder with the CA,
// a server certificate for kPackageServerName), the TLS settings made from
// them, and the environments of discovery and the writes, whose every
// connection goes to the fake directory wherever the operation would connect.
// Header-only; only the directory package's tests include it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/registration.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/server_files.hpp"

namespace zt::testing {

inline constexpr char kPackageServerName[] = "srv1.acme.test";
inline constexpr char kPackageProxy[] = "cn=proxy,o=acme";
inline constexpr char kPackageProxyPassword[] = "proxy-secret";

class PackageFixture : public ::testing::Test {
 protected:
  explicit PackageFixture(const ldap::Limits& limits) : limits_(limits) {}

  // What the fake directory presents: a certificate for the server's name.
  KeyPair Identity() const { return server_.DirectoryIdentity(); }

  Result<tls::Settings> Tls() const { return zentari::PrepareTls(files_); }

  // Every operation connects to `directory`, wherever it would connect,
  // within the limits the fixture holds when it connects.
  zentari::ConnectFn Connect(const FakeDirectory& directory) const {
    return [this, &directory](const std::string&, const std::string& user, const std::string& password,
                              const tls::Settings& tls) {
      return zentari::GetLDAPConnWithin(directory.tls_address(), user, password, tls, limits_);
    };
  }

  // Discovery as the local server "srv1" of `full_name`, bound as the proxy.
  zentari::DiscoverEnv Discovery(const FakeDirectory& directory, std::string full_name) const {
    return zentari::DiscoverEnv{
        [full_name = std::move(full_name)] {
          return Result<zentari::ServerCxt>(zentari::ServerCxt{"srv1", full_name});
        },
        [] {
          return Result<zentari::ProxyCreds>(zentari::ProxyCreds{kPackageProxy, kPackageProxyPassword});
        },
        [this] { return Tls(); }, Connect(directory)};
  }

  // The writes; a retry's wait goes to `sleep` instead of sleeping.
  zentari::WriteEnv Writes(
      const FakeDirectory& directory, std::function<void(int)> sleep = [](int) {}) const {
    return zentari::WriteEnv{"", [this] { return Tls(); }, Connect(directory), std::move(sleep)};
  }

  ServerFiles server_{kPackageServerName};
  zentari::TlsFiles files_{server_.trust_folder(), server_.server_cert()};
  ldap::Limits limits_;
};

}  // namespace zt::testing
