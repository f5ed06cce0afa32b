#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/command_error.hpp"
#include "app/platform/http_client.hpp"

namespace velmor_tunnel::app {

// Deeper nesting is refused: printing and walking a value recurse.
inline constexpr int JSON_MAX_DEPTH = 128;
// An error answer's body is shown up to this many bytes in the error's text.
inline constexpr std::size_t ERROR_BODY_SHOWN_BYTES = 1024;

// Text (valid UTF-8) cut to at most limit bytes on a character boundary, then "…" when cut.
std::string shorten_error_body(std::string text, std::size_t limit = ERROR_BODY_SHOWN_BYTES);
// An answer's body as an error message shows it: decoded as UTF-8 (invalid sequences
// replaced), then shortened as above; only the shown part is decoded.
std::string error_body_text(std::string_view body, std::size_t limit = ERROR_BODY_SHOWN_BYTES);

// One JSON value followed only by white space, or the reader's error (naming line and column).
Result<nlohmann::json, JsonError> parse_json_text(std::string_view text);

// The answer as JSON: the body read as UTF-8 (invalid sequences replaced); a status outside
// 200-299 gives "{status}: {body}" with the body shortened as above; an empty body gives an
// empty object.
CommandResult<nlohmann::json> read_json(const HttpResponse& response);

}  // namespace velmor_tunnel::app
