#include "telemetry/tls/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "telemetry/base/fd.hpp"

namespace zt::tls {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK so that a FIFO without a writer gives an empty read instead of
  // stalling the program; it changes nothing for regular files.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail(PathErrorText("open", path, errno));
  std::string data;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorText("read", path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxFileSize) return Fail(PathErrorText("read", path, EFBIG));
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace zt::tls
