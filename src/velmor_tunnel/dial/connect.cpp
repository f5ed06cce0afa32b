/*
 * Dials one relay connection and stops at the first failing step. The URL is parsed, then a
 * WebSocket is opened with the options' connect limit, TLS context, settings and lookup, and
 * handed to a new multiplexer handle whose first opened stream becomes the control stream. A Hello
 * with the protocol version, role, session id and token goes out on it, and the HelloAck is
 * awaited against the hello limit. On success the control stream, ack, handle and inbound receiver
 * travel together in the RelayConnection.
 */
#include "velmor_tunnel/dial/connect.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/dial/relay_url.hpp"
#include "velmor_tunnel/dial/ws_connect.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace velmor_tunnel::dial {
namespace {

// Completes after d on the current executor; it is the timeout side of the HelloAck race.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<TunnelResult<RelayConnection>> connect(std::string url, proto::msg::Role role,
                                                       std::string session_id, std::string token,
                                                       DialOptions options) {
  auto parsed = parse_relay_url(url);
  if (!parsed) co_return unexpected(TunnelError(std::move(parsed).error()));

  auto ws = co_await connect_websocket(*parsed, options.connect, std::move(options.tls), options.ws,
                                      std::move(options.lookup));
  if (!ws) co_return unexpected(std::move(ws).error());

  auto ex = co_await asio::this_coro::executor;
  auto [mux, inbound] = mux::MuxHandle::create(ex, std::move(*ws), options.mux);

  // The control stream is opened before anything else is sent, so it is the first stream of the
  // session.
  auto control = co_await mux.open();
  if (!control) co_return unexpected(std::move(control).error());

  proto::msg::Hello hello{proto::msg::PROTOCOL_VERSION, role, std::move(session_id), std::move(token)};
  auto written = co_await proto::msg::write_msg(*control, hello);
  if (!written) co_return unexpected(TunnelError(std::move(written).error()));

  // The read is cancelled when the limit wins; the stream is dropped afterwards anyway.
  auto read_ack = proto::msg::read_msg<proto::msg::HelloAck>(*control);
  auto limit = sleep_for(options.hello);
  auto race = std::move(read_ack) || std::move(limit);
  auto raced = co_await std::move(race);
  // Index 1 is the sleep: the limit passed before any HelloAck arrived, reported as a timed-out
  // "hello".
  if (raced.index() == 1) {
    co_return unexpected(TunnelError(IoError::make(IoErrorKind::timed_out, "hello")));
  }
  auto ack = std::get<0>(std::move(raced));
  if (!ack) co_return unexpected(TunnelError(std::move(ack).error()));
  // A HelloAck that parses but has ok false is a refusal; its reason, or "no reason" when absent,
  // becomes the error text.
  if (!ack->ok) co_return unexpected(TunnelError::refused(ack->reason.value_or("no reason")));

  co_return RelayConnection{std::move(*control), std::move(*ack), std::move(mux), std::move(inbound)};
}

}  // namespace velmor_tunnel::dial
