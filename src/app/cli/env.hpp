#pragma once
// The start-up settings that come from the environment: the worker count, the colour flag and
// the names of the program's own variables.

#include <cstddef>
#include <string>
#include <string_view>

#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

inline constexpr const char* WORKER_THREADS_ENV = "VELMOR_WORKER_THREADS";
inline constexpr const char* LOG_FILTER_ENV = "VELMOR_LOG";
inline constexpr const char* NO_COLOR_ENV = "NO_COLOR";

// The number of worker threads for the variable's value (nullptr: unset, giving the number of
// logical processors, at least 1), or the message that stops start-up.
Result<std::size_t, std::string> worker_count(const char* value);

// Colours are on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool ansi_enabled(const char* no_color) noexcept;

}  // namespace velmor_tunnel::app
