#include "telemetry/base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zt::log {
namespace {

int g_fd = -1;
bool g_owned = false;

}  // namespace

Status Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathErrorText("open", path, errno));
  Close();
  g_fd = fd;
  g_owned = true;
  return {};
}

int Redirect(int fd) {
  int previous = g_fd;
  if (g_owned) {
    ::close(g_fd);
    previous = -1;
  }
  g_fd = fd;
  g_owned = false;
  return previous;
}

void Close() {
  if (g_owned && g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_owned = false;
}

std::string FormatEntry(const std::tm& t, std::string_view message) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string entry;
  entry.reserve(sizeof stamp + message.size() + 1);
  entry += stamp;
  entry += message;
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void Write(std::string_view message) {
  if (g_fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string entry = FormatEntry(local, message);
  // One write(2) per entry: with O_APPEND the kernel places it whole at the
  // end of the file. A short write is finished rather than dropped.
  std::string_view rest = entry;
  while (!rest.empty()) {
    ssize_t n = ::write(g_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace zt::log
