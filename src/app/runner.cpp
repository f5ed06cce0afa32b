/*
 * Carries a parsed command line to the coroutine that serves it. run_command visits the CliCommand
 * variant and moves each alternative into its own run function. Those functions resolve
 * credentials where they need the API or a relay, parse targets and wrap each lower layer's error
 * in a CommandError. parse_target, device_session_info and ssh_open_args build the inputs for
 * these runs.
 */
#include "app/runner.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/auth/resolve_credentials.hpp"
#include "app/cli/numbers.hpp"
#include "app/log/stderr.hpp"
#include "app/open/flow.hpp"
#include "app/platform/api_client.hpp"
#include "app/platform/calls.hpp"
#include "app/platform/read_json.hpp"
#include "app/text/print_json.hpp"
#include "velmor_tunnel/client/relay_client.hpp"
#include "velmor_tunnel/client/run_proxy.hpp"
#include "velmor_tunnel/client/run_stdio.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/device_loop.hpp"
#include "velmor_tunnel/stop/stop_token.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::app {

namespace {

using proto::msg::Protocol;

// A nonzero exit code from the open flow ends the process at once with that code. stdout is
// flushed first, because std::_Exit neither flushes C streams nor runs destructors.
asio::awaitable<CommandResult<void>> run_open(OpenArgs args) {
  auto outcome = co_await open_tunnel(std::move(args));
  if (!outcome) co_return unexpected(std::move(outcome).error());
  if (outcome->exit_code != 0) {
    // The ssh child's code becomes the process's; the session is closed and nothing follows.
    std::fflush(stdout);
    std::_Exit(outcome->exit_code);
  }
  co_return CommandResult<void>{};
}

// Resolves credentials first, then builds an API client for the org. The answer is read only for
// its status and errors; what is printed is the closed session id, such as {"closed": "s1"}.
asio::awaitable<CommandResult<void>> run_close(Close c) {
  auto creds = co_await resolve_credentials(c.auth);
  if (!creds) co_return unexpected(std::move(creds).error());
  auto client = build_api_client(creds->token, c.auth.org_id);
  if (!client) co_return unexpected(std::move(client).error());
  // The ids go into the path as single encoded segments, so that no id can change the request.
  auto answer = co_await delete_session(*client, creds->data_url, c.agent_id, c.tunnel_id, c.session_id, c.relay_id);
  if (!answer) co_return unexpected(CommandError(std::move(answer).error()));
  if (auto json = read_json(*answer); !json) co_return unexpected(std::move(json).error());
  co_return print_json(nlohmann::json{{"closed", c.session_id}});
}

// Ctrl-C is watched only after the relay is connected. The relay is always asked for tcp to the
// target, and run_proxy gets the listen address, the connected relay and the stop token.
asio::awaitable<CommandResult<void>> run_proxy_command(Proxy p) {
  auto creds = co_await resolve_credentials(p.auth);
  if (!creds) co_return unexpected(std::move(creds).error());
  auto target = parse_target(p.target);
  if (!target) co_return unexpected(std::move(target).error());
  auto relay = co_await client::connect_relay(p.relay_url, p.session_id, creds->token, target->host, target->port,
                                              Protocol::tcp);
  if (!relay) co_return unexpected(CommandError(std::move(relay).error()));
  auto stop = spawn_ctrl_c(co_await asio::this_coro::executor);
  auto r = co_await client::run_proxy(p.listen, *relay, std::move(stop));
  if (!r) co_return unexpected(CommandError(std::move(r).error()));
  co_return CommandResult<void>{};
}

// Unlike the proxy command, this one leaves connecting to the relay to run_stdio, which gets the
// target, relay URL, session id and token. No Ctrl-C watcher is spawned here.
asio::awaitable<CommandResult<void>> run_stdio_command(Stdio s) {
  auto creds = co_await resolve_credentials(s.auth);
  if (!creds) co_return unexpected(std::move(creds).error());
  auto target = parse_target(s.target);
  if (!target) co_return unexpected(std::move(target).error());
  auto r = co_await client::run_stdio(target->host, target->port, Protocol::tcp, s.relay_url, s.session_id,
                                      creds->token);
  if (!r) co_return unexpected(CommandError(std::move(r).error()));
  co_return CommandResult<void>{};
}

// No credentials are resolved: the device token from the command line feeds device_token_provider.
// The reconnect loop's stats are written to stderr only when the loop returns successfully.
asio::awaitable<CommandResult<void>> run_device(Device d) {
  auto target = parse_target(d.target);
  if (!target) co_return unexpected(std::move(target).error());
  const device::SessionInfo info = device_session_info(d, *target, unix_now_secs());
  auto stop = spawn_ctrl_c(co_await asio::this_coro::executor);
  auto tokens = device::device_token_provider(d.token);
  auto stats = co_await device::device_reconnect_loop(d.relay_url, std::move(tokens), info, std::move(stop));
  if (!stats) co_return unexpected(CommandError(std::move(stats).error()));
  write_stderr("session ended: " + device::debug_string(*stats) + "\n");
  co_return CommandResult<void>{};
}

}  // namespace

// Splitting at the last colon keeps hosts that contain colons whole: "::1:22" gives host "::1" and
// port 22. Text without a colon fails with "target must be host:port". A port text that
// parse_unsigned refuses under the 65535 bound fails with its error.
CommandResult<Target> parse_target(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("target must be host:port");
  auto port = parse_unsigned(text.substr(colon + 1), 65535);
  if (!port) return fail(std::move(port).error());
  return Target{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

device::SessionInfo device_session_info(const Device& d, const Target& target, std::uint64_t now) {
  device::SessionInfo info;
  info.session_id = d.session_id;
  info.relay_id = device::default_relay_id();
  info.agent_id = d.agent_id;
  info.tunnel_id = d.tunnel_id;
  info.target_host = target.host;
  info.target_port = target.port;
  info.protocol = d.protocol;
  // ttl_ms is rounded up to whole seconds: 1500 ms gives 2 s, 2000 ms gives 2 s and 0 gives 0.
  const std::uint64_t secs = d.ttl_ms / 1000 + (d.ttl_ms % 1000 != 0 ? 1 : 0);
  // The sum saturates at UINT64_MAX instead of wrapping, so a huge ttl cannot produce an expiry
  // that lies before now.
  info.expires_at = secs > UINT64_MAX - now ? UINT64_MAX : now + secs;
  return info;
}

OpenArgs ssh_open_args(Ssh ssh) {
  OpenArgs a;
  a.device = std::move(ssh.device);
  a.tunnel = std::move(ssh.tunnel);
  a.mode = TunnelMode::cli;
  a.listen = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  a.port = ssh.port;
  a.ssh = true;
  a.ssh_args = std::move(ssh.ssh_args);
  a.allow_ips.clear();
  a.auto_knock = false;
  a.ttl = ssh.ttl;
  a.ttl_ms = std::nullopt;
  a.auth = std::move(ssh.auth);
  return a;
}

asio::awaitable<CommandResult<void>> run_command(CliCommand command) {
  // Each overload moves its alternative out of the variant into a run function that takes it by
  // value. Ssh also goes through run_open, after ssh_open_args has converted it.
  struct Dispatch {
    asio::awaitable<CommandResult<void>> operator()(Open&& o) const { return run_open(std::move(o.args)); }
    asio::awaitable<CommandResult<void>> operator()(Ssh&& s) const { return run_open(ssh_open_args(std::move(s))); }
    asio::awaitable<CommandResult<void>> operator()(Close&& c) const { return run_close(std::move(c)); }
    asio::awaitable<CommandResult<void>> operator()(Proxy&& p) const { return run_proxy_command(std::move(p)); }
    asio::awaitable<CommandResult<void>> operator()(Stdio&& s) const { return run_stdio_command(std::move(s)); }
    asio::awaitable<CommandResult<void>> operator()(Device&& d) const { return run_device(std::move(d)); }
  };
  // Each run takes its options by value, so the chosen awaitable owns them.
  auto run = std::visit(Dispatch{}, std::move(command));
  auto result = co_await std::move(run);
  co_return result;
}

}  // namespace velmor_tunnel::app
