#include "velmor_tunnel/dial/ws_connect.hpp"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "velmor_tunnel/mux/ws_connection_impl.hpp"
#include "velmor_tunnel/tls/client_context.hpp"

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

// Beast writes Upgrade before Connection and "upgrade" in lower case; the relay expects exactly
// Host, Connection: Upgrade, Upgrade: websocket, Sec-WebSocket-Version: 13, Sec-WebSocket-Key,
// so the request is rebuilt here, keeping the key Beast checks the answer against.
void reshape_upgrade_request(websocket::request_type& req) {
  std::string host(req[http::field::host]);
  std::string key(req[http::field::sec_websocket_key]);
  for (auto it = req.begin(); it != req.end();) it = req.erase(it);
  req.insert(http::field::host, host);
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::upgrade, "websocket");
  req.insert(http::field::sec_websocket_version, "13");
  req.insert(http::field::sec_websocket_key, key);
}

// One connect attempt; its parts live here so that the watchdog can cut them off. Everything
// runs on the caller's thread, the watchdog included.
struct Attempt {
  Attempt(const asio::any_io_executor& ex, BlockingLookup lookup) : ex(ex), resolver(ex, std::move(lookup)), timer(ex) {}
  asio::any_io_executor ex;
  Resolver resolver;  // its cancel() ends the wait at once, not when a stuck lookup returns
  asio::steady_timer timer;
  std::optional<mux::PlainWs> plain;
  std::optional<mux::TlsWs> secure;
  std::shared_ptr<asio::ssl::context> tls;  // null: tls::client_context()
  bool finished = false;
  bool timed_out = false;

  // The watchdog stops whatever step is in progress.
  void cut_off() {
    if (finished) return;
    timed_out = true;
    resolver.cancel();
    if (plain) beast::get_lowest_layer(*plain).close();
    if (secure) beast::get_lowest_layer(*secure).close();
  }
};

// Every WebSocket message the session sends is already whole (its writer gathers frames), so
// Nagle only delays: an OpenAck followed by the first data waited for the relay's delayed ACK,
// some 40 ms on every forwarded connection. A failure only costs latency.
void no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

template <class Ws>
asio::awaitable<std::optional<Failure>> upgrade(Ws& ws, const RelayUrl& url) {
  ws.set_option(websocket::stream_base::decorator(reshape_upgrade_request));
  auto [ec] = co_await ws.async_handshake(url.host_header, url.target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Failure{"upgrade", ec};
  co_return std::nullopt;
}

asio::awaitable<Outcome> run(std::shared_ptr<Attempt> a, RelayUrl url) {
  auto [rec, endpoints] = co_await a->resolver.async_resolve(
      url.host, std::to_string(url.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Outcome{nullptr, Failure{"resolve", rec}};
  if (endpoints.empty()) co_return Outcome{nullptr, Failure{"resolve", asio::error::host_not_found}};

  if (!url.tls) {
    a->plain.emplace(a->ex);
    auto& ws = *a->plain;
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(
        endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return Outcome{nullptr, Failure{"connect", cec}};
    no_delay(beast::get_lowest_layer(ws).socket());
    if (auto f = co_await upgrade(ws, url)) co_return Outcome{nullptr, *f};
    co_return Outcome{mux::make_ws_connection(std::move(ws)), {}};
  }

  auto ctx = a->tls ? a->tls : tls::client_context();
  a->secure.emplace(a->ex, *ctx);
  auto& ws = *a->secure;
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(
      endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return Outcome{nullptr, Failure{"connect", cec}};
  no_delay(beast::get_lowest_layer(ws).socket());
  auto& ssl = mux::ssl_layer(ws);
  if (!tls::prepare_client(ssl.native_handle(), url.host)) {
    co_return Outcome{nullptr, Failure{"TLS set-up", asio::error::invalid_argument}};
  }
  auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Outcome{nullptr, Failure{"TLS handshake", hec}};
  if (auto f = co_await upgrade(ws, url)) co_return Outcome{nullptr, *f};
  co_return Outcome{mux::make_ws_connection(std::move(ws), std::move(ctx)), {}};
}

asio::awaitable<Outcome> run_attempt(std::shared_ptr<Attempt> a, RelayUrl url) {
  auto r = co_await run(a, std::move(url));
  a->finished = true;
  a->timer.cancel();
  co_return r;
}

}  // namespace

asio::awaitable<TunnelResult<std::unique_ptr<mux::WsConnection>>> connect_websocket(
    const RelayUrl& url, std::chrono::milliseconds limit, std::shared_ptr<asio::ssl::context> tls,
    BlockingLookup lookup) {
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<Attempt>(ex, std::move(lookup));
  a->tls = std::move(tls);
  a->timer.expires_after(limit);
  a->timer.async_wait([a](boost::system::error_code ec) {
    if (!ec) a->cut_off();
  });
  auto result = co_await run_attempt(a, url);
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
