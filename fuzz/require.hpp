// The fuzz targets' own checks of what must hold for every input. A failed check
// names its file and line before aborting, so that a finding says which
// property broke, not only that one did.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zt::fuzz {

inline void Require(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: check failed\n", file, line);
  std::abort();
}

}  // namespace zt::fuzz
