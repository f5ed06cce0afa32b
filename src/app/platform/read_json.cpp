#include "app/platform/read_json.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/platform/status_text.hpp"
#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {
namespace {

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

// Everything the SAX interface offers is accepted; only the parse error is kept, with the text of
// the token that the lexer stopped in.
struct ErrorOnly {
  std::string what;
  std::string last_token;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::json::exception& e) {
    what = e.what();
    last_token = token;
    return false;
  }
};

// The reader's text names the place and the reason, and then quotes the token it stopped in
// ("last read: '...'"), which can be a secret of the answer (a token of the token endpoint).
// The quote goes; the place and the reason stay.
std::string without_last_read(std::string what, const std::string& token) {
  const std::string quoted = "; last read: '" + token + "'";
  if (const auto at = what.find(quoted); at != std::string::npos) {
    what.erase(at, quoted.size());
  } else if (const auto from = what.find("; last read: "); from != std::string::npos) {
    what.erase(from);
  }
  return what;
}

JsonError parse_error_of(std::string_view text, const char* what) {
  ErrorOnly sax;
  if (nlohmann::json::sax_parse(text, &sax) || sax.what.empty()) sax.what = what;
  return JsonError(without_exception_id(without_last_read(std::move(sax.what), sax.last_token)));
}

}  // namespace

Result<nlohmann::json, JsonError> parse_json_text(std::string_view text) {
  try {
    auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if (depth >= JSON_MAX_DEPTH &&
          (event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start)) {
        throw TooDeep{};
      }
      return true;
    };
    auto value = nlohmann::json::parse(text, limit);
    if (auto trailing = nul_after_value(text)) return unexpected(std::move(*trailing));
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // The exception's text quotes the input; a second, value-less pass gives the quoted part.
    return unexpected(parse_error_of(text, e.what()));
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError(without_exception_id(e.what())));
  } catch (const TooDeep&) {
    return unexpected(JsonError("recursion limit exceeded: more than " +
                                std::to_string(JSON_MAX_DEPTH) + " levels of nesting"));
  }
}

std::string shorten_error_body(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\xE2\x80\xA6";  // …
  return text;
}

std::string error_body_text(std::string_view body, std::size_t limit) {
  // Decoding never makes a text shorter, so the bytes past limit + 3 cannot reach the shown part
  // (the extra bytes let a character that starts before the cut be decoded whole).
  return shorten_error_body(utf8_lossy(body.substr(0, limit + 4)), limit);
}

CommandResult<nlohmann::json> read_json(const HttpResponse& response) {
  if (response.body_error) return unexpected(CommandError(*response.body_error));
  if (response.status < 200 || response.status > 299) {
    return fail(status_text(response.status) + ": " + error_body_text(response.body));
  }
  if (response.body.empty()) return nlohmann::json::object();
  // The body is parsed where it lies; only one with invalid sequences is copied to replace them.
  std::optional<std::string> repaired;
  if (!is_valid_utf8(response.body)) repaired = utf8_lossy(response.body);
  auto value = parse_json_text(repaired ? std::string_view(*repaired) : std::string_view(response.body));
  if (!value) return unexpected(CommandError(std::move(value).error()));
  return std::move(value).value();
}

}  // namespace velmor_tunnel::app
