#pragma once
// Decimal reading of unsigned numbers for command-line values, the worker count and target
// ports: an optional "+", then one or more digits; the error texts name what went wrong.

#include <cstdint>
#include <string>
#include <string_view>

#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

inline constexpr std::string_view EMPTY_NUMBER = "cannot parse integer from empty string";
inline constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
inline constexpr std::string_view NUMBER_TOO_LARGE = "number too large to fit in target type";

// The value of text if it is at most max; otherwise one of the three texts above.
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace velmor_tunnel::app
