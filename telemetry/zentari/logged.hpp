// The one way the package logs a failure it returns: the line is written
// where the failure happens, and the error goes on marked as logged
// (Error::logged), so that no caller writes it again.
#pragma once

#include <string_view>
#include <utility>

#include "telemetry/base/error.hpp"
#include "telemetry/base/log.hpp"

namespace zt::zentari {

// Writes `line` to the log and returns `error` marked as logged.
inline Error LogFailure(std::string_view line, Error error) {
  log::Write(line);
  return Logged(std::move(error));
}

}  // namespace zt::zentari
