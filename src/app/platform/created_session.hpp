#pragma once
// The data API's answer to a session creation, as mode cli reads it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/command_error.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"

namespace velmor_tunnel::app {

struct CreatedSession {
  std::string client_ws_url;  // the relay's WebSocket URL for the client end
  std::string session_id;
  std::string relay_id;     // empty when absent
  std::string target_host;  // the host every Open names
  std::uint16_t target_port = 0;
  proto::msg::Protocol protocol = proto::msg::Protocol::tcp;
  std::optional<std::uint64_t> expires_at;  // milliseconds since 1970-01-01 UTC
};

// What closing a session needs, from any session answer (modes public and http included).
struct SessionIds {
  std::string session_id;
  std::string relay_id;  // empty when absent
};

// Absent when the answer has no session_id string.
std::optional<SessionIds> session_ids_from_value(const nlohmann::json& answer);

// Fails with "response has no client_ws_url", then "response has no session_id"; every other
// member falls back to its default when absent or unreadable.
CommandResult<CreatedSession> created_session_from_value(const nlohmann::json& answer);

}  // namespace velmor_tunnel::app
