/*
 * Serves HTTP on accepted TCP or TLS connections, one detached coroutine per connection, reading
 * requests one after another through a byte buffer that carries leftovers from one request to the
 * next. A WebSocket upgrade is recorded with the relay and then answered, or left unanswered under
 * upgrade_never. On success, the same transport and any bytes already read behind the request
 * become the relay's WebSocket, which the relay serves until it ends. Targets under /_relay/ go to
 * the control endpoint, which maps paths onto Relay calls and answers in JSON. Every other request
 * goes to the fake API, whose pointer is read once when each connection is accepted.
 */
#include "server.hpp"

#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "velmor_tunnel/core/tcp_byte_stream.hpp"
#include "velmor_tunnel/mux/ws_handshake.hpp"
#include "velmor_tunnel/tls/tls_transport.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace devplatform {
namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The answer copies the request's HTTP version and keep-alive, which serve_http's loop then reads
// to decide whether to wait for another request. prepare_payload sets Content-Length from the
// dumped body.
Response json_response(const Request& req, http::status status, const json& body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

// The query is dropped and empty segments are skipped, so "/_relay/sessions/a//client/open?x=1"
// gives _relay, sessions, a, client, open. Doubled slashes therefore do not shift the positions
// control compares.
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
  // A GET or an empty POST leaves the body as {}, so apply_json and command always receive an
  // object.
  json body = json::object();
  if (post && !req.body().empty()) {
    body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      co_return json_response(req, http::status::bad_request, {{"error", "body is not a JSON object"}});
    }
  }
  // apply_json, body.at("id") and command may throw; any exception becomes a 400 carrying its
  // message. An error text that command returns becomes a 409 instead.
  try {
    // parts[0] is always "_relay", because serve_http only sends targets starting with "/_relay/"
    // here.
    if (parts.size() == 2 && parts[1] == "state" && !post) {
      co_return json_response(req, http::status::ok, relay.state());
    }
    if (parts.size() == 2 && parts[1] == "behaviour") {
      if (post) {
        // A POST starts from a default Behaviour rather than the current one, and the result
        // replaces the whole stored behaviour.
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

// Headers are passed on in the order received, and the fake API's numeric status is cast straight
// to an HTTP status.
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

// Reads the next request from the transport; bytes behind it stay in buf for the next one (or
// for the WebSocket it upgrades to). Nullopt when the connection ends or the request is bad.
asio::awaitable<std::optional<Request>> read_request(velmor_tunnel::Transport& t, std::vector<std::byte>& buf) {
  // Bodies are capped at 1 MiB, and eager parsing lets the parser take body bytes in the same put
  // calls as the header.
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  parser.eager(true);
  std::vector<std::byte> chunk(64 * 1024);
  for (;;) {
    // Consumed bytes are erased from the front of buf, so what is left belongs to the next request
    // or to the WebSocket. The used == 0 check stops the loop from spinning when the parser takes
    // nothing without reporting need_more.
    while (!buf.empty()) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      if (ec == http::error::need_more) break;
      if (ec) co_return std::nullopt;
      if (parser.is_done()) co_return parser.release();
      if (used == 0) break;
    }
    auto got = co_await t.read_some(chunk);
    // A read error or end of stream ends the connection, and any partial request left in buf is
    // dropped.
    if (!got || *got == 0) co_return std::nullopt;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

template <class Message>
std::string serialized(const Message& m) {
  std::ostringstream out;
  out << m;
  return std::move(out).str();
}

// A WebSocket upgrade as RFC 6455 4.2.1 describes the request.
bool is_upgrade(const Request& req) {
  return req.method() == http::verb::get &&
         http::token_list(req[http::field::connection]).exists("upgrade") &&
         http::token_list(req[http::field::upgrade]).exists("websocket");
}

// The server's answer to an upgrade request: 101 with the accept value, or why not.
std::string upgrade_answer(const Request& req, bool& accepted) {
  // The checks run in order: a version other than 13 gets 426 Upgrade Required naming 13; then
  // anything but HTTP/1.1, or a key that is not 24 characters long, gets 400. Only after both
  // checks does the server send 101 with the accept value derived from the key.
  accepted = false;
  const auto key = req[http::field::sec_websocket_key];
  if (req[http::field::sec_websocket_version] != "13") {
    http::response<http::string_body> res(http::status::upgrade_required, req.version());
    res.set(http::field::sec_websocket_version, "13");
    res.body() = "WebSocket version 13 only";
    res.prepare_payload();
    return serialized(res);
  }
  if (req.version() != 11 || key.size() != 24) {
    http::response<http::string_body> res(http::status::bad_request, req.version());
    res.body() = "bad WebSocket upgrade";
    res.prepare_payload();
    return serialized(res);
  }
  accepted = true;
  http::response<http::empty_body> res(http::status::switching_protocols, 11);
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, velmor_tunnel::mux::ws_accept_for(key));
  return serialized(res);
}

UpgradeRecord record_of(const Request& req) {
  UpgradeRecord rec{std::string(req.target()), {}};
  for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return rec;
}

asio::awaitable<void> serve_http(asio::any_io_executor ex, std::unique_ptr<velmor_tunnel::Transport> t, Relay& relay,
                                 FakeApi* api) {
  std::vector<std::byte> buf;
  for (;;) {
    auto req = co_await read_request(*t, buf);
    if (!req) co_return;

    if (is_upgrade(*req)) {
      relay.record_upgrade(record_of(*req));
      // The upgrade is recorded but never answered, and the connection stays open, discarding
      // whatever the client sends, until the client ends it or a read fails.
      if (relay.behaviour().upgrade_never) {
        std::vector<std::byte> sink(512);
        for (;;) {
          auto got = co_await t->read_some(sink);
          if (!got || *got == 0) co_return;
        }
      }
      bool accepted = false;
      const std::string answer = upgrade_answer(*req, accepted);
      auto w = co_await velmor_tunnel::write_all(*t, std::as_bytes(std::span(answer)));
      // A refused upgrade ends the connection after its error answer has been written.
      if (!w || !accepted) co_return;
      // buf may already hold WebSocket frames that the client sent right behind the request
      // without waiting for 101. Handing them over keeps those frames from being lost.
      auto ws = make_relay_ws(ex, std::move(t), buf);
      co_await relay.serve(std::move(ws));
      co_return;
    }

    Response res;
    if (req->target().starts_with("/_relay/")) {
      res = co_await control(relay, *req);
    } else {
      res = fake_api(api, *req);
    }
    const std::string out = serialized(res);
    auto w = co_await velmor_tunnel::write_all(*t, std::as_bytes(std::span(out)));
    // A response without keep-alive closes the connection once it has been written.
    if (!w || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, Relay& relay,
                                FakeApi* api) {
  auto ex = socket.get_executor();
  // A failed handshake leaves transport empty, and the socket is then dropped.
  auto handshake = velmor_tunnel::tls::accept_tls(std::move(socket), std::move(tls));
  auto secured = co_await std::move(handshake);
  if (!secured.transport) co_return;
  co_await serve_http(ex, std::move(secured.transport), relay, api);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, velmor_tunnel::Runtime& runtime, Relay& relay,
                                  const std::atomic<FakeApi*>& api, std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    // Each accepted socket is bound to the runtime's next context, so its serving coroutine and
    // everything it starts run on that context's executor.
    tcp::socket socket(runtime.next());
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    // An accept error is skipped and the loop keeps accepting.
    if (ec) continue;
    // Small answers go out at once (as from most WebSocket servers): with Nagle, the frame
    // that follows another small one waits for the peer's delayed ACK, some 40 ms per stream open.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    if (!tls) {
      auto plain = std::make_unique<velmor_tunnel::TcpByteStream>(std::move(socket));
      asio::co_spawn(ex, serve_http(ex, std::move(plain), relay, api.load()), asio::detached);
      continue;
    }
    // The TLS handshake runs inside the spawned coroutine, so a slow handshake does not hold up
    // the accept loop.
    asio::co_spawn(ex, serve_tls(std::move(socket), tls, relay, api.load()), asio::detached);
  }
}

// reuse_address lets a listener bind a port that still has connections in TIME_WAIT.
tcp::acceptor bind(asio::io_context& ioc, const tcp::endpoint& at) {
  tcp::acceptor a(ioc);
  a.open(at.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(at);
  a.listen();
  return a;
}

}  // namespace

// With port 0, local_endpoint returns the port the system picked. Accepting always runs on context
// 0, whatever context a connection ends up on.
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
