// Loopback micro-benchmark of the relay connection's TLS layer against Asio's ssl::stream: one
// process, a sending end and a receiving end on two threads, N MiB one way. Run it under
// `strace -f -c` to count the system calls per MiB.
//
//   tls_transport_bench transport|asio [MiB]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "link/tls_peers.hpp"
#include "velmor_tunnel/tls/client_context.hpp"
#include "velmor_tunnel/tls/tls_transport.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace velmor_tunnel;

namespace {

// Since total is a whole number of MiB and a MiB is four of these pieces, the source loops send
// exactly total bytes; at the default 256 MiB that is 1024 writes.
constexpr std::size_t write_piece = 256 * 1024;  // a turn of the WebSocket's write queue
constexpr std::size_t read_piece = 64 * 1024;    // the WebSocket's read buffer

// main sets total before any coroutine starts. Only the sink, on the server thread, adds to
// received, and main reads it only after server.join().
std::size_t total = 0;
std::size_t received = 0;

// The server uses the test PKI's leaf chain and key, and main builds the client context from the
// same PKI's CA, so the handshake can verify the leaf.
std::shared_ptr<ssl::context> server_context(const testing::LeafFiles& leaf) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(leaf.cert);
  ctx->use_private_key_file(leaf.key, ssl::context::pem);
  return ctx;
}

// Accepts one connection and counts plaintext bytes until read_some reports the end. A failure
// throws and reaches fail in main, which rethrows it out of the io_context's run.
asio::awaitable<void> sink_transport(tcp::acceptor& acc, std::shared_ptr<ssl::context> ctx) {
  auto s = co_await acc.async_accept(asio::use_awaitable);
  auto out = co_await tls::accept_tls(std::move(s), ctx);
  if (!out.transport) throw std::runtime_error(out.step + ": " + out.ec.message());
  std::vector<std::byte> buf(read_piece);
  for (;;) {
    auto r = co_await out.transport->read_some(buf);
    if (!r) throw std::runtime_error("sink: " + r.error().display());
    // Zero means the source's shutdown_write arrived; no more data follows.
    if (*r == 0) break;
    received += *r;
  }
  // This half-close is what ends the source's final read loop, so the source's io_context can
  // finish.
  co_await out.transport->shutdown_write();
}

asio::awaitable<void> source_transport(unsigned short port, std::shared_ptr<ssl::context> ctx) {
  tcp::socket s(co_await asio::this_coro::executor);
  // Nagle is switched off only after the connection is made, before the handshake sends anything.
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  auto out = co_await tls::connect_tls(std::move(s), ctx, "localhost");
  if (!out.transport) throw std::runtime_error(out.step + ": " + out.ec.message());
  std::vector<std::byte> data(write_piece, std::byte{7});
  for (std::size_t sent = 0; sent < total; sent += write_piece) {
    auto r = co_await out.transport->write_some(data);
    if (!r) throw std::runtime_error(r.error().display());
  }
  co_await out.transport->shutdown_write();
  // Closing before the peer's end would reset the connection under its unread bytes (the
  // tickets a TLS 1.3 server sends are never read here).
  std::vector<std::byte> rest(read_piece);
  for (;;) {
    auto r = co_await out.transport->read_some(rest);
    if (!r || *r == 0) break;
  }
}

// Any error, the end of the stream included, ends the loop. The shutdown's error is ignored
// through as_tuple, so a peer that already closed is not a failure.
asio::awaitable<void> sink_asio(tcp::acceptor& acc, std::shared_ptr<ssl::context> ctx) {
  auto s = co_await acc.async_accept(asio::use_awaitable);
  ssl::stream<tcp::socket> st(std::move(s), *ctx);
  co_await st.async_handshake(ssl::stream_base::server, asio::use_awaitable);
  std::vector<char> buf(read_piece);
  for (;;) {
    auto [ec, n] = co_await st.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    received += n;
  }
  co_await st.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> source_asio(unsigned short port, std::shared_ptr<ssl::context> ctx) {
  ssl::stream<tcp::socket> st(co_await asio::this_coro::executor, *ctx);
  co_await st.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  st.next_layer().set_option(tcp::no_delay(true));
  // Sets up the raw SSL handle for the name "localhost" before the handshake, as connect_tls is
  // given the same name on the other path.
  tls::prepare_client(st.native_handle(), "localhost");
  co_await st.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  std::vector<char> data(write_piece, 7);
  for (std::size_t sent = 0; sent < total; sent += write_piece) {
    // async_write returns only once all 256 KiB are taken, however many records and writes that
    // needs.
    co_await asio::async_write(st, asio::buffer(data), asio::use_awaitable);
  }
  // Sends close_notify; that ends the sink's read loop with an error code, and this call's own
  // error is ignored.
  co_await st.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "transport";
  // The second argument is a count of MiB, so the default 256 becomes 256 << 20 = 268435456 bytes.
  total = (argc > 2 ? std::stoul(argv[2]) : 256) << 20;
  testing::TestPki pki;
  auto leaf = pki.leaf("bench");
  auto server_ctx = server_context(leaf);
  auto client_ctx = tls::client_context(pki.ca_pem());

  // Two io_contexts with a concurrency hint of 1: the server one runs on a thread of its own, the
  // client one on the main thread.
  asio::io_context server_io(1), client_io(1);
  // Port 0 lets the system pick a free port, which the source is given before either coroutine
  // runs.
  tcp::acceptor acc(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acc.local_endpoint().port();
  // An exception escaping run on the server thread ends the process through std::terminate; on the
  // main thread it leaves main uncaught.
  auto fail = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  if (mode == "asio") {
    asio::co_spawn(server_io, sink_asio(acc, server_ctx), fail);
    asio::co_spawn(client_io, source_asio(port, client_ctx), fail);
  } else {
    asio::co_spawn(server_io, sink_transport(acc, server_ctx), fail);
    asio::co_spawn(client_io, source_transport(port, client_ctx), fail);
  }
  // The clock covers connecting and the TLS handshake as well as the transfer.
  auto start = std::chrono::steady_clock::now();
  std::thread server([&] { server_io.run(); });
  client_io.run();
  server.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate uses decimal megabytes: 268435456 bytes in 0.5 s prints 537 MB/s.
  std::printf("%s: %zu MiB in %.3f s, %.0f MB/s\n", mode.c_str(), received >> 20, s, received / s / 1e6);
  // Exits 0 only when the sink counted exactly the bytes the source was told to send.
  return received == total ? 0 : 1;
}
