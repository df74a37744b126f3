// A scratch folder under /tmp that goes with its owner, and a file writer,
// for tests of any layer that lay out files. Failures throw
// std::runtime_error: they are broken test set-ups.
#pragma once

#include <string>
#include <string_view>

namespace zt::testing {

// A new folder under /tmp (the caller removes it, or uses TempDir).
std::string MakeTempDir();

// Removes its folder and everything in it when it goes.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder's path, without a trailing slash.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `content` to `path`, replacing what was there.
void WriteFile(const std::string& path, std::string_view content);

}  // namespace zt::testing
