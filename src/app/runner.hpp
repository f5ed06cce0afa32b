#pragma once
// Runs the chosen subcommand to its end.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/cli_command.hpp"
#include "app/command_error.hpp"

namespace velmor_tunnel::app {

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

boost::asio::awaitable<CommandResult<void>> run_command(CliCommand command);

// "host:port", split at the last ":"; the host may be empty or contain ":" itself.
CommandResult<Target> parse_target(std::string_view text);

}  // namespace velmor_tunnel::app
