/*
 * Turns HTTP answers into JSON values for commands. parse_json_text parses with nlohmann and
 * enforces a nesting limit through the parse callback, then refuses any NUL byte left in the text.
 * read_json checks the response's body error first and then decodes the body as UTF-8. It then
 * looks at the status and parses the decoded text.
 */
#include "app/read_json.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/status_text.hpp"
#include "app/utf8_text.hpp"

namespace velmor_tunnel::app {
namespace {

// Thrown from the parse callback to stop a parse that nests too deep. Its own catch clause turns
// it into the limit message.
struct TooDeep {
  std::size_t line = 0;
};

// nlohmann's texts start with "[json.exception.parse_error.101] "; the user needs the rest.
std::string without_exception_id(std::string what) {
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

// nlohmann's reader takes a NUL byte for the end of the input, so a value followed by one would
// be accepted with the rest unread; the NUL is trailing text like any other.
std::optional<JsonError> nul_after_value(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::size_t lf = text.rfind('\n', nul);
  const std::size_t column = lf == std::string_view::npos ? nul + 1 : nul - lf;
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1;
  return JsonError("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                   ": syntax error while parsing value - unexpected NUL byte; expected end of input");
}

}  // namespace

Result<nlohmann::json, JsonError> parse_json_text(std::string_view text) {
  try {
    // The callback sees object and array starts together with their depth. One that reaches
    // JSON_MAX_DEPTH throws TooDeep, which ends the parse before it goes deeper.
    auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if (depth >= JSON_MAX_DEPTH &&
          (event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start)) {
        throw TooDeep{};
      }
      return true;
    };
    auto value = nlohmann::json::parse(text, limit);
    // Runs only after a successful parse, so a NUL that ended the input early is reported as
    // trailing text instead of being passed over.
    if (auto trailing = nul_after_value(text)) return unexpected(std::move(*trailing));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError(without_exception_id(e.what())));
  } catch (const TooDeep&) {
    return unexpected(JsonError("recursion limit exceeded: more than " +
                                std::to_string(JSON_MAX_DEPTH) + " levels of nesting"));
  }
}

CommandResult<nlohmann::json> read_json(const HttpResponse& response) {
  // A body that failed to arrive is reported before the status is looked at.
  if (response.body_error) return unexpected(CommandError(*response.body_error));
  // Decoded once, so both the failure text and the parsed value see invalid sequences replaced.
  const std::string body = utf8_lossy(response.body);
  if (response.status < 200 || response.status > 299) {
    // Any status outside 200 to 299 fails with the status text and the whole decoded body, for
    // example "404 Not Found: " followed by the body.
    return fail(status_text(response.status) + ": " + body);
  }
  // An empty body gives an empty object rather than a parse error.
  if (body.empty()) return nlohmann::json::object();
  auto value = parse_json_text(body);
  if (!value) return unexpected(CommandError(std::move(value).error()));
  return std::move(value).value();
}

}  // namespace velmor_tunnel::app
