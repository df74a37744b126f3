// Writing a whole buffer to a descriptor, short writes and EINTR included.
#include "telemetry/base/fd.hpp"

#include <cerrno>
#include <string>

namespace zt {

Status WriteAll(int fd, std::string_view bytes) {
  const size_t total = bytes.size();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) {
      // write(2) returns 0 for a non-empty buffer only where nothing more
      // can go; retrying would spin.
      std::string reason;
      if (size_t written = total - bytes.size(); written > 0) {
        reason += std::to_string(written);
        reason += " of ";
        reason += std::to_string(total);
        reason += " bytes written, then ";
      }
      reason += n < 0 ? ErrnoText(err) : "short write";
      return Fail(std::move(reason));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zt
