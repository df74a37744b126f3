// Reading a whole file under its size cap, without waiting on a FIFO, with
// the program's texts for what fails.
#include "telemetry/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "telemetry/base/fd.hpp"

namespace zt {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK so that a FIFO without a writer gives an empty read instead of
  // stalling the program; it changes nothing for regular files.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Fail(PathErrorText("open", path, errno));
  // A file that fits the buffer, as certificates and trust files do, takes
  // one read and the read that finds its end, and becomes a string of its
  // exact size: a folder of a thousand roots is a thousand such files, and
  // each system call costs more than the parsing done per root.
  char buf[kReadChunk];
  size_t filled = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf + filled, sizeof buf - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorText("read", path, errno));
    }
    if (n == 0) return std::string(buf, filled);
    filled += static_cast<size_t>(n);
    if (filled == sizeof buf) break;
  }
  // A larger regular file gets room for its whole size at once, rather than
  // a string that doubles its way there and touches twice the memory: a
  // bundle of a thousand roots is a megabyte, and fresh pages are much of
  // what reading it costs.
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxFileSize)
    data.reserve(static_cast<size_t>(st.st_size));
  data.append(buf, filled);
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

}  // namespace zt
