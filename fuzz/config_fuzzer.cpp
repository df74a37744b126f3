// Feeds arbitrary bytes to the configuration reader as the content of the
// configuration file, and to the two full-name conversions as a full name.
// Besides crashes it checks what must hold for every input: a full name
// built by the reader has the shape .CN=name.context.T=tree., a server DN is
// cut before its tree, and GetFdnLdapFormat is the splitter's components
// joined by ",".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "require.hpp"
#include "telemetry/zentari/config.hpp"
#include "telemetry/zentari/names.hpp"

namespace {

using zt::fuzz::Require;

using namespace zt::zentari;

// The configuration lives in memory: a memfd reopened through /proc, so
// each run reads the bytes of this input without touching the disk.
const std::string& ConfigPath(int& fd) {
  static int memfd = ::memfd_create("trel.conf", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(memfd);
  fd = memfd;
  return path;
}

void CheckConversions(std::string_view full_name) {
  auto components = SplitFDN(full_name);
  auto fdn = GetFdnLdapFormat(full_name);
  Require(fdn.has_value() == !full_name.empty());
  if (fdn) {
    std::string joined;
    for (size_t i = 0; i < components.size(); ++i) joined += (i ? "," : "") + components[i];
    Require(*fdn == joined);
  }
  auto dn = ServerDNFromFullName(full_name);
  if (dn) Require(dn->find(",T=") == std::string::npos && dn->size() < full_name.size());
}

void CheckConfig(std::string_view content) {
  int fd = -1;
  const std::string& path = ConfigPath(fd);
  Require(fd >= 0);
  Require(::ftruncate(fd, 0) == 0);
  Require(::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));

  auto cxt = GetServerCxtFrom(path);
  if (!cxt) {
    Require(!cxt.error().text().empty());
    return;
  }
  const std::string& full = cxt->full_name;
  Require(!cxt->name.empty());
  Require(full.starts_with(".CN=" + cxt->name + ".") && full.ends_with("."));
  Require(full.find(".T=") != std::string::npos);
  CheckConversions(full);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckConfig(input);
  CheckConversions(input);
  return 0;
}
