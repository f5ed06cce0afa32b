#pragma once

#include <string_view>

#include "app/command_error.hpp"

namespace velmor_tunnel::app {

// The text on standard output, flushed; fails with "cannot write standard output: {error}" when
// it did not reach it. Every print of the program goes through here, help and version included.
CommandResult<void> print_stdout(std::string_view text);

}  // namespace velmor_tunnel::app
