#pragma once
// Runs the chosen subcommand to its end.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/cli/command.hpp"
#include "app/command_error.hpp"
#include "velmor_tunnel/device/session_info.hpp"

namespace velmor_tunnel::app {

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

boost::asio::awaitable<CommandResult<void>> run_command(CliCommand command);

// "host:port", split at the last ":"; the host may be empty or contain ":" itself.
CommandResult<Target> parse_target(std::string_view text);

// The session that `device` serves: expires_at is now plus ttl_ms in whole seconds, rounded up.
device::SessionInfo device_session_info(const Device& d, const Target& target, std::uint64_t now);

// What `ssh` hands to the open flow: mode cli on 127.0.0.1 port 0, ssh on, nothing public.
OpenArgs ssh_open_args(Ssh ssh);

}  // namespace velmor_tunnel::app
