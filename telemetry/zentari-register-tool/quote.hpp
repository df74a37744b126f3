// Quoting of option values for error messages: the text in double quotes
// with backslash escapes, so that a value holding control characters, stray
// bytes or invisible code points is shown unambiguously on one line.
#pragma once

#include <string>
#include <string_view>

namespace zt::cli {

// Quotes `text`: '"' and '\' escaped with a backslash; \a \b \f \n \r \t \v;
// \xNN for each byte that is not part of valid UTF-8 and for other ASCII
// controls; \u00XX, \uXXXX or \UXXXXXXXX for other code points the log would
// not show as themselves (unicode::ShowsAsItself); the rest as they are. Hex
// digits are lower case.
std::string QuoteText(std::string_view text);

}  // namespace zt::cli
