/*
 * Puts the in-process fake platform API, and a server that replays fixed bytes, behind HTTP
 * servers on loopback ports the OS picks, each running its io_context on its own thread. Incoming
 * requests are read with Beast, turned into the fake API's request type and answered with its
 * result, optionally after a per-path delay. Tests also call the API directly, on their own
 * thread, to seed and inspect it. Each Impl sits behind a unique_ptr, so the raw pointer handed to
 * the accept loop stays valid until the owner is destroyed, which stops the context and joins its
 * thread.
 */
#include "fake_platform.hpp"

#include "app/platform/url_text.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmor_tunnel::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// An io_context with one thread and a loopback acceptor.
struct LoopbackServer {
  asio::io_context ctx;
  // Port 0 lets the OS pick a free port. ctx is declared first because the acceptor is built on
  // it, and url in turn reads the port the acceptor was given.
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::thread thread;

  template <class Session>
  void start(Session session) {
    // The accept loop is spawned before the thread starts, so run() has work and does not return
    // at once.
    asio::co_spawn(ctx, accept_loop(std::move(session)), asio::detached);
    thread = std::thread([this] { ctx.run(); });
  }
  template <class Session>
  asio::awaitable<void> accept_loop(Session session) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop for good, and later connections are no longer taken.
      if (ec) co_return;
      // Each connection gets its own coroutine, so one slow or kept-alive client does not hold up
      // the others.
      asio::co_spawn(ctx, session(std::move(sock)), asio::detached);
    }
  }
  ~LoopbackServer() {
    // Stopping the context abandons pending accepts and sessions, so the join cannot hang on an
    // idle keep-alive connection.
    ctx.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

struct FakePlatform::Impl {
  devplatform::FakeApi api;
  // Declared after api, so on destruction the server's thread is stopped and joined before api is
  // destroyed.
  LoopbackServer server;
  std::mutex mu;
  std::map<std::string, std::chrono::milliseconds> delays;  // path -> delay of its answers
  explicit Impl(std::string relay) : api(std::move(relay)) {}

  // Delays are keyed by path alone: both "/x?q=1" and "/x" look up "/x". A path with no entry gets
  // zero.
  std::chrono::milliseconds delay_of(std::string_view target) {
    // The lock is needed because delay() writes the map from the test's thread while this runs on
    // the server thread.
    std::lock_guard lock(mu);
    const auto it = delays.find(std::string(target.substr(0, target.find('?'))));
    return it == delays.end() ? std::chrono::milliseconds(0) : it->second;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    // One connection may carry several requests in turn. buf is kept across them, since a read can
    // take in bytes of the next request.
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      devplatform::HttpRequest in{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // The timer suspends only this coroutine, so other connections go on being served during the
      // wait.
      if (const auto wait = delay_of(in.target); wait.count() > 0) {
        asio::steady_timer timer(sock.get_executor(), wait);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) co_return;
      }
      const auto out = api.handle(in);
      http::response<http::string_body> resp{static_cast<http::status>(out.status), req.version()};
      resp.set(http::field::content_type, out.content_type);
      // Beast refuses to send a body with these statuses, as HTTP forbids one.
      const bool bodiless = out.status / 100 == 1 || out.status == 204 || out.status == 304;
      if (!bodiless) resp.body() = out.body;
      // Mirrors the client's keep-alive wish; when the client did not ask for it, the check after
      // the write ends the loop.
      resp.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, or from its absence for bodiless statuses.
      resp.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, resp, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }
};

FakePlatform::FakePlatform(std::string relay_ws_url) : impl_(std::make_unique<Impl>(std::move(relay_ws_url))) {
  impl_->server.start([impl = impl_.get()](tcp::socket s) { return impl->serve(std::move(s)); });
}
FakePlatform::~FakePlatform() = default;

const std::string& FakePlatform::base_url() const { return impl_->server.url; }

// Calls the API on the caller's thread, without HTTP and with no headers. The /_api paths script
// the fake and read back its state.
devplatform::HttpResponse FakePlatform::control(std::string method, std::string target, std::string body) {
  return impl_->api.handle({std::move(method), std::move(target), {}, std::move(body)});
}

void FakePlatform::seed_devices(const nlohmann::json& devices) { control("PUT", "/_api/devices", devices.dump()); }

void FakePlatform::seed_tunnels(const std::string& device_id, const nlohmann::json& tunnels) {
  // The device id is encoded as one path segment, so spaces or slashes in it cannot change the
  // route.
  control("PUT", "/_api/tunnels/" + app::path_segment(device_id), tunnels.dump());
}

void FakePlatform::answer(const std::string& method, const std::string& path, int status, std::string body) {
  control("PUT", "/_api/answer",
          nlohmann::json{{"method", method}, {"path", path}, {"status", status}, {"body", std::move(body)}}.dump());
}

void FakePlatform::delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[path] = delay;
}

// Both parse the JSON body of the API's answer, so a non-JSON answer makes parse throw.
nlohmann::json FakePlatform::requests() { return nlohmann::json::parse(control("GET", "/_api/requests").body); }
nlohmann::json FakePlatform::sessions() { return nlohmann::json::parse(control("GET", "/_api/sessions").body); }

struct RawHttpServer::Impl {
  std::string reply;
  LoopbackServer server;

  asio::awaitable<void> serve(tcp::socket sock) {
    // Read the request head first, so that closing does not reset a request still being sent.
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The request body is never read; every connection gets the same reply bytes.
    co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    // Shutting down both directions marks the end of the reply for clients that read until close.
    // ec is reused only to swallow any shutdown error.
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

RawHttpServer::RawHttpServer(std::string reply) : impl_(std::make_unique<Impl>()) {
  // reply is set before start, because the server thread may serve a connection at once.
  impl_->reply = std::move(reply);
  impl_->server.start([impl = impl_.get()](tcp::socket s) { return impl->serve(std::move(s)); });
}
RawHttpServer::~RawHttpServer() = default;

const std::string& RawHttpServer::base_url() const { return impl_->server.url; }

}  // namespace velmor_tunnel::testing
