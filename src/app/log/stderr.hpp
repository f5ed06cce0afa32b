#pragma once
// Standard error shared by the log lines and the program's own messages: each text is written
// in one piece under one process-wide lock, so lines of different threads never mix.

#include <string_view>

namespace velmor_tunnel::app {

// Writes all of text to standard error under the lock; false when the write failed.
bool write_stderr(std::string_view text) noexcept;

}  // namespace velmor_tunnel::app
