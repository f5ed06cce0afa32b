// Throughput of the yamux session over loopback TCP: 1 GiB through one stream and through 100
// parallel streams, our client to our server and to the reference peer (Go), beside the Go
// peer's own Go-to-Go figure. Each of our sessions runs on one thread, as in the program.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/deferred.hpp>

#include "go_peer.hpp"
#include "velmor_tunnel/mux/yamux/session.hpp"
#include "velmor_tunnel/core/tcp_byte_stream.hpp"

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace velmor_tunnel;
using namespace velmor_tunnel::mux::yamux;
using Clock = std::chrono::steady_clock;

namespace {

// Split evenly over the streams: with 100 streams each pushes 10737418 bytes, 1073741800 in all,
// 24 fewer than a GiB.
constexpr std::size_t total_bytes = std::size_t{1} << 30;
constexpr std::size_t chunk = 64 * 1024;

Config bench_config() {
  Config c;
  c.keep_alive = false;
  return c;
}

// Opens a loopback TCP connection with Nagle off and wraps it as the byte stream a Session runs
// over.
asio::awaitable<std::unique_ptr<TcpByteStream>> connect(std::uint16_t port) {
  ip::tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({ip::address_v4::loopback(), port}, asio::use_awaitable);
  s.set_option(ip::tcp::no_delay(true));
  co_return std::make_unique<TcpByteStream>(std::move(s));
}

// Writes n bytes, half-closes, and waits for the receiver's answer (its count) or the end.
asio::awaitable<void> push(Stream s, std::size_t n, bool command) {
  std::vector<std::byte> buf(chunk, std::byte{0x5a});
  // Only ours_to_go sets command; one 'd' byte then goes ahead of the data.
  if (command) {
    std::byte d{'d'};
    auto w = co_await write_all(s, std::span(&d, 1));
    if (!w) throw std::runtime_error(w.error().display());
  }
  // Parts of at most 64 KiB: 10737418 bytes are 163 full parts and one of 55050.
  for (std::size_t left = n; left > 0;) {
    auto part = std::min(left, buf.size());
    auto w = co_await write_all(s, std::span(buf).first(part));
    if (!w) throw std::runtime_error(w.error().display());
    left -= part;
  }
  auto f = co_await s.shutdown_write();
  if (!f) throw std::runtime_error(f.error().display());
  // What comes back is discarded; push ends only when the receiver closes its side or the stream
  // fails, so the timed section includes the receiver finishing.
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r || *r == 0) break;
  }
}

// Our server end: discard everything, then close.
asio::awaitable<void> sink(Stream s) {
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r || *r == 0) break;
  }
  // The result is ignored; this half-close is what lets push's read loop end.
  auto f = co_await s.shutdown_write();
  (void)f;
}

asio::awaitable<void> serve(std::unique_ptr<Session> session) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto ev = co_await session->next_event();
    // The first event that is not an inbound stream ends the server's loop; each inbound stream
    // gets a detached sink.
    if (ev.kind != SessionEvent::Kind::inbound) break;
    asio::co_spawn(ex, sink(std::move(*ev.stream)), asio::detached);
  }
}

asio::awaitable<double> run_client(std::unique_ptr<ByteStream> transport, int streams, bool command) {
  auto ex = co_await asio::this_coro::executor;
  auto session = Session::create(ex, std::move(transport), Mode::client, bench_config());
  // The control handle is taken before the unique_ptr moves into owner. The detached coroutine's
  // copy of owner keeps the session alive for as long as it runs.
  auto ctl = session->control();
  std::shared_ptr<Session> owner(std::move(session));
  asio::co_spawn(ex, [owner]() -> asio::awaitable<void> {
    // Inbound streams the peer opens are dropped unserved; any other event ends this loop.
    for (;;) {
      auto ev = co_await owner->next_event();
      if (ev.kind != SessionEvent::Kind::inbound) break;
    }
  }, asio::detached);
  std::vector<Stream> opened;
  // Every stream is opened before the clock starts, so opening is not measured.
  for (int i = 0; i < streams; ++i) {
    auto s = co_await ctl.open_stream();
    if (!s) throw std::runtime_error(s.error().display());
    opened.push_back(std::move(*s));
  }
  auto start = Clock::now();
  using Op = decltype(asio::co_spawn(ex, push(std::move(opened[0]), 0, false), asio::deferred));
  std::vector<Op> ops;
  for (auto& s : opened) {
    ops.push_back(asio::co_spawn(ex, push(std::move(s), total_bytes / streams, command), asio::deferred));
  }
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The session shuts down after the clock stops, so its close is not in the figure.
  co_await ctl.shutdown();
  // Counts only the bytes actually pushed, 1073741800 rather than 2^30 for 100 streams, in decimal
  // megabytes.
  co_return double(total_bytes / streams * streams) / secs / 1e6;
}

// Every session runs on an io_context of its own that one thread runs, as in the program.
template <class F>
double run(F f) {
  asio::io_context ctx(1);
  double result = 0;
  std::exception_ptr failure;
  // The handler records the outcome and stops ctx, so run returns even though detached coroutines,
  // such as the event loop, are still waiting.
  asio::co_spawn(ctx, f(), [&](std::exception_ptr e, double r) {
    failure = e;
    result = r;
    ctx.stop();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

asio::awaitable<void> accept_and_serve(ip::tcp::acceptor& acc) {
  auto ex = co_await asio::this_coro::executor;
  // Only one connection is accepted; one server session serves all of the client's streams.
  auto socket = co_await acc.async_accept(asio::use_awaitable);
  socket.set_option(ip::tcp::no_delay(true));
  auto server = Session::create(ex, std::make_unique<TcpByteStream>(std::move(socket)), Mode::server,
                                bench_config());
  co_await serve(std::move(server));
}

// Our server session on a thread of its own, like the other process of a relay connection.
double ours_to_ours(int streams) {
  asio::io_context server_ctx(1);
  ip::tcp::acceptor acc(server_ctx, {ip::address_v4::loopback(), 0});
  const auto port = acc.local_endpoint().port();
  asio::co_spawn(server_ctx, accept_and_serve(acc), asio::detached);
  std::thread server([&] { server_ctx.run(); });
  double result = 0;
  std::exception_ptr failure;
  // The failure is held so the server thread is stopped and joined first; destroying a std::thread
  // that is still joinable would call std::terminate.
  try {
    result = run([port, streams]() -> asio::awaitable<double> {
      auto client = co_await connect(port);
      co_return co_await run_client(std::move(client), streams, false);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // stop is needed because serve may still be waiting in next_event.
  server_ctx.stop();
  server.join();
  if (failure) std::rethrow_exception(failure);
  return result;
}

double ours_to_go(int streams) {
  // The Go peer is started with "echo", and our client sends it the 'd' command byte on each
  // stream.
  mux::yamux::testing::GoPeer peer("echo");
  auto port = peer.port();
  return run([port, streams]() -> asio::awaitable<double> {
    auto t = co_await connect(port);
    co_return co_await run_client(std::move(t), streams, true);
  });
}

}  // namespace

// With an argument, only the figures whose name starts with it ("ours-to-ours", "ours-to-go",
// "go-to-go").
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  // rfind(only, 0) == 0 tests for a prefix: an empty argument selects every figure, "ours" both of
  // ours.
  auto wanted = [&](const char* name) { return std::string(name).rfind(only, 0) == 0; };
  // The Go figures need the peer's program; when it is missing they are all skipped.
  const bool go = !mux::yamux::testing::GoPeer::program().empty();
  try {
    for (int streams : {1, 100}) {
      if (wanted("ours-to-ours")) {
        std::printf("ours-to-ours streams=%d MB/s=%.1f\n", streams, ours_to_ours(streams));
        std::fflush(stdout);
      }
      if (go && wanted("ours-to-go")) {
        std::printf("ours-to-go streams=%d MB/s=%.1f\n", streams, ours_to_go(streams));
        std::fflush(stdout);
      }
    }
    if (!go) {
      std::printf("the Go peer was not built: no Go figures\n");
      return 0;
    }
    for (int streams : {1, 100}) {
      // wanted does not depend on streams, so one check serves both rounds.
      if (!wanted("go-to-go")) break;
      // The Go peer measures Go to Go with the same byte count and stream count, and its output is
      // printed as it comes.
      auto out = mux::yamux::testing::GoPeer::run(
          {"-mode", "bench", "-bytes", std::to_string(total_bytes), "-streams", std::to_string(streams)});
      std::printf("%s", out.c_str());
    }
  } catch (const std::exception& e) {
    // A failure in any figure ends the run with status 1; figures already printed stay on standard
    // output.
    std::fprintf(stderr, "yamux_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
