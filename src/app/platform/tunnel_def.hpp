#pragma once
// A tunnel definition of the data API.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/platform/json_error.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

struct TunnelDef {
  std::string id;  // the key under which the data API lists the tunnel
  std::string name;
  std::uint16_t port = 0;
  proto::msg::Protocol protocol = proto::msg::Protocol::tcp;
  std::optional<std::string> service;
  std::optional<std::string> username;

  // A service of "ssh"; without a service, tcp on port 22.
  bool is_ssh() const;
};

// One tunnel record; `name`, `port` and `protocol` are required, `id` defaults to empty.
Result<TunnelDef, JsonError> tunnel_def_from_value(const nlohmann::json& value);

// The readable records of an object keyed by tunnel id, in key order, each with its key as id;
// unreadable records are left out.
std::vector<TunnelDef> tunnel_defs(const nlohmann::json& tunnels);

// "  {name} ({id}, {http|tcp} port {port})" per tunnel.
std::vector<std::string> tunnel_list_lines(const std::vector<TunnelDef>& tunnels);
// Those lines joined with line feeds.
std::string format_tunnel_list(const std::vector<TunnelDef>& tunnels);

// How a failure text names a JSON value it found: "integer `5`", "string \"x\"", "map", ...
std::string describe_json_value(const nlohmann::json& value);

}  // namespace velmor_tunnel::app
