/*
 * Reads tunnel records of the data API out of JSON values and turns them into list text.
 * tunnel_def_from_value walks an object's members and checks each known key with the helpers
 * below. It returns the first failure as a JsonError, worded with describe_json_value. tunnel_defs
 * applies it to every member of an object keyed by id, replaces each record's id with that key and
 * drops the records that fail. tunnel_list_lines and format_tunnel_list then render the records,
 * one line per tunnel.
 */
#include "app/platform/tunnel_def.hpp"

#include <nlohmann/json.hpp>

#include "app/platform/protocol_json.hpp"
#include "velmor_tunnel/proto/msg/value_text.hpp"

namespace velmor_tunnel::app {
namespace {

// Builds the "invalid type: {found}, expected {what}" text that every wrong-kind failure shares; a
// number given for name reads "invalid type: integer `5`, expected a string".
JsonError invalid_type(const nlohmann::json& v, std::string_view expected) {
  return JsonError("invalid type: " + describe_json_value(v) + ", expected " + std::string(expected));
}

// Null yields an empty optional, the same as a key that is not present at all, since the record's
// optionals start empty.
Result<std::optional<std::string>, JsonError> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

// Accepts only integers from 0 to 65535. 8080 becomes 8080; 70000 gives "invalid value: integer
// `70000`, expected u16"; 22.0 or "22" give "invalid type" because they are not integers.
Result<std::uint16_t, JsonError> port_from(const nlohmann::json& v) {
  // Values built in code hold non-negative integers as signed ones too.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    if (n > 65535) return unexpected(JsonError("invalid value: " + describe_json_value(v) + ", expected u16"));
    return static_cast<std::uint16_t>(n);
  }
  // Reached only by negative signed integers, which are integers out of range rather than values
  // of the wrong type, so they get the "invalid value" wording.
  if (v.is_number_integer()) {
    return unexpected(JsonError("invalid value: " + describe_json_value(v) + ", expected u16"));
  }
  return unexpected(invalid_type(v, "u16"));
}

}  // namespace

// A service, when set, decides alone: service "http" on tcp port 22 is not ssh.
bool TunnelDef::is_ssh() const {
  if (service) return *service == "ssh";
  return protocol == proto::msg::Protocol::tcp && port == 22;
}

// Strings are quoted by debug_quoted and floats written by float_text, so the failure text shows
// the value that was found; arrays and objects are named only by their kind.
std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_float: return "floating point `" + proto::msg::detail::float_text(v.get<double>()) + "`";
    case T::string: return "string " + proto::msg::detail::debug_quoted(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

Result<TunnelDef, JsonError> tunnel_def_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return unexpected(invalid_type(value, "struct TunnelDef"));
  TunnelDef def;
  // The flags track the required keys apart from their values, since a default port of 0 or a
  // default protocol of tcp could not show whether the key was present.
  bool has_name = false, has_port = false, has_protocol = false;
  // Unknown keys are skipped. The first bad known key ends the walk with its error, so the members
  // after it are not checked.
  for (const auto& [key, v] : value.items()) {
    if (key == "id") {
      if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
      def.id = v.get<std::string>();
    } else if (key == "name") {
      if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
      def.name = v.get<std::string>();
      has_name = true;
    } else if (key == "port") {
      auto port = port_from(v);
      if (!port) return unexpected(std::move(port).error());
      def.port = *port;
      has_port = true;
    } else if (key == "protocol") {
      auto protocol = protocol_from_value(v);
      if (!protocol) return unexpected(std::move(protocol).error());
      def.protocol = *protocol;
      has_protocol = true;
    } else if (key == "service" || key == "username") {
      auto text = optional_text(v);
      if (!text) return unexpected(std::move(text).error());
      (key == "service" ? def.service : def.username) = std::move(text).value();
    }
  }
  // The missing fields are checked in the fixed order name, port, protocol, so a record that lacks
  // all three reports only `name`.
  if (!has_name) return unexpected(JsonError("missing field `name`"));
  if (!has_port) return unexpected(JsonError("missing field `port`"));
  if (!has_protocol) return unexpected(JsonError("missing field `protocol`"));
  return def;
}

std::vector<TunnelDef> tunnel_defs(const nlohmann::json& tunnels) {
  std::vector<TunnelDef> out;
  // Anything other than an object, null included, gives an empty list rather than an error.
  if (!tunnels.is_object()) return out;
  for (const auto& [key, v] : tunnels.items()) {
    auto def = tunnel_def_from_value(v);
    // A record that fails to read is dropped without a message, and the rest are still listed.
    if (!def) continue;
    // The key replaces any id inside the record, so each id matches the key under which the API
    // listed the tunnel.
    def->id = key;
    out.push_back(std::move(def).value());
  }
  return out;
}

std::vector<std::string> tunnel_list_lines(const std::vector<TunnelDef>& tunnels) {
  std::vector<std::string> out;
  for (const auto& t : tunnels) {
    // Only http and https are shown as http; any other protocol is shown as tcp. Name web, id t1,
    // https and port 443 give "  web (t1, http port 443)".
    const bool http = t.protocol == proto::msg::Protocol::http || t.protocol == proto::msg::Protocol::https;
    out.push_back("  " + t.name + " (" + t.id + ", " + (http ? "http" : "tcp") + " port " + std::to_string(t.port) +
                  ")");
  }
  return out;
}

std::string format_tunnel_list(const std::vector<TunnelDef>& tunnels) {
  std::string out;
  for (const auto& line : tunnel_list_lines(tunnels)) {
    // A line feed goes before every line but the first, so there is no trailing line feed and an
    // empty list gives an empty string.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace velmor_tunnel::app
