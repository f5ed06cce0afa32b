#pragma once

#include <string>

#include "velmor_tunnel/core/text_error.hpp"

namespace velmor_tunnel::app {

// The JSON reader's error: a text that names the problem (and, for a parse, its place).
using JsonError = TextError<struct JsonErrorTag>;

}  // namespace velmor_tunnel::app
