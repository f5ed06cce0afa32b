#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/command_error.hpp"
#include "app/http_client.hpp"

namespace velmor_tunnel::app {

// Deeper nesting is refused: printing and walking a value recurse.
inline constexpr int JSON_MAX_DEPTH = 128;

// One JSON value followed only by white space, or the reader's error (naming line and column).
Result<nlohmann::json, JsonError> parse_json_text(std::string_view text);

// The answer as JSON: the body read as UTF-8 (invalid sequences replaced); a status outside
// 200-299 gives "{status}: {body}"; an empty body gives an empty object.
CommandResult<nlohmann::json> read_json(const HttpResponse& response);

}  // namespace velmor_tunnel::app
