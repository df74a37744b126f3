// Reading a whole file with the error texts the rest of the program shows
// ("open PATH: REASON", "read PATH: REASON").
#pragma once

#include <string>

#include "telemetry/base/error.hpp"

namespace zt {

// Larger files are refused ("read PATH: file too large"): certificates and
// trust files are a few kilobytes, and a misplaced device or huge file must
// not exhaust memory.
inline constexpr size_t kMaxFileSize = 64u << 20;

// The whole content of `path`. A folder fails with "read PATH: is a
// directory". A FIFO is read without waiting for a writer.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace zt
