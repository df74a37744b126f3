// ReadWholeFile: what it reads, and the texts of what it refuses.
#include "telemetry/base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace zt {
namespace {

using zt::testing::TempDir;
using zt::testing::WriteFile;

// Sizes around the read buffer's (64 KiB), where a file stops being read in
// one go, and bytes of every value.
TEST(ReadWholeFile, ContentOfEverySizeArrivesWhole) {
  TempDir dir;
  for (size_t size : {0u, 1u, 1000u, 65535u, 65536u, 65537u, 200'000u}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) >> 2);
    std::string path = dir.path() + "/f" + std::to_string(size);
    WriteFile(path, content);
    Result<std::string> read = ReadWholeFile(path);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(*read == content);
  }
}

TEST(ReadWholeFile, WhatIsNoReadableFile) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<std::string> from_fifo = ReadWholeFile(fifo);
  ASSERT_TRUE(from_fifo.has_value()) << from_fifo.error().text();
  EXPECT_EQ(*from_fifo, "");  // no writer: nothing, and no wait

  Result<std::string> folder = ReadWholeFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": is a directory");
  Result<std::string> missing = ReadWholeFile(dir.path() + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/missing: no such file or directory");
}

}  // namespace
}  // namespace zt
