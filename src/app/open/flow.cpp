#include "app/open/flow.hpp"

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/auth/resolve_credentials.hpp"
#include "app/log/stderr.hpp"
#include "app/open/session_closer.hpp"
#include "app/open/ssh_args.hpp"
#include "app/open/ssh_child.hpp"
#include "app/open/tunnel_selection.hpp"
#include "app/platform/api_client.hpp"
#include "app/platform/calls.hpp"
#include "app/platform/created_session.hpp"
#include "app/text/print_json.hpp"
#include "velmor_tunnel/client/local_proxy.hpp"
#include "velmor_tunnel/client/relay_client.hpp"
#include "velmor_tunnel/client/run_proxy.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/stop/stop_token.hpp"

namespace velmor_tunnel::app {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string address_text(const tcp::endpoint& ep) {
  const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return host + ":" + std::to_string(ep.port());
}

// The device id: DEVICE itself when it is one, else the one matching search record.
asio::awaitable<CommandResult<std::string>> resolve_device(const HttpClient& client,
                                                           const Credentials& creds,
                                                           std::string device_text) {
  if (is_device_id(device_text)) co_return device_text;
  auto records = co_await search_devices(client, creds.control_url, device_text);
  if (!records) co_return unexpected(std::move(records).error());
  co_return choose_device(device_text, *records);
}

// Creates the SSH tunnel on port 22 of the device, with the device type's ssh user.
asio::awaitable<CommandResult<TunnelDef>> create_ssh_tunnel(const HttpClient& client,
                                                            const Credentials& creds,
                                                            std::string device_id) {
  auto user = co_await fetch_ssh_username(client, creds.control_url, device_id);
  if (!user) co_return unexpected(std::move(user).error());
  auto tunnel = co_await create_tunnel(client, creds.data_url, device_id, *user);
  if (!tunnel) co_return unexpected(std::move(tunnel).error());
  write_stderr("Created tunnel \"" + tunnel->name + "\" (localhost:22" + (*user ? ", user " + **user : std::string()) +
               ") on " + device_id + ".\n");
  co_return std::move(tunnel).value();
}

// ssh's arguments after its name: the local port, the host key alias, the user's options, the
// destination and the remote command.
std::vector<std::string> ssh_argv(std::uint16_t port, const std::string& device_id, const SplitSshArgs& split,
                                  const std::string& host) {
  std::vector<std::string> argv = ssh_command().argv;
  argv.insert(argv.end(), {"-p", std::to_string(port), "-o", "HostKeyAlias=" + device_id});
  argv.insert(argv.end(), split.options.begin(), split.options.end());
  argv.push_back(host);
  argv.insert(argv.end(), split.rest.begin(), split.rest.end());
  return argv;
}

// The ssh branch of the race: the start failure at once, or the child's exit.
asio::awaitable<IoResult<int>> ssh_branch(IoResult<ChildProcess>& child) {
  if (!child) co_return unexpected(child.error());
  co_return co_await child->wait();
}

struct ForwardOutcome {
  CommandResult<void> result;
  int exit_code = 0;
};

// Forwarding with ssh: the local proxy and the child race; whichever ends first decides.
asio::awaitable<ForwardOutcome> forward_with_ssh(tcp::acceptor listener, const client::RelayClient& relay,
                                                 CancellationToken stop, std::vector<std::string> argv,
                                                 std::string host) {
  auto ex = co_await asio::this_coro::executor;
  const auto refused = refused_ssh_destination(host);
  IoResult<ChildProcess> child =
      refused ? IoResult<ChildProcess>(unexpected(IoError::make(IoErrorKind::other, *refused)))
              : ChildProcess::spawn(ChildCommand{std::move(argv)}, ex);
  ForwardOutcome out;
  // Both branches start together; the first to complete wins and the other is cancelled.
  auto proxy = client::run_local_proxy(std::move(listener), relay, stop);
  auto ssh = ssh_branch(child);
  auto race = std::move(proxy) || std::move(ssh);
  auto winner = co_await std::move(race);
  if (winner.index() == 0) {
    // The child is left alone: neither waited for nor killed.
    auto r = std::get<0>(std::move(winner));
    if (!r) out.result = unexpected(CommandError(std::move(r).error()));
    co_return out;
  }
  stop.cancel();
  auto code = std::get<1>(std::move(winner));
  if (!code) {
    out.result = fail("cannot start ssh: " + code.error().display());
  } else {
    out.exit_code = *code;
  }
  co_return out;
}

// What the steps after the session's creation work with.
struct SessionRun {
  const OpenArgs& args;
  const Credentials& creds;
  const std::string& device_id;
  const TunnelDef& tunnel;
  SessionCloser& closer;
};

struct SessionOutcome {
  CommandResult<OpenOutcome> result;
  bool keep_open = false;  // the printed answer hands the session to the user
};

SessionKey session_key(const Credentials& creds, const std::string& device_id, const std::string& tunnel_id) {
  return SessionKey{creds.data_url, device_id, tunnel_id, {}, {}};
}

// Everything from the session answer to the end of forwarding. The caller closes the session
// afterwards, whatever the outcome, unless keep_open says otherwise.
asio::awaitable<SessionOutcome> use_session(SessionRun run, const nlohmann::json& answer) {
  auto ex = co_await asio::this_coro::executor;
  SessionOutcome out;
  if (run.args.mode != TunnelMode::cli) {
    auto printed = print_json(answer);
    // Nobody can use or close a session whose answer was not shown.
    out.keep_open = printed.has_value();
    if (printed) out.result = OpenOutcome{};
    else out.result = unexpected(std::move(printed).error());
    co_return out;
  }
  auto read = created_session_from_value(answer);
  if (!read) {
    out.result = unexpected(std::move(read).error());
    co_return out;
  }
  const CreatedSession session = std::move(read).value();

  tcp::endpoint listen_at = run.args.listen;
  if (run.args.port) listen_at.port(*run.args.port);
  auto listener = client::bind_listener(ex, listen_at);
  if (!listener) {
    out.result = fail("cannot listen on " + address_text(listen_at) + ": " + listener.error().display());
    co_return out;
  }
  boost::system::error_code ec;
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) {
    out.result = unexpected(CommandError(IoError::from_system(ec)));
    co_return out;
  }

  auto relay = co_await client::connect_relay(session.client_ws_url, session.session_id, run.creds.token,
                                              session.target_host, session.target_port, session.protocol);
  if (!relay) {
    out.result = unexpected(CommandError(std::move(relay).error()));
    co_return out;
  }

  // Taken over before the announcement, whose "Ctrl-C closes it" then holds.
  CancellationToken stop = spawn_ctrl_c(ex);
  co_await run.closer.hand_back();

  const auto destination = ssh_destination(run.tunnel);
  const auto hint = ssh_hint(destination, local.port());
  std::optional<std::uint64_t> minutes;
  if (session.expires_at) minutes = minutes_left(*session.expires_at, unix_now_secs());
  write_stderr("Tunnel \"" + run.tunnel.name + "\" on " + run.device_id + " is open at " + address_text(local) +
               minutes_left_suffix(minutes) + ". Ctrl-C closes it.\n");
  if (!run.args.ssh && hint) write_stderr("  " + *hint + "\n");

  ForwardOutcome forwarded;
  if (!run.args.ssh) {
    auto r = co_await client::run_local_proxy(std::move(*listener), *relay, stop);
    if (!r) forwarded.result = unexpected(CommandError(std::move(r).error()));
  } else {
    const std::string host = ssh_host_or_localhost(destination);
    auto argv = ssh_argv(local.port(), run.device_id, split_ssh_args(run.args.ssh_args), host);
    forwarded = co_await forward_with_ssh(std::move(*listener), *relay, stop, std::move(argv), host);
  }
  co_await relay->close();
  if (forwarded.result) out.result = OpenOutcome{forwarded.exit_code};
  else out.result = unexpected(std::move(forwarded.result).error());
  co_return out;
}

}  // namespace

asio::awaitable<CommandResult<OpenOutcome>> open_tunnel(OpenArgs args) {
  auto ex = co_await asio::this_coro::executor;
  auto creds = co_await resolve_credentials(args.auth);
  if (!creds) co_return unexpected(std::move(creds).error());
  auto client_built = build_api_client(creds->token, args.auth.org_id);
  if (!client_built) co_return unexpected(std::move(client_built).error());
  const HttpClient client = std::move(client_built).value();

  auto device = co_await resolve_device(client, *creds, args.device);
  if (!device) co_return unexpected(std::move(device).error());
  const std::string device_id = std::move(device).value();

  auto listed = co_await list_tunnels(client, creds->data_url, device_id);
  if (!listed) co_return unexpected(std::move(listed).error());
  std::vector<TunnelDef> tunnels = std::move(listed).value();
  sort_tunnels_by_name(tunnels);

  auto selected = select_tunnel(tunnels, args.tunnel, args.mode, args.ssh, device_id);
  if (!selected) co_return unexpected(std::move(selected).error());
  TunnelDef tunnel;
  if (*selected) {
    tunnel = std::move(**selected);
  } else {
    auto created = co_await create_ssh_tunnel(client, *creds, device_id);
    if (!created) co_return unexpected(std::move(created).error());
    tunnel = std::move(created).value();
  }

  // Armed before the request goes out: from then on every end of the run deletes the session
  // the answer names, a Ctrl-C included.
  SessionCloser closer(ex, client, session_key(*creds, device_id, tunnel.id));
  auto answer = co_await request_session(client, creds->data_url, device_id, tunnel.id, create_session_body(args));
  std::optional<SessionIds> ids;
  if (answer) ids = session_ids_from_value(*answer);
  co_await closer.created(std::move(ids));
  if (!answer) {
    co_await closer.hand_back();
    co_return unexpected(std::move(answer).error());
  }

  SessionRun run{args, *creds, device_id, tunnel, closer};
  auto outcome = co_await use_session(run, *answer);
  if (!outcome.keep_open) co_await closer.close();
  co_await closer.hand_back();
  co_return std::move(outcome.result);
}

}  // namespace velmor_tunnel::app
