#include "telemetry/base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace zt::log {
namespace {

int g_fd = -1;
bool g_owned = false;
int g_mirror = -1;
size_t g_entries = 0;

// What one byte of a message becomes in the entry.
size_t EscapedSize(unsigned char c) {
  if (c == '\n') return 2;
  if (c < 0x20 || c == 0x7f) return 4;
  return 1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c == '\n') {
    out += "\\n";
  } else if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

// The length of the longest prefix of `text` whose escaped form fits in
// kMaxEntryText bytes, moved back to the start of a UTF-8 character so that
// the cut never leaves half a character behind.
size_t KeptPrefix(std::string_view text) {
  size_t size = 0, kept = 0;
  while (kept < text.size()) {
    size_t next = EscapedSize(static_cast<unsigned char>(text[kept]));
    if (size + next > kMaxEntryText) break;
    size += next;
    ++kept;
  }
  if (kept == text.size()) return kept;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80; };
  for (int back = 0; back < 3 && kept > 0 && continuation(kept); ++back) --kept;
  return kept;
}

// Writes all of `bytes` with as few write(2) calls as the kernel allows: one,
// for a file opened with O_APPEND, which then places it whole at the end. A
// short write is finished rather than dropped.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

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

int MirrorTo(int fd) {
  int previous = g_mirror;
  g_mirror = fd;
  return previous;
}

void Close() {
  if (g_owned && g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_owned = false;
  g_mirror = -1;
}

std::string OneLine(std::string_view message) {
  // Only the very last line feed ends the entry; any before it, even one
  // right before it, came from inside the message.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  size_t kept = KeptPrefix(message);
  std::string line;
  line.reserve(std::min(message.size() * 4, kMaxEntryText) + 40);
  for (size_t i = 0; i < kept; ++i) AppendEscaped(line, static_cast<unsigned char>(message[i]));
  if (kept < message.size()) line += " [... " + std::to_string(message.size() - kept) + " bytes cut]";
  line += '\n';
  return line;
}

std::string FormatEntry(const std::tm& t, std::string_view message) {
  char stamp[80];
  (void)std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string entry;
  entry.reserve(sizeof stamp + message.size() + 1);
  entry += stamp;
  entry += message;
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void Write(std::string_view message) {
  ++g_entries;
  if (g_fd < 0 && g_mirror < 0) return;
  std::string line = OneLine(message);
  if (g_fd >= 0) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    WriteAll(g_fd, FormatEntry(local, line));
  }
  // The person at the terminal sees the entry as it is made; the time is
  // now, and the file keeps the stamped record.
  if (g_mirror >= 0) WriteAll(g_mirror, line);
}

void Show(std::string_view message) {
  if (g_mirror >= 0) WriteAll(g_mirror, OneLine(message));
}

size_t EntriesMade() { return g_entries; }

}  // namespace zt::log
