// The error value and its helpers: Error's own texts for errno values and
// failed file operations, in the lower-case form they take mid-line.
#include "telemetry/base/error.hpp"

#include <cctype>
#include <cstring>

namespace zt {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// strerror capitalises its first letter; messages read better in lower case
// in the middle of a line ("open x: no such file or directory").
std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return text;
}

}  // namespace zt
