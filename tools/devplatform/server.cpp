#include "server.hpp"

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace devplatform {
namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response json_response(const Request& req, http::status status, const json& body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

std::vector<std::string> split_path(std::string_view target) {
  std::vector<std::string> parts;
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::size_t at = 0;
  while (at < target.size()) {
    auto next = target.find('/', at);
    if (next == std::string_view::npos) next = target.size();
    if (next > at) parts.emplace_back(target.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

// /_relay/state, /_relay/behaviour, /_relay/sessions, /_relay/sessions/{id}/{role}/{action}
asio::awaitable<Response> control(Relay& relay, const Request& req) {
  auto parts = split_path(req.target());
  bool post = req.method() == http::verb::post;
  json body = json::object();
  if (post && !req.body().empty()) {
    body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      co_return json_response(req, http::status::bad_request, {{"error", "body is not a JSON object"}});
    }
  }
  try {
    if (parts.size() == 2 && parts[1] == "state" && !post) {
      co_return json_response(req, http::status::ok, relay.state());
    }
    if (parts.size() == 2 && parts[1] == "behaviour") {
      if (post) {
        Behaviour b;
        apply_json(b, body);
        relay.set_behaviour(b);
      }
      co_return json_response(req, http::status::ok, to_json(relay.behaviour()));
    }
    if (parts.size() == 2 && parts[1] == "sessions" && post) {
      relay.register_session(body.at("id").get<std::string>());
      co_return json_response(req, http::status::ok, {{"ok", true}});
    }
    if (parts.size() == 5 && parts[1] == "sessions" && post) {
      auto err = co_await relay.command(parts[2], parts[3], parts[4], body);
      if (err) co_return json_response(req, http::status::conflict, {{"error", *err}});
      co_return json_response(req, http::status::ok, {{"ok", true}});
    }
  } catch (const std::exception& e) {
    co_return json_response(req, http::status::bad_request, {{"error", e.what()}});
  }
  co_return json_response(req, http::status::not_found, {{"error", "no such control endpoint"}});
}

Response fake_api(FakeApi* api, const Request& req) {
  if (!api) return json_response(req, http::status::not_found, {{"error", "not found"}});
  HttpRequest in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  in.body = req.body();
  HttpResponse out = api->handle(in);
  Response res(static_cast<http::status>(out.status), req.version());
  res.set(http::field::content_type, out.content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(out.body);
  res.prepare_payload();
  return res;
}

template <class Stream>
asio::awaitable<void> serve_http(Stream stream, Relay& relay, FakeApi* api) {
  beast::flat_buffer buf;
  auto t = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, t);
    (void)n;
    if (ec) co_return;
    Request req = parser.release();

    if (websocket::is_upgrade(req)) {
      UpgradeRecord rec{std::string(req.target()), {}};
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      relay.record_upgrade(std::move(rec));
      if (relay.behaviour().upgrade_never) {
        char sink[512];
        for (;;) {
          auto [rec2, m] = co_await stream.async_read_some(asio::buffer(sink), t);
          (void)m;
          if (rec2) co_return;
        }
      }
      ServerWsOver<Stream> ws(std::move(stream));
      ws.next_layer().frames_from_start();
      auto [aec] = co_await ws.async_accept(req, t);
      if (aec) co_return;
      co_await relay.serve(make_relay_ws(std::move(ws)));
      co_return;
    }

    Response res;
    if (req.target().starts_with("/_relay/")) {
      res = co_await control(relay, req);
    } else {
      res = fake_api(api, req);
    }
    auto [wec, m] = co_await http::async_write(stream, res, t);
    (void)m;
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, Relay& relay,
                                FakeApi* api) {
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve_http(std::move(stream), relay, api);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, velmor_tunnel::Runtime& runtime, Relay& relay,
                                  const std::atomic<FakeApi*>& api, std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    tcp::socket socket(runtime.next());
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    // Small answers go out at once (as from most WebSocket servers): with Nagle, the frame
    // that follows another small one waits for the peer's delayed ACK, some 40 ms per stream open.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    if (!tls) {
      asio::co_spawn(ex, serve_http(beast::tcp_stream(std::move(socket)), relay, api.load()), asio::detached);
      continue;
    }
    asio::co_spawn(ex, serve_tls(std::move(socket), tls, relay, api.load()), asio::detached);
  }
}

tcp::acceptor bind(asio::io_context& ioc, const tcp::endpoint& at) {
  tcp::acceptor a(ioc);
  a.open(at.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(at);
  a.listen();
  return a;
}

}  // namespace

tcp::endpoint Server::listen(const tcp::endpoint& at) {
  auto a = bind(runtime_.context(0), at);
  auto ep = a.local_endpoint();
  asio::co_spawn(runtime_.context(0), accept_loop(std::move(a), runtime_, relay_, api_, nullptr), asio::detached);
  return ep;
}

tcp::endpoint Server::listen_tls(const tcp::endpoint& at, std::shared_ptr<asio::ssl::context> tls) {
  auto a = bind(runtime_.context(0), at);
  auto ep = a.local_endpoint();
  asio::co_spawn(runtime_.context(0), accept_loop(std::move(a), runtime_, relay_, api_, std::move(tls)),
                 asio::detached);
  return ep;
}

}  // namespace devplatform
