// The process-wide log: one file opened in append mode by the command and
// written by every layer. Each entry is "YYYY/MM/DD HH:MM:SS message\n",
// built whole in memory and written with a single write(2), unbuffered, so
// that concurrent runs never interleave inside a line and nothing is lost at
// an immediate exit. Secrets never reach it: callers log no passwords.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "telemetry/base/error.hpp"

namespace zt::log {

// Opens `path` for reading and writing in append mode, creating it with
// 0666 reduced by the umask; folders are never created. On failure the
// error reads "open PATH: REASON".
Status Open(const std::string& path);

// Points the log at an already open descriptor (tests); returns the one it
// had. -1 turns logging off. The log does not own a descriptor set this way.
int Redirect(int fd);

// Closes a log opened with Open.
void Close();

// One entry. A line feed is added unless the message already ends with one.
void Write(std::string_view message);

// The entry as it is written, for a given local time.
std::string FormatEntry(const std::tm& local_time, std::string_view message);

}  // namespace zt::log
