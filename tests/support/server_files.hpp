// The local server's files as the directory package reads them, laid out in
// a temporary folder: a trust folder holding a test CA, and a server
// certificate for one name issued by that CA. A directory (the fake one, or
// slapd) given DirectoryIdentity() carries that name under the same CA, so a
// connection held to these files verifies it.
#pragma once

#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certs.hpp"

namespace zt::testing {

class ServerFiles {
 public:
  explicit ServerFiles(std::string name = "srv1.acme.test");

  // The trust folder, with its trailing "/", and the server certificate.
  const std::string& trust_folder() const { return trust_folder_; }
  const std::string& server_cert() const { return server_cert_; }
  // The folder that holds both.
  const std::string& path() const { return dir_.path(); }
  const TestCA& ca() const { return ca_; }

  // A certificate and key for `name` (default: the server's), issued by the
  // trusted CA.
  KeyPair DirectoryIdentity() const { return DirectoryIdentity(name_); }
  KeyPair DirectoryIdentity(const std::string& name) const;
  // Replaces the server certificate.
  void SetServerCert(const std::string& pem) const;

 private:
  std::string name_;
  TempDir dir_;
  TestCA ca_;
  std::string trust_folder_;
  std::string server_cert_;
};

}  // namespace zt::testing
