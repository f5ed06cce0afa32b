#pragma once
// The text of one log line: time stamp, level, target, message and fields, optionally with
// ANSI colours.

#include <chrono>
#include <string>
#include <string_view>

#include "velmor_tunnel/core/log.hpp"

namespace velmor_tunnel::app {

// "2026-03-04T05:06:07.089012Z" (microseconds cut off, not rounded), or "<unknown time>".
std::string format_timestamp(std::chrono::system_clock::time_point t);

// The whole line, ending in "\n". Target, message, field names and values have their control
// characters escaped (escape_controls); the colours are the only control sequences in it.
std::string format_line(const log::Event& event, bool ansi, std::chrono::system_clock::time_point now);

}  // namespace velmor_tunnel::app
