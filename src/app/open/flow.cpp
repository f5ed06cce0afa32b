#include "app/open/flow.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/auth/resolve_credentials.hpp"
#include "app/log/stderr.hpp"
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

// How long a Ctrl-C that came before the stop token may spend closing the session.
constexpr auto INTERRUPT_CLOSE_LIMIT = std::chrono::seconds{5};

// From the session's creation until the stop token takes over, Ctrl-C still ends the process as
// the console's default would (killed by SIGINT), but closes the session first: nobody could
// close it later. A second Ctrl-C during that close ends the process at once.
class InterruptClose {
 public:
  InterruptClose(asio::any_io_executor ex, HttpClient client, std::string data_url, std::string device_id,
                 std::string tunnel_id, std::string session_id, std::string relay_id);
  ~InterruptClose() { release(); }
  InterruptClose(const InterruptClose&) = delete;
  InterruptClose& operator=(const InterruptClose&) = delete;

  // Gives SIGINT back (to the stop token, when one is registered by now). When a Ctrl-C came
  // first it never completes: that close ends the process, and the flow must not go on meanwhile.
  asio::awaitable<void> hand_back();

  struct State;

 private:
  bool release();
  std::shared_ptr<State> s_;
};

enum class Phase { armed, fired, released };

struct InterruptClose::State {
  State(const asio::any_io_executor& ex, HttpClient c)
      : strand(asio::make_strand(ex)), signals(strand), client(std::move(c)) {}
  asio::strand<asio::any_io_executor> strand;  // the signal set's operations and completions
  asio::signal_set signals;
  std::atomic<Phase> phase{Phase::armed};
  HttpClient client;
  std::string data_url, device_id, tunnel_id, session_id, relay_id;
};

asio::awaitable<void> close_then_end(std::shared_ptr<InterruptClose::State> s) {
  co_await close_session(s->client, s->data_url, s->device_id, s->tunnel_id, s->session_id, s->relay_id);
  end_by_sigint();
}

asio::awaitable<void> close_on_interrupt(std::shared_ptr<InterruptClose::State> s) {
  auto [ec, signal_number] = co_await s->signals.async_wait(asio::as_tuple(asio::use_awaitable));
  Phase was = Phase::armed;
  if (ec || !s->phase.compare_exchange_strong(was, Phase::fired)) co_return;
  // A second Ctrl-C during the close ends the process at once.
  std::signal(signal_number, SIG_DFL);
  // The close runs on its own, so that the limit holds however long the request takes.
  asio::co_spawn(s->strand, close_then_end(s), asio::detached);
  asio::steady_timer limit(s->strand, INTERRUPT_CLOSE_LIMIT);
  co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
  end_by_sigint();
}

InterruptClose::InterruptClose(asio::any_io_executor ex, HttpClient client, std::string data_url,
                               std::string device_id, std::string tunnel_id, std::string session_id,
                               std::string relay_id)
    : s_(std::make_shared<State>(ex, std::move(client))) {
  s_->data_url = std::move(data_url);
  s_->device_id = std::move(device_id);
  s_->tunnel_id = std::move(tunnel_id);
  s_->session_id = std::move(session_id);
  s_->relay_id = std::move(relay_id);
  boost::system::error_code ec;
  s_->signals.add(SIGINT, ec);
  // Without a handler Ctrl-C keeps its default effect, as it had before.
  if (ec) {
    s_->phase = Phase::released;
    return;
  }
  asio::co_spawn(s_->strand, close_on_interrupt(s_), asio::detached);
}

bool InterruptClose::release() {
  Phase was = Phase::armed;
  if (!s_->phase.compare_exchange_strong(was, Phase::released)) return was == Phase::released;
  asio::dispatch(s_->strand, [s = s_] {
    boost::system::error_code ec;
    s->signals.cancel(ec);
    s->signals.clear(ec);
  });
  return true;
}

asio::awaitable<void> InterruptClose::hand_back() {
  if (release()) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor);
  for (;;) {
    never.expires_at(asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  }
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
  // ssh reads a destination that begins with "-" as an option (such as -oProxyCommand=...), and
  // the user name in it comes from the tunnel record, so such a destination is never passed on.
  IoResult<ChildProcess> child =
      host.starts_with("-")
          ? IoResult<ChildProcess>(unexpected(IoError::make(
                IoErrorKind::other, "the destination \"" + host + "\" begins with \"-\"")))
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
  const std::string tunnel_id = tunnel.id;

  auto answer = co_await request_session(client, creds->data_url, device_id, tunnel_id, create_session_body(args));
  if (!answer) co_return unexpected(std::move(answer).error());
  if (args.mode != TunnelMode::cli) {
    auto printed = print_json(*answer);
    if (printed) co_return OpenOutcome{};
    // Nobody can use or close a session whose answer was not shown.
    if (auto ids = session_ids_from_value(*answer)) {
      co_await close_session(client, creds->data_url, device_id, tunnel_id, ids->session_id, ids->relay_id);
    }
    co_return unexpected(std::move(printed).error());
  }
  auto read = created_session_from_value(*answer);
  if (!read) co_return unexpected(std::move(read).error());
  const CreatedSession session = std::move(read).value();
  InterruptClose interrupt(ex, client, creds->data_url, device_id, tunnel_id, session.session_id, session.relay_id);

  tcp::endpoint listen_at = args.listen;
  if (args.port) listen_at.port(*args.port);
  auto listener = client::bind_listener(ex, listen_at);
  if (!listener) {
    co_await interrupt.hand_back();
    co_await close_session(client, creds->data_url, device_id, tunnel_id, session.session_id, session.relay_id);
    co_return fail("cannot listen on " + address_text(listen_at) + ": " + listener.error().display());
  }
  boost::system::error_code ec;
  const tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return unexpected(CommandError(IoError::from_system(ec)));

  auto relay = co_await client::connect_relay(session.client_ws_url, session.session_id, creds->token,
                                              session.target_host, session.target_port, session.protocol);
  if (!relay) {
    co_await interrupt.hand_back();
    co_await close_session(client, creds->data_url, device_id, tunnel_id, session.session_id, session.relay_id);
    co_return unexpected(CommandError(std::move(relay).error()));
  }

  // Taken over before the announcement, whose "Ctrl-C closes it" then holds.
  CancellationToken stop = spawn_ctrl_c(ex);
  co_await interrupt.hand_back();

  const auto destination = ssh_destination(tunnel);
  const auto hint = ssh_hint(destination, local.port());
  std::optional<std::uint64_t> minutes;
  if (session.expires_at) minutes = minutes_left(*session.expires_at, unix_now_secs());
  write_stderr("Tunnel \"" + tunnel.name + "\" on " + device_id + " is open at " + address_text(local) +
               minutes_left_suffix(minutes) + ". Ctrl-C closes it.\n");
  if (!args.ssh && hint) write_stderr("  " + *hint + "\n");

  ForwardOutcome forwarded;
  if (!args.ssh) {
    auto r = co_await client::run_local_proxy(std::move(*listener), *relay, stop);
    if (!r) forwarded.result = unexpected(CommandError(std::move(r).error()));
  } else {
    const std::string host = ssh_host_or_localhost(destination);
    auto argv = ssh_argv(local.port(), device_id, split_ssh_args(args.ssh_args), host);
    forwarded = co_await forward_with_ssh(std::move(*listener), *relay, stop, std::move(argv), host);
  }

  co_await relay->close();
  co_await close_session(client, creds->data_url, device_id, tunnel_id, session.session_id, session.relay_id);
  if (!forwarded.result) co_return unexpected(std::move(forwarded.result).error());
  co_return OpenOutcome{forwarded.exit_code};
}

}  // namespace velmor_tunnel::app
