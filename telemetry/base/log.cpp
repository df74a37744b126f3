#include "telemetry/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "telemetry/base/fd.hpp"

namespace zt::log {
namespace {

int g_fd = -1;
bool g_owned = false;
int g_mirror = -1;

// O_NOFOLLOW: the program runs as root, and a symbolic link at the log's
// path would have it create or append to whatever file the link names.
// O_NOCTTY: whatever the path turns out to be, it never becomes the
// process's controlling terminal.
constexpr int kOpenFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

// A file that is removed between the two opens of OpenOrCreate (a rotation
// at that moment) is looked for again; a path that keeps changing under us
// is given up on.
constexpr int kOpenAttempts = 3;

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the strict UTF-8 sequence at the start of `text` (no
// overlong form, no surrogate, nothing above U+10FFFF, not cut short), with
// its code point in `cp`; 0 when the first byte does not start one.
size_t Utf8SequenceAt(std::string_view text, char32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // overlong below U+0800
    if (lead == 0xed) high = 0x9f;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) low = 0x90;   // overlong below U+10000
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return length;
}

// Characters that must not reach a log or a terminal as themselves: C0 and
// DEL, C1 (a terminal takes U+009B as CSI and U+009D as OSC, just like ESC [
// and ESC ]), the bidirectional controls, which reorder what is shown around
// them, and the line and paragraph separators, at which some readers of a
// log break a line.
bool MustEscape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// The next piece of a message that the entry shows or escapes as a whole:
// one character of valid UTF-8, or a single byte that is not part of one.
struct Piece {
  size_t bytes;
  bool escaped;
};

Piece PieceAt(std::string_view text) {
  char32_t cp = 0;
  const size_t length = Utf8SequenceAt(text, cp);
  if (length == 0) return {1, true};
  return {length, MustEscape(cp)};
}

// How many bytes a piece takes in the entry.
size_t ShownSize(std::string_view bytes, bool escaped) {
  if (!escaped) return bytes.size();
  if (bytes == "\n") return 2;
  return 4 * bytes.size();
}

void AppendPiece(std::string& out, std::string_view bytes, bool escaped) {
  if (!escaped) {
    out += bytes;
  } else if (bytes == "\n") {
    out += "\\n";
  } else {
    for (unsigned char c : bytes) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xf];
    }
  }
}

// Opens the log file at `path`, creating it when it is missing; `created`
// tells whether this call made it. Made with O_EXCL, so that a symbolic link
// at the path (even a dangling one) is never followed to create its target.
// Returns -1 with errno set on failure.
int OpenOrCreate(const char* path, bool& created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = ::open(path, kOpenFlags | O_CREAT | O_EXCL, kCreatedMode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(path, kOpenFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

}  // namespace

Status Open(const std::string& path) {
  bool created = false;
  int fd = OpenOrCreate(path.c_str(), created);
  if (fd < 0) return Fail(PathErrorText("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathErrorText("open", path, err));
  }
  // A FIFO, a device or a socket at the log's path is no log: writing
  // entries there would feed them to whoever reads the other end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  // open() left the mode reduced by the umask, never widened: should this
  // fail, the file is narrower than kCreatedMode, not writable by others.
  if (created) (void)::fchmod(fd, kCreatedMode);
  Close();
  g_fd = fd;
  g_owned = true;
  return {};
}

int Capture::Redirect(int fd) {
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
  std::string line;
  line.reserve(std::min(message.size() * 4, kMaxEntryText) + 40);
  // Piece by piece, so that the cut falls between two characters, never
  // inside one or inside the escapes of one.
  size_t used = 0, shown = 0;
  while (used < message.size()) {
    const Piece piece = PieceAt(message.substr(used));
    const std::string_view bytes = message.substr(used, piece.bytes);
    const size_t size = ShownSize(bytes, piece.escaped);
    if (shown + size > kMaxEntryText) break;
    AppendPiece(line, bytes, piece.escaped);
    shown += size;
    used += piece.bytes;
  }
  if (used < message.size()) line += " [... " + std::to_string(message.size() - used) + " bytes cut]";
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

}  // namespace zt::log
