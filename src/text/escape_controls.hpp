#pragma once
// How text from outside the process is written into the log: it may never
// start a line of its own.

#include <string>
#include <string_view>

namespace userserver::text {

// Text from outside the process made safe to put into one line of output:
// control characters (C0, DEL, C1), U+2028 and U+2029 become visible escapes
// (\n, \r, \t, \b, \f, else \u followed by four hex digits), a surrogate kept
// on its own from a JSON \u escape becomes \u and its number, and a byte that
// is not part of well-formed UTF-8 becomes \x and two hex digits. Anything
// else, valid UTF-8 and the backslash included, is kept byte for byte.
std::string escapeControls(std::string_view text);
// The same, appended to `out`.
void appendEscapedControls(std::string& out, std::string_view text);

}  // namespace userserver::text
