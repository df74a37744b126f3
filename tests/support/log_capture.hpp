// Points the process-wide log at a temporary file for the life of a test and
// hands back its entries with the timestamp checked and cut off.
#pragma once

#include <string>
#include <vector>

namespace zt::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The raw bytes written so far.
  std::string Raw() const;
  // Each entry without its "YYYY/MM/DD HH:MM:SS " stamp and its line feed.
  // An entry whose stamp is malformed is returned as "<bad stamp> ..." so
  // that comparisons fail visibly.
  std::vector<std::string> Lines() const;

 private:
  std::string path_;
  int fd_ = -1;
  int previous_ = -1;
};

}  // namespace zt::testing
