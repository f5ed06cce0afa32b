#pragma once
// Reading a Protocol from a JSON value, for the protocol fields of the API records.

#include <nlohmann/json_fwd.hpp>

#include "app/platform/json_error.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

// "tcp", "http" or "https", or an object whose only member is one of those names with null.
// A failure reads like "unknown variant `TCP`, expected one of ...".
Result<proto::msg::Protocol, JsonError> protocol_from_value(const nlohmann::json& v);

}  // namespace velmor_tunnel::app
