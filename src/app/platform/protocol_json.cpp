/*
 * Turns a JSON protocol value into a Protocol, accepting a bare name or a single-member object
 * whose value is null. protocol_named checks the name and describe words the rejected value, so
 * each failure text keeps one fixed wording.
 */
#include "app/platform/protocol_json.hpp"

#include <nlohmann/json.hpp>

#include "app/platform/tunnel_def.hpp"

namespace velmor_tunnel::app {
namespace {

using proto::msg::Protocol;

// The value as the failure texts name it; a protocol's payload is a unit, so null is named so.
std::string describe(const nlohmann::json& v) {
  if (v.is_null()) return "unit value";
  if (v.is_binary()) return "byte array";
  return describe_json_value(v);
}

JsonError invalid_payload_type(const nlohmann::json& v, std::string_view expected) {
  return JsonError("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<Protocol, JsonError> protocol_named(const std::string& name) {
  // Names compare exactly against each variant's to_string, so "TCP" is unknown.
  for (auto p : {Protocol::tcp, Protocol::http, Protocol::https}) {
    if (name == to_string(p)) return p;
  }
  return unexpected(JsonError("unknown variant `" + name + "`, expected one of `tcp`, `http`, `https`"));
}

}  // namespace

Result<Protocol, JsonError> protocol_from_value(const nlohmann::json& v) {
  if (v.is_string()) return protocol_named(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) {
      return unexpected(JsonError("invalid value: map, expected map with a single key"));
    }
    auto p = protocol_named(v.begin().key());
    // The payload is checked only once the name is known, so {"ftp": 1} reports the unknown
    // variant `ftp`, not the payload.
    if (p && !v.begin().value().is_null()) return unexpected(invalid_payload_type(v.begin().value(), "unit"));
    return p;
  }
  return unexpected(invalid_payload_type(v, "string or map"));
}

}  // namespace velmor_tunnel::app
