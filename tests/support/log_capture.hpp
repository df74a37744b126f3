// Points the process-wide log at a file of a temporary folder for the life of
// a test, opened as the program opens its own, and hands back its entries
// with the timestamp checked and cut off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zt::testing {

// The entries of a log's bytes, each without its "YYYY/MM/DD HH:MM:SS "
// stamp and its line feed. An entry whose stamp is malformed (a stray line
// feed, say) is returned as "<bad stamp> ..." so that comparisons fail
// visibly.
std::vector<std::string> EntriesOf(std::string_view raw);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The raw bytes written so far.
  std::string Raw() const;
  // EntriesOf(Raw()).
  std::vector<std::string> Lines() const;

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace zt::testing
