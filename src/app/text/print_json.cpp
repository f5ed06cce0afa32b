/*
 * Prints JSON values as text indented by two spaces, using its own format for numbers. pretty_json
 * starts write_value at depth 0. write_value recurses through objects and arrays and writes every
 * float with json_number_text; keys and the other scalars go through nlohmann's dump, with invalid
 * UTF-8 replaced. print_json adds a final line feed and writes the result to stdout.
 */
#include "app/text/print_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/text/print_stdout.hpp"
#include "app/text/shortest_decimal.hpp"

namespace velmor_tunnel::app {
namespace {

// nlohmann writes 1e+30 and switches to exponents at other thresholds, so the value tree is
// written here, with nlohmann only escaping strings.
void write_value(std::string& out, const nlohmann::json& v, int depth) {
  // Two spaces per level, so a member at depth 2 has four spaces before it.
  const auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Empty containers stay on one line as {} or [], with no line break inside.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        // Keys are dumped as JSON strings so that quotes and controls are escaped; the replace
        // handler writes U+FFFD for invalid UTF-8 instead of throwing.
        out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ": ";
        write_value(out, member, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        write_value(out, element, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      out += json_number_text(v.get<double>());
      return;
    default:
      // Strings, integers, booleans and null are dumped compactly; an indent of -1 means no line
      // breaks.
      out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string json_number_text(double value) {
  // NaN and the infinities have no JSON form, so they print as null.
  if (!std::isfinite(value)) return "null";
  const auto [negative, digits, point] = shortest_decimal(value);
  const int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // When the point falls at or after the last digit, within 16 places, zeros and ".0" are added:
  // digits "15" with point 3 give "150.0".
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string pretty_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

CommandResult<void> print_json(const nlohmann::json& value) { return print_stdout(pretty_json(value) + "\n"); }

}  // namespace velmor_tunnel::app
