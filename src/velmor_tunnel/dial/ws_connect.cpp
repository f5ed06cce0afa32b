#include "velmor_tunnel/dial/ws_connect.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "velmor_tunnel/core/tcp_byte_stream.hpp"
#include "velmor_tunnel/mux/ws_handshake.hpp"
#include "velmor_tunnel/tls/client_context.hpp"
#include "velmor_tunnel/tls/tls_transport.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace velmor_tunnel::dial {
namespace {

struct Failure {
  std::string step;
  boost::system::error_code ec;
};

// What one attempt gives: the connection, or the step that failed.
struct Outcome {
  std::unique_ptr<mux::WsConnection> ws;
  Failure failure;
};

Outcome failed(std::string step, boost::system::error_code ec) {
  Outcome o;
  o.failure = Failure{std::move(step), ec};
  return o;
}

Outcome connected(std::unique_ptr<mux::WsConnection> ws) {
  Outcome o;
  o.ws = std::move(ws);
  return o;
}

// One connect attempt; its parts live here so that the watchdog can cut them off. Everything
// runs on the caller's thread, the watchdog included.
struct Attempt {
  Attempt(const asio::any_io_executor& ex, BlockingLookup lookup)
      : ex(ex), resolver(ex, std::move(lookup)), timer(ex), socket(ex) {}
  asio::any_io_executor ex;
  Resolver resolver;  // its cancel() ends the wait at once, not when a stuck lookup returns
  asio::steady_timer timer;
  tcp::socket socket;             // until it goes to the transport
  Transport* transport = nullptr; // during the upgrade
  asio::cancellation_signal cancel;  // the TLS handshake ends on it
  std::shared_ptr<asio::ssl::context> tls;  // null: tls::client_context()
  mux::WsSettings settings;
  bool finished = false;
  bool timed_out = false;

  // The watchdog, or the caller that stops waiting, stops whatever step is in progress.
  void cut_off(bool by_limit = true) {
    if (finished) return;
    timed_out = timed_out || by_limit;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    if (transport) transport->close();
    cancel.emit(asio::cancellation_type::terminal);
  }
};

// Every WebSocket message the session sends is already whole (its writer gathers frames), so
// Nagle only delays: an OpenAck followed by the first data waited for the relay's delayed ACK,
// some 40 ms on every forwarded connection. A failure only costs latency.
void no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// The relay expects exactly these header lines in this order (Beast's own handshake writes
// Upgrade before Connection and "upgrade" in lower case).
std::string upgrade_request(const RelayUrl& url, const std::string& key) {
  http::request<http::empty_body> req(http::verb::get, url.target, 11);
  req.set(http::field::host, url.host_header);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
  std::ostringstream out;
  out << req;
  return std::move(out).str();
}

// RFC 6455 4.1's checks of the server's answer, in the order and with the errors of Beast's
// own client.
boost::system::error_code check_answer(const http::response<http::empty_body>& res, const std::string& key) {
  if (res.result() != http::status::switching_protocols) return websocket::error::upgrade_declined;
  if (res.version() != 11) return websocket::error::bad_http_version;
  auto connection = res.find(http::field::connection);
  if (connection == res.end()) return websocket::error::no_connection;
  if (!http::token_list(connection->value()).exists("upgrade")) return websocket::error::no_connection_upgrade;
  auto upgrade = res.find(http::field::upgrade);
  if (upgrade == res.end()) return websocket::error::no_upgrade;
  if (!beast::iequals(upgrade->value(), "websocket")) return websocket::error::no_upgrade_websocket;
  auto accept = res.find(http::field::sec_websocket_accept);
  if (accept == res.end()) return websocket::error::no_sec_accept;
  if (accept->value() != mux::ws_accept_for(key)) return websocket::error::bad_sec_accept;
  return {};
}

std::optional<Failure> upgrade_failed(boost::system::error_code ec) {
  if (!ec) ec = make_error_code(boost::system::errc::io_error);
  return Failure{"upgrade", ec};
}

// Sends the upgrade request and reads the answer's head. The bytes behind it, frames the relay
// sent at once, are left in `rest`.
asio::awaitable<std::optional<Failure>> upgrade(Transport& t, const RelayUrl& url, std::vector<std::byte>& rest) {
  auto key = mux::new_ws_key();
  if (!key) co_return upgrade_failed({});
  const std::string request = upgrade_request(url, *key);
  auto sent = co_await write_all(t, std::as_bytes(std::span(request)));
  if (!sent) co_return upgrade_failed(sent.error().code());

  std::vector<std::byte> buf(mux::WS_READ_BUFFER);
  std::size_t have = 0;
  http::response_parser<http::empty_body> parser;
  for (;;) {
    auto got = co_await t.read_some(std::span(buf.data() + have, buf.size() - have));
    if (!got) co_return upgrade_failed(got.error().code());
    if (*got == 0) co_return upgrade_failed(http::error::end_of_stream);
    have += *got;
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(buf.data(), have), ec);
    if (ec == http::error::need_more) continue;
    if (ec) co_return upgrade_failed(ec);
    if (!parser.is_header_done()) continue;
    if (auto bad = check_answer(parser.get(), *key)) co_return upgrade_failed(bad);
    rest.assign(buf.begin() + static_cast<std::ptrdiff_t>(used), buf.begin() + static_cast<std::ptrdiff_t>(have));
    co_return std::nullopt;
  }
}

// Clears Attempt::transport however the upgrade ends, so that the watchdog never reaches a
// transport that is gone.
struct Exposed {
  Attempt& a;
  Exposed(Attempt& attempt, Transport* t) : a(attempt) { a.transport = t; }
  Exposed(const Exposed&) = delete;
  Exposed& operator=(const Exposed&) = delete;
  ~Exposed() { a.transport = nullptr; }
};

asio::awaitable<Outcome> run(std::shared_ptr<Attempt> a, RelayUrl url) {
  auto [rec, endpoints] = co_await a->resolver.async_resolve(
      url.host, std::to_string(url.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return failed("resolve", rec);
  if (endpoints.empty()) co_return failed("resolve", asio::error::host_not_found);

  auto [cec, ep] = co_await asio::async_connect(a->socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return failed("connect", cec);
  no_delay(a->socket);

  std::unique_ptr<Transport> transport;
  if (!url.tls) {
    transport = std::make_unique<TcpByteStream>(std::move(a->socket));
  } else {
    auto ctx = a->tls ? a->tls : tls::client_context();
    auto handshake = tls::connect_tls(std::move(a->socket), std::move(ctx), url.host);
    auto secured = co_await std::move(handshake);
    if (!secured.transport) co_return failed(secured.step, secured.ec);
    transport = std::move(secured.transport);
  }

  std::vector<std::byte> rest;
  std::optional<Failure> refused;
  {
    Exposed exposed(*a, transport.get());
    refused = co_await upgrade(*transport, url, rest);
  }
  if (refused) co_return failed(refused->step, refused->ec);
  auto ws = std::make_unique<mux::WsConnection>(a->ex, std::move(transport), mux::WsRole::client, rest, a->settings);
  co_return connected(std::move(ws));
}

// The attempt runs as its own coroutine so that the watchdog can cancel the step in progress
// (the TLS handshake ends on a terminal cancellation).
asio::awaitable<Outcome> run_attempt(std::shared_ptr<Attempt> a, RelayUrl url) {
  auto op = asio::co_spawn(a->ex, run(a, std::move(url)),
                           asio::bind_cancellation_slot(a->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  auto [thrown, r] = co_await std::move(op);
  a->finished = true;
  a->timer.cancel();
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(r);
}

}  // namespace

asio::awaitable<TunnelResult<std::unique_ptr<mux::WsConnection>>> connect_websocket(
    const RelayUrl& url, std::chrono::milliseconds limit, std::shared_ptr<asio::ssl::context> tls,
    mux::WsSettings settings, BlockingLookup lookup) {
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<Attempt>(ex, std::move(lookup));
  a->tls = std::move(tls);
  a->settings = settings;
  a->timer.expires_after(limit);
  a->timer.async_wait([a](boost::system::error_code ec) {
    if (!ec) a->cut_off();
  });
  // The attempt runs under a slot of its own (the watchdog's), so a caller that stops waiting
  // (a race with the stop token) reaches it through this handler.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.slot().is_connected()) {
    cs.slot().assign([a](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) a->cut_off(false);
    });
  }
  auto result = co_await run_attempt(a, url);
  if (cs.slot().is_connected()) cs.slot().clear();
  if (a->timed_out) {
    co_return unexpected(TunnelError(IoError::make(IoErrorKind::timed_out, "connect")));
  }
  if (!result.ws) {
    const auto& f = result.failure;
    co_return unexpected(TunnelError(WsError(f.step + ": " + f.ec.message(), f.ec)));
  }
  co_return std::move(result.ws);
}

}  // namespace velmor_tunnel::dial
