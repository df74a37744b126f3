#include "telemetry/base/secret.hpp"

#include <string.h>

namespace zt {

void SecureWipe(std::string& secret) {
  // Growing to the capacity reallocates nothing and makes the whole buffer
  // the string's own, so that explicit_bzero may cover it.
  secret.resize(secret.capacity());
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace zt
