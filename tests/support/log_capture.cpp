// The log of a test in a file of its own, and the reading of its entries.
#include "tests/support/log_capture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "telemetry/base/log.hpp"

namespace zt::testing {

namespace {

// The shape of a log stamp: 9 for a digit, anything else literal.
constexpr std::string_view kStamp = "9999/99/99 99:99:99 ";

// Checks shape only, so "9999/99/99 99:99:99 " itself passes. The length test comes first because
// the loop indexes the line by the stamp's 20 positions.
bool HasStamp(std::string_view line) {
  if (line.size() < kStamp.size()) return false;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    const bool ok = kStamp[i] == '9' ? line[i] >= '0' && line[i] <= '9' : line[i] == kStamp[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Empty input gives no entries, and a final line feed adds none: "a\n" is one entry, "a\n\n" two,
// the second empty and so marked bad.
std::vector<std::string> EntriesOf(std::string_view raw) {
  std::vector<std::string> lines;
  while (!raw.empty()) {
    const size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    lines.push_back(HasStamp(line) ? std::string(line.substr(kStamp.size()))
                                   : "<bad stamp> " + std::string(line));
    // Without this, npos + 1 would wrap to 0, nothing would be removed and the loop would never
    // end.
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return lines;
}

LogCapture::LogCapture() {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/zt-log-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  path_ = folder_ + "/test.log";
  if (Status opened = log::Open(path_); !opened) throw std::runtime_error(opened.error().text());
}

LogCapture::~LogCapture() {
  // The file must go before the folder, as rmdir removes only empty ones.
  log::Close();
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
}

// Reads the file afresh on each call.
std::string LogCapture::Raw() const {
  std::ifstream in(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> LogCapture::Lines() const { return EntriesOf(Raw()); }

}  // namespace zt::testing
