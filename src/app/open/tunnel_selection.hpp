#pragma once
// Choosing the device and the tunnel of an open: the rules and every refusal text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/command_error.hpp"
#include "app/open/args.hpp"
#include "app/platform/tunnel_def.hpp"

namespace velmor_tunnel::app {

// A DEVICE text made only of ASCII digits is a device id; anything else is searched for.
bool is_device_id(std::string_view device_text) noexcept;

// The id of the one search record that matches the DEVICE text, or the refusal.
CommandResult<std::string> choose_device(std::string_view device_text,
                                         const std::vector<nlohmann::json>& records);

// Stable sort by name in byte order.
void sort_tunnels_by_name(std::vector<TunnelDef>& tunnels);

// The chosen tunnel; none when the SSH tunnel has to be created first (ssh on, none exists).
// `device_id` is what the texts name; `tunnels` are sorted by name.
CommandResult<std::optional<TunnelDef>> select_tunnel(const std::vector<TunnelDef>& tunnels,
                                                      const std::optional<std::string>& tunnel_text,
                                                      TunnelMode mode, bool ssh,
                                                      std::string_view device_id);

}  // namespace velmor_tunnel::app
