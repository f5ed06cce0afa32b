#include "app/runner.hpp"

#include "app/cli_numbers.hpp"

namespace velmor_tunnel::app {

CommandResult<Target> parse_target(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("target must be host:port");
  auto port = parse_unsigned(text.substr(colon + 1), 65535);
  if (!port) return fail(std::move(port).error());
  return Target{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

boost::asio::awaitable<CommandResult<void>> run_command(CliCommand command) {
  (void)command;
  co_return fail("not built yet");
}

}  // namespace velmor_tunnel::app
