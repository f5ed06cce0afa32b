#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/command_error.hpp"

namespace velmor_tunnel::app {

// Pretty JSON: two spaces per level, members in key order, numbers in their shortest form
// ("1.5", "2.0", "1e30").
std::string pretty_json(const nlohmann::json& value);

// pretty_json and a line feed on standard output, flushed; fails with "cannot write standard
// output: {error}" when the text did not reach it.
CommandResult<void> print_json(const nlohmann::json& value);

// A floating-point number as JSON text: shortest round-trip digits, ".0" after a whole value,
// an exponent (without "+") for very large or very small ones; non-finite values as null.
std::string json_number_text(double value);

}  // namespace velmor_tunnel::app
