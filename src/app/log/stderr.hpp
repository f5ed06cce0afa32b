#pragma once
// Standard error shared by the log lines and the program's own messages: each text is written
// in one piece under one process-wide lock, so lines of different threads never mix.

#include <string_view>

namespace velmor_tunnel::app {

// Writes a message of the program, which may carry texts from outside (names, API answers,
// relay reasons): its control characters shown escaped (escape_controls), all but one line feed
// at its end. False when the write failed.
bool write_stderr(std::string_view text);

// Writes text byte for byte: for a text that is already safe, a log line with its own colours
// or the parser's usage and help.
bool write_stderr_raw(std::string_view text) noexcept;

}  // namespace velmor_tunnel::app
