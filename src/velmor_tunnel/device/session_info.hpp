#pragma once

#include <cstdint>
#include <string>

#include "velmor_tunnel/proto/msg/messages.hpp"

namespace velmor_tunnel::device {

// The relay session a device serves; the pinned target is the only one a stream may open.
struct SessionInfo {
  std::string session_id;
  std::string target_host;
  std::uint16_t target_port = 0;
  proto::msg::Protocol protocol = proto::msg::Protocol::tcp;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string agent_id;
  std::string tunnel_id;
  std::string relay_id;
};

struct SessionStats {
  std::uint64_t streams_opened = 0;
  std::uint64_t streams_refused = 0;  // nothing changes it
  std::uint64_t reconnects = 0;
};

// "SessionStats { streams_opened: 1, streams_refused: 0, reconnects: 2 }"
std::string debug_string(const SessionStats& s);

}  // namespace velmor_tunnel::device
