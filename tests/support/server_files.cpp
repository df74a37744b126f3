// The local server's files in a temporary folder, issued by a test CA.
#include "tests/support/server_files.hpp"

#include <filesystem>
#include <utility>

namespace zt::testing {

ServerFiles::ServerFiles(std::string name)
    : name_(std::move(name)),
      trust_folder_(dir_.path() + "/certs/"),
      server_cert_(dir_.path() + "/servercert.pem") {
  std::filesystem::create_directory(trust_folder_);
  WriteFile(trust_folder_ + "ca.pem", ca_.cert_pem());
  SetServerCert(DirectoryIdentity().cert_pem);
}

KeyPair ServerFiles::DirectoryIdentity(const std::string& name) const {
  return ca_.Issue({.common_name = name, .dns_names = {name}});
}

void ServerFiles::SetServerCert(const std::string& pem) const { WriteFile(server_cert_, pem); }

}  // namespace zt::testing
