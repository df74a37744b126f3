// Wiping passwords and taking one out of the environment.
#include "telemetry/base/secret.hpp"

#include <string.h>

extern char** environ;

namespace zt {

void SecureWipe(std::string& secret) {
  // Growing to the capacity reallocates nothing and makes the whole buffer
  // the string's own, so that explicit_bzero may cover it.
  secret.resize(secret.capacity());
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::string TakeFromEnvironment(std::string_view name) {
  // Returned as it is (no copy or move leaves the value behind elsewhere).
  std::string value;
  bool found = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') continue;
    char* const bytes = *e + name.size() + 1;
    const size_t size = entry.size() - name.size() - 1;
    if (!found) value.assign(bytes, size);
    found = true;
    ::explicit_bzero(bytes, size);
  }
  return value;
}

}  // namespace zt
