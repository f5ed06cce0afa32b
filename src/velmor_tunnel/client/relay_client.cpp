/*
 * Connects a client end to the relay and opens streams to the target through it. connect_relay
 * dials until it succeeds, gets a refusal that is not retryable, or passes its deadline, pausing
 * between attempts. It keeps the target and the connection's mux in a RelayClient.
 * open_remote_stream then opens one mux stream per forwarded connection, sends Open with the
 * target, and waits for OpenAck before handing the stream on.
 */
#include "velmor_tunnel/client/relay_client.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
namespace msg = velmor_tunnel::proto::msg;

namespace velmor_tunnel::client {
namespace {

// The relay answers these while the session is not yet known to it; byte-exact substrings.
bool is_retryable(const TunnelError& e) {
  // Only refusals are retried, and only those whose text contains one of RETRYABLE_REFUSALS; every
  // other error ends connect_relay at once.
  if (e.kind() != TunnelError::Kind::Refused) return false;
  return std::any_of(RETRYABLE_REFUSALS.begin(), RETRYABLE_REFUSALS.end(),
                     [&](std::string_view r) { return e.text().find(r) != std::string::npos; });
}

}  // namespace

asio::awaitable<void> RelayClient::close() const { co_await mux.close(); }

asio::awaitable<TunnelResult<RelayClient>> connect_relay(std::string url, std::string session_id,
                                                         std::string token, std::string target_host,
                                                         std::uint16_t target_port,
                                                         msg::Protocol protocol) {
  // Default retry settings; the dial options take their default value.
  co_return co_await connect_relay(std::move(url), std::move(session_id), std::move(token),
                                   std::move(target_host), target_port, protocol, ConnectRetry{});
}

asio::awaitable<TunnelResult<RelayClient>> connect_relay(std::string url, std::string session_id,
                                                         std::string token, std::string target_host,
                                                         std::uint16_t target_port,
                                                         msg::Protocol protocol,
                                                         ConnectRetry retry,
                                                         dial::DialOptions options) {
  // The deadline is fixed before the first dial, so time spent dialling counts toward it. It is
  // checked only after a failure, so the first attempt is always made.
  const auto deadline = std::chrono::steady_clock::now() + retry.deadline;
  for (;;) {
    auto conn = co_await dial::connect(url, msg::Role::client, session_id, token, options);
    if (conn) {
      // The inbound queue is dropped here: a stream the relay opens toward a client end then
      // finds no receiver, which ends the connection.
      co_return RelayClient{std::move(target_host), target_port, protocol,
                            std::move(conn->control_stream), std::move(conn->mux)};
    }
    if (!is_retryable(conn.error()) || std::chrono::steady_clock::now() >= deadline) {
      co_return unexpected(std::move(conn).error());
    }
    // The deadline check comes before this pause, so one more dial can start up to one pause after
    // the deadline.
    asio::steady_timer pause(co_await asio::this_coro::executor, retry.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<TunnelResult<mux::MuxStream>> open_remote_stream(const RelayClient& client) {
  auto stream = co_await client.mux.open();
  if (!stream) co_return unexpected(std::move(stream).error());
  msg::Open open{client.target_host, client.target_port, client.protocol, std::nullopt};
  if (auto w = co_await msg::write_msg(*stream, open); !w) {
    co_return unexpected(TunnelError(std::move(w).error()));
  }
  // The answer is read on the same stream, so the stream is handed on only after the relay has
  // accepted the open.
  auto ack = co_await msg::read_msg<msg::OpenAck>(*stream);
  if (!ack) co_return unexpected(TunnelError(std::move(ack).error()));
  // A negative OpenAck becomes a Refused error with the relay's reason, or "open refused" when it
  // gave none, and the stream is dropped.
  if (!ack->ok) co_return unexpected(TunnelError::refused(ack->reason.value_or("open refused")));
  co_return std::move(*stream);
}

}  // namespace velmor_tunnel::client
