// For the tests of the directory package's operations over real connections
// to a fake directory: the local server's files (a trust folder with the CA,
// a server certificate for kPackageServerName), the TLS settings made from
// them, and the surroundings of discovery and the writes, in which every
// connection goes to the fake directory wherever the operation would connect.
// Header-only; only the directory package's tests include it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "telemetry/zentari/connection.hpp"
#include "telemetry/zentari/discover.hpp"
#include "telemetry/zentari/registration.hpp"
#include "telemetry/zentari/surroundings.hpp"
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

  // A session with `directory` (its TLS port) as `user`, held to the
  // fixture's files, within the limits the fixture holds now.
  Result<std::unique_ptr<ldap::Conn>> ConnectTo(const FakeDirectory& directory, const std::string& user,
                                                const std::string& password) const {
    return zentari::GetLDAPConnWithin(directory.tls_address(), user, password, Tls().value(), limits_);
  }

  // The package's surroundings, held to the fixture's files, in which every
  // connection goes to one directory within the limits given, discovery runs
  // as the local server "srv1" of a full name bound as the proxy, and a
  // retry's wait goes to a function instead of sleeping.
  class ToDirectory : public zentari::PackageSurroundings {
   public:
    ToDirectory(zentari::TlsFiles files, std::string address, const ldap::Limits& limits,
                std::string full_name, std::function<void(int)> sleep)
        : PackageSurroundings(std::move(files)),
          address_(std::move(address)),
          limits_(limits),
          full_name_(std::move(full_name)),
          sleep_(std::move(sleep)) {}
    Result<zentari::ServerCxt> ServerContext() override { return zentari::ServerCxt{"srv1", full_name_}; }
    Result<zentari::ProxyCreds> ProxyCredentials() override {
      return zentari::ProxyCreds{kPackageProxy, kPackageProxyPassword};
    }
    Result<std::unique_ptr<ldap::Conn>> Connect(const std::string&, const std::string& user,
                                                const std::string& password,
                                                const tls::Settings& tls) override {
      return zentari::GetLDAPConnWithin(address_, user, password, tls, limits_);
    }
    void Sleep(int seconds) override { sleep_(seconds); }

   private:
    std::string address_;
    ldap::Limits limits_;
    std::string full_name_;
    std::function<void(int)> sleep_;
  };

  // Surroundings whose connections go to `directory` (its TLS port) within
  // the limits the fixture holds now.
  ToDirectory Around(
      const FakeDirectory& directory, std::string full_name = "",
      std::function<void(int)> sleep = [](int) {}) const {
    return ToDirectory(files_, directory.tls_address(), limits_, std::move(full_name), std::move(sleep));
  }

  // Discovery as the local server "srv1" of `full_name`, bound as the proxy.
  Result<std::string> DiscoverIn(const FakeDirectory& directory, std::string full_name) const {
    ToDirectory env = Around(directory, std::move(full_name));
    return zentari::DiscoverTelemetryWith(env);
  }

  // A registration of `value` as a server nothing is known of (no Init), a
  // retry's wait going to `sleep`.
  Status RegisterIn(
      const FakeDirectory& directory, const std::string& user, const std::string& context,
      const std::string& value, std::function<void(int)> sleep = [](int) {}) const {
    ToDirectory env = Around(directory, "", std::move(sleep));
    return zentari::ReplaceZentariContextWith(env, {}, user, "secret", context, value);
  }

  // A deregistration, as a server nothing is known of (no Init).
  Status DeregisterIn(const FakeDirectory& directory, const std::string& user,
                      const std::string& context) const {
    ToDirectory env = Around(directory);
    return zentari::DeleteZentariContextWith(env, {}, user, "secret", context);
  }

  ServerFiles server_{kPackageServerName};
  zentari::TlsFiles files_{server_.trust_folder(), server_.server_cert()};
  ldap::Limits limits_;
};

}  // namespace zt::testing
