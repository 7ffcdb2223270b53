#pragma once
// Standard output and standard error, written with one system call per piece
// and no buffering, so lines appear at once and in call order even when
// standard output is a pipe (as under systemd).

#include <string_view>

namespace userserver::core {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace userserver::core
