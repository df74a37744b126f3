// A temporary folder for a test's files, removed with everything in it when
// the test is done, and the writing of a file into it.
#pragma once

#include <string>
#include <string_view>

namespace zt::testing {

class TempDir {
 public:
  // A new folder under /tmp.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder's path, without a trailing slash.
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes `content` to `path`, replacing what was there.
void WriteFile(const std::string& path, std::string_view content);

}  // namespace zt::testing
