#include "app/platform/protocol_json.hpp"

#include <nlohmann/json.hpp>

#include "velmor_tunnel/proto/msg/value_text.hpp"

namespace velmor_tunnel::proto::msg {
namespace {

// The value as the failure texts name it: "integer `5`", "string \"x\"", "map", ...
std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "unit value";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_float: return "floating point `" + detail::float_text(v.get<double>()) + "`";
    case T::string: return "string " + detail::debug_quoted(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: break;
  }
  return "value";
}

JsonDecodeError invalid_type(const nlohmann::json& v, std::string_view expected) {
  return JsonDecodeError("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<Protocol, JsonDecodeError> protocol_named(const std::string& name) {
  for (auto p : {Protocol::tcp, Protocol::http, Protocol::https}) {
    if (name == to_string(p)) return p;
  }
  return unexpected(JsonDecodeError("unknown variant `" + name +
                                    "`, expected one of `tcp`, `http`, `https`"));
}

}  // namespace

Result<Protocol, JsonDecodeError> protocol_from_value(const nlohmann::json& v) {
  if (v.is_string()) return protocol_named(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) {
      return unexpected(JsonDecodeError("invalid value: map, expected map with a single key"));
    }
    auto p = protocol_named(v.begin().key());
    if (p && !v.begin().value().is_null()) return unexpected(invalid_type(v.begin().value(), "unit"));
    return p;
  }
  return unexpected(invalid_type(v, "string or map"));
}

}  // namespace velmor_tunnel::proto::msg
