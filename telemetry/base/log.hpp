// The process-wide log: one file opened in append mode by the command and
// written by every layer. Each entry is "YYYY/MM/DD HH:MM:SS message\n",
// built whole in memory and written with a single write(2), unbuffered, so
// that concurrent runs never interleave inside a line and nothing is lost at
// an immediate exit. Secrets never reach it: callers log no passwords.
//
// One entry is always one line of printable text, whatever its message
// holds: messages carry text from outside (directory diagnostics and values,
// file contents, a tool's output), and such text must neither start a line
// that reads like one of the program's own nor steer the terminal the log is
// mirrored to or read on. So a message is read as UTF-8, and what may pass
// is named, not what may not: letters, marks, numbers, punctuation and
// symbols (the general categories L*, M*, N*, P* and S* of the Unicode
// Character Database, of the version unicode_categories.cpp names) and the
// space U+0020 stay as they are (a German diagnostic keeps its umlauts).
// What renders as nothing though its category would pass is escaped too:
// every Default_Ignorable_Code_Point of the database (the Hangul fillers
// U+115F, U+1160, U+3164 and U+FFA0, the variation selectors, U+034F, ...)
// and the blank Braille pattern U+2800. Of a run of marks (category M)
// the first kMaxMarksInRow stay, and the rest of the run is escaped.
// Every byte of any other character becomes "\xNN" (two lower-case hex
// digits): controls (C0, DEL and C1, so U+009B, which a terminal takes as
// CSI, is "\xc2\x9b"), format characters (the bidirectional controls, the
// zero-width space and joiners, the byte order mark, the soft hyphen, tags,
// the interlinear annotation characters), spaces and separators other than
// U+0020 (U+00A0, U+2028, U+2029, ...), surrogates, private use and code
// points not assigned; and so does every byte that is not part of valid
// UTF-8 (overlong forms, surrogates, code points above U+10FFFF, sequences
// cut short, stray continuation bytes). A line feed becomes the two
// characters "\n", except one at its very end, which ends the entry.
// Escaping byte by byte, in the one form the log always used, leaves a log
// watcher one pattern to match. Backslashes stay as they are, since DNs hold
// them, so an entry does not tell an escape from a backslash its message
// held; the program's own texts, which hold nothing escaped but that final
// line feed, are logged byte for byte.
// An entry's text is cut after kMaxEntryText bytes, escapes counted, between
// two characters, with a marker " [... N bytes cut]" naming how many bytes of
// the message were left out.
//
// When standard error is a terminal the command also names it as the log's
// mirror: every entry then appears there too, as it is made, without its
// date and time. A terminal whose character set is not UTF-8 reads each
// byte above 0x7E on its own, where the second byte of a letter may be a C1
// control (that of U+011D is OSC): there every such byte is escaped, and
// the entry shows in ASCII. The log file is UTF-8 all the same.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::log {

// The longest entry text kept, escapes counted, before the cut marker. The
// longest entries the program makes hold a DN or two and a directory's
// diagnostic, a few hundred bytes; 8 KiB keeps all of them whole even when
// every byte needs an escape of four, while a directory that answers with
// megabytes of diagnostic, on each of a registration's seven attempts, can no
// longer flood the log (nor a terminal).
inline constexpr size_t kMaxEntryText = 8 * 1024;

// The most marks in a row an entry shows: the limit of Unicode's
// Stream-Safe Text Format (UAX #15), which no text of a living script needs.
inline constexpr size_t kMaxMarksInRow = 30;

// What the reader of an entry's bytes takes: UTF-8, or bytes of 0x7E and
// below alone (a terminal of any other character set).
enum class Charset { kUtf8, kAscii };

// The mode of a log file Open creates, whatever the umask: only its owner,
// root in the program's real runs, may write it, so no one else can forge or
// erase an entry; anyone may read it, as the log holds no secret (DNs, host
// names, the directory's diagnostics) and watchers of the log need not run
// as root. It is also what the usual umask 022 always gave.
inline constexpr mode_t kCreatedMode = 0644;

// Opens `path` for reading and writing in append mode, creating it with
// kCreatedMode when it is missing; an existing file keeps its mode, but for
// the write bits of its group and others, which a run as root takes away
// (the read bits stay). Folders are never created. The path itself must be a regular file: a
// symbolic link there is not followed ("too many levels of symbolic links"),
// and anything else that is not a regular file is refused ("not a regular
// file"), and so is a file with a second name, a hard link ("has more than
// one link"), and, in a run as root, a file another user owns ("not owned by
// root"). Links among the folders above it are followed. On failure the
// error reads "open PATH: REASON"; where the system refused the open, the
// error's detail is an OpenRefused with its errno.
Status Open(const std::string& path);

// The detail of an Open failure the system reported, so that the command
// can tell a person what to do about it (EACCES: run as root).
struct OpenRefused {
  int err = 0;
};

// Also writes every entry, without its stamp, to `fd` (standard error when
// it is a terminal), in the form `charset` takes; -1 stops that. Returns
// the previous mirror. The log does not own the mirror.
int MirrorTo(int fd, Charset charset = Charset::kUtf8);

// The character set of the environment's locale (LC_ALL, LC_CTYPE, LANG),
// as the C library reads it, the program's own locale left as it is: UTF-8,
// or anything else, a locale that is not installed included, as ASCII.
Charset CharsetOfEnvironment();

// Closes a log opened with Open and stops the mirror.
void Close();

// One entry, to the log and to the mirror. A line feed is added unless the
// message already ends with one; the message is escaped and capped first
// (see OneLine).
void Write(std::string_view message);

// A text for the person at the terminal only: written to the mirror in the
// form of a mirrored entry, never to the log. Does nothing without a mirror.
void Show(std::string_view message);

// The message as the text of one entry, for the log and its mirror alike:
// one final line feed dropped, escaped as said above (for kAscii, also every
// byte above 0x7E), cut with its marker past kMaxEntryText, and a line feed
// at the end.
std::string OneLine(std::string_view message, Charset charset = Charset::kUtf8);

// The entry for a given local time: the stamp, the message, and a line feed
// unless the message ends with one. Write hands it the text OneLine made.
std::string FormatEntry(const std::tm& local_time, std::string_view message);

}  // namespace zt::log
