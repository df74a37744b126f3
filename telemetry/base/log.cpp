// The log: opening its file, escaping and capping each entry, and writing
// it with its stamp to the file and the mirror.
#include "telemetry/base/log.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "telemetry/base/fd.hpp"
#include "telemetry/base/unicode_categories.hpp"
#include "telemetry/base/utf8.hpp"

namespace zt::log {
namespace {

int g_fd = -1;  // the log file, which Open made and Close closes
int g_mirror = -1;
Charset g_mirror_charset = Charset::kUtf8;

// O_NOFOLLOW: the program runs as root, and a symbolic link at the log's
// path would have it create or append to whatever file the link names.
// O_NOCTTY: whatever the path turns out to be, it never becomes the
// process's controlling terminal.
constexpr int kOpenFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

// A file that is removed between the two opens of OpenOrCreate (a rotation
// at that moment) is looked for again; a path that keeps changing under us
// is given up on.
constexpr int kOpenAttempts = 3;

// The write bits of the file's group and of everyone else.
constexpr mode_t kWriteByOthers = S_IWGRP | S_IWOTH;

// The next piece of a message that the entry shows or escapes as a whole:
// one character of valid UTF-8, or a single byte that is not part of one.
// `mark`: a character of the general category M, which a terminal stacks on
// the one before.
struct Piece {
  size_t bytes;
  bool escaped;
  bool mark;
};

Piece PieceAt(std::string_view text, Charset charset) {
  char32_t cp = 0;
  const size_t length = DecodeUtf8(text, cp);
  if (length == 0) return {1, true, false};
  // A terminal of another character set reads each byte of a character on
  // its own, and there the second byte of a letter may be a C1 control.
  const bool shown = unicode::ShowsAsItself(cp) && (charset == Charset::kUtf8 || cp <= 0x7e);
  return {length, !shown, unicode::InRanges(unicode::MarkRanges(), cp)};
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
      AppendHex(out, c, 2);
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

// A file at the log's path that is refused as a log: "open PATH: WHY".
std::unexpected<Error> NotALog(const std::string& path, std::string_view why) {
  return Fail("open " + path + ": " + std::string(why));
}

}  // namespace

Status Open(const std::string& path) {
  bool created = false;
  int fd = OpenOrCreate(path.c_str(), created);
  if (fd < 0) {
    const int err = errno;
    Error refused = Error::Plain(PathErrorText("open", path, err));
    refused.detail = OpenRefused{err};
    return Fail(std::move(refused));
  }
  // Until the checks below pass, nothing is written to `fd`, so closing it
  // on a refusal loses nothing however the close ends.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    (void)::close(fd);
    return Fail(PathErrorText("open", path, err));
  }
  // A FIFO, a device or a socket at the log's path is no log: writing
  // entries there would feed them to whoever reads the other end.
  if (!S_ISREG(st.st_mode)) {
    (void)::close(fd);
    return NotALog(path, "not a regular file");
  }
  // A second name is a file the program would append to under another
  // path: a hard link made by whoever may write the folder, to a file of
  // root's (another log, a configuration read line by line) that O_NOFOLLOW
  // cannot see. A log has one name; a rotation renames it, never links it.
  if (st.st_nlink > 1) {
    (void)::close(fd);
    return NotALog(path, "has more than one link");
  }
  // A root run appends only to root's own file: one another user owns,
  // that user may have put there to collect root's entries, or may truncate
  // and rewrite at will. A run as another user writes a log it may write.
  if (::geteuid() == 0 && st.st_uid != 0) {
    (void)::close(fd);
    return NotALog(path, "not owned by root");
  }
  // open() left the mode reduced by the umask, never widened: should this
  // fail, the file is narrower than kCreatedMode, not writable by others.
  if (created) (void)::fchmod(fd, kCreatedMode);
  // Root's log that its group or anyone may write lets them forge or erase
  // entries: only root writes it from now on, and who could read it still
  // can. Changed on the descriptor, so it is the file just checked.
  if (!created && ::geteuid() == 0 && (st.st_mode & kWriteByOthers) != 0 &&
      ::fchmod(fd, st.st_mode & 07777 & ~kWriteByOthers) != 0) {
    const int err = errno;
    (void)::close(fd);
    return Fail(PathErrorText("open", path, err));
  }
  Close();
  g_fd = fd;
  return {};
}

int MirrorTo(int fd, Charset charset) {
  int previous = g_mirror;
  g_mirror = fd;
  g_mirror_charset = charset;
  return previous;
}

Charset CharsetOfEnvironment() {
  // newlocale reads LC_ALL, LC_CTYPE and LANG as setlocale(LC_CTYPE, "")
  // would, without changing the program's own locale. A locale that is not
  // installed leaves the C library in "C", whose character set is ASCII.
  locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return Charset::kAscii;
  const char* codeset = ::nl_langinfo_l(CODESET, locale);
  const bool utf8 =
      codeset != nullptr && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0);
  ::freelocale(locale);
  return utf8 ? Charset::kUtf8 : Charset::kAscii;
}

void Close() {
  // Each entry went out with its own write(), whose failure was seen then;
  // a close that fails now has no one left to tell.
  if (g_fd >= 0) (void)::close(g_fd);
  g_fd = -1;
  g_mirror = -1;
  g_mirror_charset = Charset::kUtf8;
}

std::string OneLine(std::string_view message, Charset charset) {
  // Only the very last line feed ends the entry; any before it, even one
  // right before it, came from inside the message.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(std::min(message.size() * 4, kMaxEntryText) + 40);
  // Piece by piece, so that the cut falls between two characters, never
  // inside one or inside the escapes of one.
  size_t used = 0, shown = 0, marks_in_row = 0;
  while (used < message.size()) {
    Piece piece = PieceAt(message.substr(used), charset);
    // Marks past the stream-safe limit of a run are escaped: stacked
    // without end they paint over the lines around, or hide what they sit on.
    marks_in_row = piece.mark ? marks_in_row + 1 : 0;
    if (marks_in_row > kMaxMarksInRow) piece.escaped = true;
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
    // A log that cannot be written has nowhere to say so: the entry is lost
    // and the run goes on, as it would with no log at all.
    (void)WriteAll(g_fd, FormatEntry(local, line));
  }
  // The person at the terminal sees the entry as it is made; the time is
  // now, and the file keeps the stamped record, in UTF-8 whatever the
  // terminal takes. A terminal that has gone takes nothing more.
  if (g_mirror >= 0)
    (void)WriteAll(g_mirror, g_mirror_charset == Charset::kUtf8 ? line : OneLine(message, g_mirror_charset));
}

void Show(std::string_view message) {
  if (g_mirror >= 0)
    (void)WriteAll(g_mirror, OneLine(message, g_mirror_charset));  // a hint lost with its terminal
}

}  // namespace zt::log
